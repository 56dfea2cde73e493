// HOSSyncMutableDictionary: the thread-safe in-flight map of the storage
// networking, session task to request state. A task is known by the task
// object itself, not by its number: the networking's two sessions each
// number their tasks from 1, so a number alone names two requests at once.
// An entry holds its task, so the task (and the address that keys it) lives
// at least as long as the entry. Each operation is atomic on its own; a
// lookup followed by a removal is two operations, so use take() where only
// one caller may win.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace pellix {

namespace platform {
class URLSessionTask;
}
class HOSNetworkingRequestDelegate;

class HOSSyncMutableDictionary {
public:
    using Task = std::shared_ptr<platform::URLSessionTask>;
    using Value = std::shared_ptr<HOSNetworkingRequestDelegate>;

    std::vector<Task> allKeys() const;
    Value objectForKey(const platform::URLSessionTask& task) const;
    void setObject(Value value, Task task);
    void removeObjectForKey(const platform::URLSessionTask& task);
    // Lookup and removal in one step: the value, or null when absent.
    Value take(const platform::URLSessionTask& task);

private:
    struct Entry {
        Task task;
        Value value;
    };
    mutable std::mutex lock_;
    std::map<const platform::URLSessionTask*, Entry> dictionary_;
};

}  // namespace pellix
