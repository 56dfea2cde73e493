// URLSessionCallbackChannel: runs one task's delegate callbacks on the
// session's delegate queue one at a time, in the order they were posted,
// whatever the queue's width. Internal to URLSession.
//
// A callback that throws (the host's delegate method or completion handler)
// is reported in the log and the channel goes on with the task's next
// callbacks: one host exception must not silence a request for good.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Log.h"
#include "platform/OperationQueue.h"

namespace pellix::platform {

class URLSessionCallbackChannel : public std::enable_shared_from_this<URLSessionCallbackChannel> {
public:
    // `taskIdentifier` names the task in the log.
    URLSessionCallbackChannel(std::shared_ptr<OperationQueue> queue, std::uint64_t taskIdentifier)
        : queue_(std::move(queue)), taskIdentifier_(taskIdentifier) {}

    // Thread-safe.
    void post(std::function<void()> callback) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(callback));
            if (scheduled_) return;
            scheduled_ = true;
        }
        schedule();
    }

private:
    void schedule() {
        queue_->addOperation([self = shared_from_this()] { self->drain(); });
    }
    // Runs what was pending when it started, then yields the queue to other
    // tasks' callbacks if more arrived meanwhile.
    void drain() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(pending_);
        }
        for (auto& cb : batch) runCaught(cb);
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) {
                scheduled_ = false;
                return;
            }
        }
        schedule();
    }

    void runCaught(const std::function<void()>& callback) const {
        try {
            callback();
        } catch (const std::exception& e) {
            Log::writef("URLSession: a callback of task %" PRIu64 " threw an exception (%s); its later events are still delivered",
                        taskIdentifier_, e.what());
        } catch (...) {
            Log::writef("URLSession: a callback of task %" PRIu64 " threw an exception; its later events are still delivered",
                        taskIdentifier_);
        }
    }

    std::shared_ptr<OperationQueue> queue_;
    const std::uint64_t taskIdentifier_;
    std::mutex mutex_;
    std::deque<std::function<void()>> pending_;
    bool scheduled_ = false;
};

}  // namespace pellix::platform
