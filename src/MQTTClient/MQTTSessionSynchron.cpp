// MQTTSession blocking API: start an operation, then run the calling thread's
// run loop until the session ends this call's wait (waking that loop) or the
// time-out (real time) has passed.
#include <chrono>
#include <vector>

#include "MQTTClient/MQTTLog.h"
#include "MQTTClient/MQTTSession.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

namespace pellix {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How many handlers of sessions the calling thread is inside.
thread_local int tlsHandlerDepth = 0;

bool before(SteadyClock::time_point start, double timeout) {
    return timeout == 0 ||
           SteadyClock::now() < start + std::chrono::duration_cast<SteadyClock::duration>(
                                            std::chrono::duration<double>(timeout));
}

}  // namespace

void MQTTSession::runOnQueue(const std::function<void()>& block) {
    // The session lives on its queue; a caller on another thread starts the
    // operation there instead of racing the session's own callbacks.
    auto queue = queue_;
    if (!queue || queue->isCurrent()) {
        block();
    } else {
        queue->sync(block);
    }
}

struct MQTTSession::SynchronWait {
    SynchronKind kind;
    std::uint16_t mid = 0;
    bool done = false;
    bool ok = false;
    std::shared_ptr<platform::RunLoop> loop;  // the waiting thread's, woken when done
};

void MQTTSession::endSynchronWaits(SynchronKind kind, std::optional<std::uint16_t> mid, bool ok) {
    std::lock_guard lock(synchronMutex_);
    for (auto* w : synchronWaits_) {
        if (w->kind == kind && (!mid || w->mid == *mid) && !w->done) {
            w->done = true;
            w->ok = ok;
            w->loop->wakeUp();
        }
    }
}

MQTTSession::HandlerScope::HandlerScope() { ++tlsHandlerDepth; }
MQTTSession::HandlerScope::~HandlerScope() { --tlsHandlerDepth; }

bool MQTTSession::refusedOnOwnQueue(const char* call) const {
    if (!queue_ || queue_->kind() == platform::DispatchQueue::Kind::Main || !queue_->isCurrent()) {
        if (tlsHandlerDepth == 0 || !platform::RunLoop::isMainThread()) {
            return false;
        }
        // The wait would turn the main loop, which runs every queued block
        // of the main queue: handlers of this session and others would run
        // inside the handler that made the call.
        MQTT_LOG_ERROR("[MQTTSessionSynchron] %s refused: made inside a handler on the main thread, whose loop "
                       "its wait would turn, running other handlers inside this one; make it from another thread "
                       "or use the handler form",
                       call);
        return true;
    }
    // What answers the call is queued on this very queue, behind the block
    // that would wait for it: no turn of a run loop reaches it.
    MQTT_LOG_ERROR("[MQTTSessionSynchron] %s refused: made on the session's own queue \"%s\", where its answer "
                   "would wait behind it; make it from another thread or use the handler form",
                   call, queue_->label().c_str());
    return true;
}

bool MQTTSession::waitFor(SynchronKind kind, const char* call, const std::function<std::uint16_t()>& start,
                          double timeout, const char* waiting, const char* end) {
    const auto begin = SteadyClock::now();
    auto self = shared_from_this();
    if (refusedOnOwnQueue(call)) {
        return false;
    }
    SynchronWait w{kind, 0, false, false, platform::RunLoop::current()};
    runOnQueue([&] {
        // Waiting before the operation starts, so that a close or an error
        // inside it ends the wait; the answer itself comes in a later block
        // of the queue, once the id is known.
        {
            std::lock_guard lock(synchronMutex_);
            synchronWaits_.push_back(&w);
        }
        const auto mid = start();
        std::lock_guard lock(synchronMutex_);
        w.mid = mid;
        if (kind != SynchronKind::Connect && mid == 0) {
            w.done = true;  // refused at once: nothing to wait for
            w.ok = false;
        }
    });
    const auto finished = [&] {
        std::lock_guard lock(synchronMutex_);
        return w.done;
    };
    while (!finished() && before(begin, timeout)) {
        if (MQTTLog::enabled(MQTTLogLevelVerbose)) {
            MQTTLog::log(MQTTLogLevelVerbose, waiting, static_cast<int>(w.mid));
        }
        // The wake-up of the session ends the step early; the step only
        // bounds how late a time-out is noticed.
        w.loop->runOnce(0.1);
    }
    MQTT_LOG_VERBOSE("%s", end);
    std::lock_guard lock(synchronMutex_);
    std::erase(synchronWaits_, &w);
    return w.done && w.ok;
}

bool MQTTSession::connectAndWaitTimeout(double timeout) {
    if (refusedOnOwnQueue("connectAndWaitTimeout")) {
        return false;
    }
    waitFor(SynchronKind::Connect, "connectAndWaitTimeout", [this] { connect(); return std::uint16_t{0}; }, timeout,
            "[MQTTSessionSynchron] waiting for connect", "[MQTTSessionSynchron] end connect");
    return status_ == MQTTSessionStatusConnected;
}

bool MQTTSession::connectAndWaitToHost(const std::string& host, std::uint32_t port, bool usingSSL, double timeout) {
    if (refusedOnOwnQueue("connectAndWaitToHost")) {
        return false;
    }
    waitFor(SynchronKind::Connect, "connectAndWaitToHost",
            [&] { connectToHost(host, port, usingSSL); return std::uint16_t{0}; }, timeout,
            "[MQTTSessionSynchron] waiting for connect", "[MQTTSessionSynchron] end connect");
    return status_ == MQTTSessionStatusConnected;
}

bool MQTTSession::subscribeAndWaitToTopic(const std::string& topic, std::uint8_t qos, double timeout) {
    platform::Dictionary topics;
    topics.set(topic, platform::Value(static_cast<int>(qos)));
    return subscribeAndWaitToTopics(topics, timeout);
}

bool MQTTSession::subscribeAndWaitToTopics(const platform::Dictionary& topics, double timeout) {
    return waitFor(SynchronKind::Subscribe, "subscribeAndWaitToTopics", [&] { return subscribeToTopics(topics); },
                   timeout, "[MQTTSessionSynchron] waiting for suback %d", "[MQTTSessionSynchron] end subscribe");
}

bool MQTTSession::unsubscribeAndWaitTopic(const std::string& topic, double timeout) {
    return unsubscribeAndWaitTopics({topic}, timeout);
}

bool MQTTSession::unsubscribeAndWaitTopics(const std::vector<std::string>& topics, double timeout) {
    return waitFor(SynchronKind::Unsubscribe, "unsubscribeAndWaitTopics",
                   [&] { return unsubscribeTopics(topics); }, timeout,
                   "[MQTTSessionSynchron] waiting for unsuback %d", "[MQTTSessionSynchron] end unsubscribe");
}

bool MQTTSession::publishAndWaitData(const platform::Bytes& data, const std::string& topic, bool retain,
                                     std::uint8_t qos, double timeout) {
    if (qos == 0) {
        auto self = shared_from_this();
        runOnQueue([&] { publishData(data, topic, retain, qos); });
        return true;
    }
    // Refused at once (store full, no free id): false without a wait.
    return waitFor(SynchronKind::Publish, "publishAndWaitData", [&] { return publishData(data, topic, retain, qos); },
                   timeout, "[MQTTSessionSynchron] waiting for mid %d", "[MQTTSessionSynchron] end publish");
}

void MQTTSession::closeAndWait(double timeout) {
    auto self = shared_from_this();
    synchronDisconnect_ = true;
    runOnQueue([this] { close(); });
    // An orderly close ends in status closed without an error; that ends the
    // wait too, so a wait without a time-out returns.
    const auto start = SteadyClock::now();
    auto loop = platform::RunLoop::current();
    while (synchronDisconnect_ && status_ != MQTTSessionStatusClosed && before(start, timeout)) {
        MQTT_LOG_VERBOSE("[MQTTSessionSynchron] waiting for close");
        loop->runOnce(0.1);
    }
    synchronDisconnect_ = false;
    MQTT_LOG_VERBOSE("[MQTTSessionSynchron] end close");
}

}  // namespace pellix
