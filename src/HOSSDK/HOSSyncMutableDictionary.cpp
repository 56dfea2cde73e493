/*
 * Implements the in-flight map's operations, each under one mutex, keyed by the task object's
 * address while the entry keeps that task alive.
 */
#include "HOSSDK/HOSSyncMutableDictionary.h"

namespace pellix {

std::vector<HOSSyncMutableDictionary::Task> HOSSyncMutableDictionary::allKeys() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Task> keys;
    // Copies the tasks themselves out under the lock, so the caller can use them after it is
    // released.
    for (const auto& entry : dictionary_) keys.push_back(entry.second.task);
    return keys;
}

HOSSyncMutableDictionary::Value HOSSyncMutableDictionary::objectForKey(const platform::URLSessionTask& task) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = dictionary_.find(&task);
    return it == dictionary_.end() ? nullptr : it->second.value;
}

void HOSSyncMutableDictionary::setObject(Value value, Task task) {
    // A null task has no address to key by, so nothing is stored.
    if (!task) return;
    const platform::URLSessionTask* key = task.get();
    std::lock_guard<std::mutex> guard(lock_);
    // A second set for the same task replaces its entry, task and value together.
    dictionary_[key] = Entry{std::move(task), std::move(value)};
}

void HOSSyncMutableDictionary::removeObjectForKey(const platform::URLSessionTask& task) {
    std::lock_guard<std::mutex> guard(lock_);
    dictionary_.erase(&task);
}

HOSSyncMutableDictionary::Value HOSSyncMutableDictionary::take(const platform::URLSessionTask& task) {
    Entry entry;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = dictionary_.find(&task);
        if (it == dictionary_.end()) return nullptr;
        // Moved out before the erase so the value survives the entry's removal.
        entry = std::move(it->second);
        dictionary_.erase(it);
    }
    // The task is let go outside the lock: it may be its last reference.
    return std::move(entry.value);
}

}  // namespace pellix
