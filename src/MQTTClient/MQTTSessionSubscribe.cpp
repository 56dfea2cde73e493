// MQTTSession: subscriptions, keep-alive and the three ways a session ends.
#include <algorithm>
#include <string_view>

#include "MQTTClient/GCDTimer.h"
#include "MQTTClient/MQTTLog.h"
#include "MQTTClient/MQTTSession.h"
#include "MQTTClient/MQTTStrict.h"
#include "platform/Clock.h"

namespace pellix {

namespace {

[[noreturn]] void raise(const std::string& name, const std::string& reason) {
    throw platform::Exception(name, reason);
}

// The call that fails a request's handler, to be made later (deliverLater).
std::function<void()> failing(MQTTSession::SubscribeHandler handler, platform::ErrorPtr error) {
    return [handler = std::move(handler), error = std::move(error)] { handler(error, std::nullopt); };
}
std::function<void()> failing(MQTTSession::UnsubscribeHandler handler, platform::ErrorPtr error) {
    return [handler = std::move(handler), error = std::move(error)] { handler(error); };
}

std::string joined(const std::vector<std::string>& topics) {
    std::string out = "(";
    for (const auto& t : topics) {
        out += (out.size() > 1 ? ", " : "") + t;
    }
    return out + ")";
}

}  // namespace

std::uint16_t MQTTSession::subscribeToTopic(const std::optional<std::string>& topic, std::uint8_t qos,
                                            SubscribeHandler subscribeHandler) {
    platform::Dictionary topics;
    if (topic) {
        topics.set(*topic, platform::Value(static_cast<int>(qos)));
    }
    return subscribeToTopics(topics, std::move(subscribeHandler));
}

std::uint16_t MQTTSession::subscribeToTopics(const platform::Dictionary& topics, SubscribeHandler subscribeHandler) {
    MQTT_LOG_VERBOSE("[MQTTSession] subscribeToTopics:%s]", platform::Value(topics).description().c_str());
    subscribeHandler = marked(std::move(subscribeHandler));
    const auto filters = topics.keys();
    checkTopicFilters(filters);
    if (MQTTStrict::strict()) {
        for (const auto& [filter, qos] : topics) {
            const auto level = qos.intValue();
            if (level < 0 || level > 2) {
                raise("Illegal QoS level", std::to_string(level) + " is not 0, 1, or 2");
            }
        }
    }
    if (refusedFilters(filters, "SUBSCRIBE", subscribeHandler)) {
        return 0;
    }
    return startRequest(
        subscribeRequests_, "SUBSCRIBE",
        [&](std::uint16_t mid) {
            return MQTTMessage::subscribeMessageWithMessageId(mid, topics, protocolLevel_, std::nullopt);
        },
        std::move(subscribeHandler));
}

std::uint16_t MQTTSession::unsubscribeTopic(const std::optional<std::string>& topic,
                                            UnsubscribeHandler unsubscribeHandler) {
    std::vector<std::string> topics;
    if (topic) {
        topics.push_back(*topic);
    }
    return unsubscribeTopics(topics, std::move(unsubscribeHandler));
}

std::uint16_t MQTTSession::unsubscribeTopics(const std::vector<std::string>& topics,
                                             UnsubscribeHandler unsubscribeHandler) {
    MQTT_LOG_VERBOSE("[MQTTSession] unsubscribeTopics:%s", joined(topics).c_str());
    unsubscribeHandler = marked(std::move(unsubscribeHandler));
    checkTopicFilters(topics);
    if (refusedFilters(topics, "UNSUBSCRIBE", unsubscribeHandler)) {
        return 0;
    }
    return startRequest(
        unsubscribeRequests_, "UNSUBSCRIBE",
        [&](std::uint16_t mid) { return MQTTMessage::unsubscribeMessageWithMessageId(mid, topics, protocolLevel_); },
        std::move(unsubscribeHandler));
}

template <typename Handler>
bool MQTTSession::refusedFilters(const std::vector<std::string>& filters, const char* what, Handler& handler) const {
    platform::ErrorPtr error;
    if (filters.empty()) {
        error = makeError(MQTTSessionErrorInvalidTopicFilter, std::string("No topic filter: a ") + what +
                                                                  " carries at least one");
    }
    for (const auto& filter : filters) {
        if (error) {
            break;
        }
        error = topicFilterError(filter);
    }
    if (!error) {
        return false;
    }
    // A broker closes the connection on such a request, with every other
    // request and message on it: it is refused here, alone, instead.
    MQTT_LOG_WARNING("[MQTTSession] %s refused: %s", what, error->localizedDescription().c_str());
    if (handler) {
        deliverLater(failing(std::move(handler), error));
    }
    return true;
}

template <typename Handler>
std::uint16_t MQTTSession::startRequest(std::map<std::uint16_t, Request<Handler>>& requests, const char* what,
                                        const std::function<MQTTMessagePtr(std::uint16_t)>& build, Handler handler) {
    auto self = shared_from_this();
    const auto status = status_.load();
    if (status != MQTTSessionStatusConnected && status != MQTTSessionStatusConnecting) {
        // No connection is under way to carry it: refused now, as a close
        // fails those still pending, instead of an id that nothing answers.
        // The handler hears of it after this call has returned.
        MQTT_LOG_WARNING("[MQTTSession] %s refused: the session is not connected", what);
        if (handler) {
            deliverLater(failing(std::move(handler), noResponseError()));
        }
        return 0;
    }
    const std::uint16_t mid = nextMsgId();
    if (mid == 0) {
        // Sending id 0 would break the protocol.
        MQTT_LOG_WARNING("[MQTTSession] no free message id for %s", what);
        if (handler) {
            deliverLater(failing(std::move(handler), makeError(MQTTSessionErrorNoFreeMessageId, "No free message id")));
        }
        return 0;
    }
    auto packet = build(mid);
    {
        // Recorded with or without a handler: the id stays taken until the
        // acknowledgement comes (see nextMsgId).
        std::lock_guard lock(msgIdMutex_);
        requests[mid] = Request<Handler>{packet, std::move(handler), ++requestOrder_,
                                         status == MQTTSessionStatusConnected ? attempt_ : 0};
    }
    // While connecting it waits for the CONNACK, which sends it.
    if (status == MQTTSessionStatusConnected) {
        encode(packet);
    }
    return mid;
}

void MQTTSession::sendRequests() {
    std::vector<std::pair<std::uint64_t, MQTTMessagePtr>> pending;
    {
        // Once per connection: a request made from a callback of this
        // CONNACK (a publish handler failed by a broker that kept no session,
        // say) went out on it already, and a second copy would put its
        // packet id in flight twice.
        std::lock_guard lock(msgIdMutex_);
        const auto take = [&](auto& requests) {
            for (auto& [mid, request] : requests) {
                if (request.sentOn != attempt_) {
                    request.sentOn = attempt_;
                    pending.emplace_back(request.order, request.packet);
                }
            }
        };
        take(subscribeRequests_);
        take(unsubscribeRequests_);
    }
    // In the order they were made: an unsubscribe made after a subscribe of
    // the same filter must reach the broker after it.
    std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto attempt = attempt_;
    for (const auto& [order, packet] : pending) {
        if (attempt != attempt_ || status_ != MQTTSessionStatusConnected) {
            return;  // a callback of the write closed or reconnected
        }
        MQTT_LOG_INFO("[MQTTSession] sending %s %d", packet->type() == MQTTSubscribe ? "SUBSCRIBE" : "UNSUBSCRIBE",
                      static_cast<int>(packet->mid()));
        encode(packet);
    }
}

platform::ErrorPtr MQTTSession::noResponseError() { return makeError(MQTTSessionErrorNoResponse, "No response"); }

std::optional<std::string> MQTTSession::topicFilterProblem(std::string_view filter) {
    if (filter.empty()) {
        return "topicFilter must be at least 1 characters long";
    }
    if (filter.size() > 65535) {
        return "topicFilter may not be longer than 65535 bytes in UTF8 representation";
    }
    if (filter.find('\0') != std::string_view::npos) {
        return "topicFilter must not contain U+0000";
    }
    if (!MQTTProperties::isValidUTF8(std::span(reinterpret_cast<const std::uint8_t*>(filter.data()), filter.size()))) {
        return "topicFilter must not contain non-UTF8 characters";
    }
    // "$share/{name}/{filter}": brokers take it as a shared subscription at
    // every protocol level.
    if (filter.starts_with("$share/")) {
        const auto rest = filter.substr(7);
        const auto slash = rest.find('/');
        if (slash == 0 || slash == std::string_view::npos || slash + 1 == rest.size()) {
            return "shared subscription must have a share name and a topic filter";
        }
        if (rest.substr(0, slash).find_first_of("+#") != std::string_view::npos) {
            return "share name of a shared subscription must not contain wildcards";
        }
    }
    std::size_t start = 0;
    for (;;) {
        const auto slash = filter.find('/', start);
        const bool last = slash == std::string_view::npos;
        const auto level = filter.substr(start, last ? std::string_view::npos : slash - start);
        if (level.find('+') != std::string_view::npos && level.size() > 1) {
            return "singlelevel wildcard must be alone on a level of a topic filter";
        }
        if (level.find('#') != std::string_view::npos) {
            if (!last) {
                return "multilevel wildcard must be on the last level of a topic filter";
            }
            if (level.size() > 1) {
                return "multilevel wildcard must be alone on a level of a topic filter";
            }
        }
        if (last) {
            return std::nullopt;
        }
        start = slash + 1;
    }
}

platform::ErrorPtr MQTTSession::topicFilterError(const std::string& filter) {
    const auto problem = topicFilterProblem(filter);
    if (!problem) {
        return nullptr;
    }
    // The filter as far as it can be shown: printable ASCII, the rest escaped,
    // cut short.
    std::string shown;
    for (std::size_t i = 0; i < filter.size() && i < 64; ++i) {
        const auto c = static_cast<unsigned char>(filter[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            shown += static_cast<char>(c);
        } else {
            static const char digits[] = "0123456789ABCDEF";
            shown += {'\\', 'x', digits[c >> 4], digits[c & 15]};
        }
    }
    if (filter.size() > 64) {
        shown += "... (" + std::to_string(filter.size()) + " bytes)";
    }
    return makeError(MQTTSessionErrorInvalidTopicFilter, "Invalid topic filter \"" + shown + "\": " + *problem);
}

void MQTTSession::checkTopicFilters(const std::vector<std::string>& topics) {
    if (!MQTTStrict::strict()) {
        return;
    }
    if (topics.empty()) {
        raise("topicFilter array in SUBSCRIBE or UNSUBSRIBE must not be empty", joined(topics));
    }
    for (const auto& filter : topics) {
        if (const auto problem = topicFilterProblem(filter)) {
            raise(*problem, filter.size() > 65535 ? "topicFilter length = " + std::to_string(filter.size())
                                                  : "topicFilter = " + filter);
        }
    }
}

void MQTTSession::keepAlive() {
    if (MQTTLog::enabled(MQTTLogLevelVerbose)) {
        MQTTLog::log(MQTTLogLevelVerbose, "[MQTTSession] keepAlive %s @%.0f", clientId_.c_str(),
                     platform::Clock::now());
    }
    auto self = shared_from_this();
    const auto now = platform::Clock::monotonic();
    if (pingOutstanding_) {
        // An interval without an answer: the connection is half-open or the
        // broker is gone. But the firing that sent the PINGREQ may have run
        // late (its queue was busy, and the firings that fell due meanwhile
        // merged into it), and then this one comes soon after it, before
        // even a prompt broker's answer has been read. Such a firing waits
        // for the next; half an interval leaves room for the firings' own
        // jitter, which must not put off a timely one.
        if (now - pingSentAt_ < platform::Clock::seconds(0.5 * effectiveKeepAlive_)) {
            return;
        }
        // Keep-alive is about silence: a broker in the middle of a long
        // packet on a slow link answers only after it, yet every read of it
        // shows the connection alive. Such an interval pings again (the
        // broker must hear from us once an interval too) and waits on.
        if (!heardSincePing_) {
            MQTT_LOG_WARNING("[MQTTSession] no PINGRESP within %d s", static_cast<int>(effectiveKeepAlive_));
            connectionError(makeError(MQTTSessionErrorNoPingResponse, "No PINGRESP within the keep-alive interval"));
            return;
        }
    }
    pingOutstanding_ = true;
    pingSentAt_ = now;
    heardSincePing_ = false;
    encode(MQTTMessage::pingreqMessage());
}

void MQTTSession::close() { closeWithDisconnectHandler(nullptr); }

void MQTTSession::closeWithDisconnectHandler(DisconnectHandler handler) {
    closeWithReturnCode(0, std::nullopt, std::nullopt, std::nullopt, std::move(handler));
}

void MQTTSession::closeWithReturnCode(std::uint64_t returnCode, std::optional<std::uint32_t> sessionExpiryInterval,
                                      const std::optional<std::string>& reasonString,
                                      const std::optional<platform::Dictionary>& userProperty,
                                      DisconnectHandler disconnectHandler) {
    MQTT_LOG_VERBOSE("[MQTTSession] closeWithDisconnectHandler:%p ",
                     static_cast<void*>(disconnectHandler ? &disconnectHandler : nullptr));
    auto self = shared_from_this();
    disconnectHandler_ = marked(std::move(disconnectHandler));
    if (status_ == MQTTSessionStatusConnected) {
        disconnectWithReturnCode(returnCode, sessionExpiryInterval, reasonString, userProperty);
    } else {
        closeInternal();
    }
}

void MQTTSession::disconnect() { disconnectWithReturnCode(0, std::nullopt, std::nullopt, std::nullopt); }

void MQTTSession::disconnectWithReturnCode(std::uint64_t returnCode, std::optional<std::uint32_t> sessionExpiry,
                                           const std::optional<std::string>& reasonString,
                                           const std::optional<platform::Dictionary>& userProperty) {
    MQTT_LOG_VERBOSE("[MQTTSession] sending DISCONNECT");
    auto self = shared_from_this();
    status_ = MQTTSessionStatusDisconnecting;
    encode(MQTTMessage::disconnectMessage(protocolLevel_, returnCode, sessionExpiry, reasonString, userProperty));
    closeInternal();
}

void MQTTSession::stopTimers() {
    if (connackTimer_) {
        connackTimer_->invalidate();
        connackTimer_.reset();
    }
    if (checkDupTimer_) {
        checkDupTimer_->invalidate();
        checkDupTimer_.reset();
    }
    if (keepAliveTimer_) {
        keepAliveTimer_->invalidate();
        keepAliveTimer_.reset();
    }
}

void MQTTSession::closeInternal() {
    MQTT_LOG_VERBOSE("[MQTTSession] closeInternal");
    auto self = shared_from_this();
    const auto attempt = attempt_;
    stopTimers();
    if (auto transport = transport_) {
        transport->close();
        transport->setDelegate({});
    }
    if (auto decoder = decoder_) {
        decoder->close();
        decoder->setDelegate({});
    }
    if (persistence_) {
        bool changed = false;
        for (const auto& flow : persistence_->inFlightFlowsforClientId(clientId_)) {
            const auto command = flow->commandType().value_or(MQTTFlowCommandQueued);
            if (command == MQTTFlowCommandPublishSent || command == MQTTFlowCommandPubrelSent) {
                flow->setDeadline(flow->deadline().value_or(platform::Clock::now()) - dupTimeout_);
                changed = true;
            }
        }
        if (changed) {
            persistence_->sync();
        }
    }
    status_ = MQTTSessionStatusClosed;
    // What a callback below may replace (by reconnecting or closing again) is
    // taken out first; the callbacks then run on these copies.
    decltype(subscribeRequests_) subscribeRequests;
    decltype(unsubscribeRequests_) unsubscribeRequests;
    {
        std::lock_guard lock(msgIdMutex_);
        subscribeRequests.swap(subscribeRequests_);
        unsubscribeRequests.swap(unsubscribeRequests_);
    }
    auto disconnectHandler = std::move(disconnectHandler_);
    disconnectHandler_ = nullptr;
    // Every blocking call ends here, a connect too: the CONNACK time-out went
    // with the timers, so nothing else would end a connect's wait.
    clearWaitFlags(true);

    if (auto d = delegate()) {
        d->handleEvent(*this, MQTTSessionEventConnectionClosed, nullptr);
        d->connectionClosed(*this);
    }
    // The handlers hear of the close after it has returned, each in a block
    // of its own: one that subscribes again on the failure (refused now) or
    // closes again must not recurse into this close.
    auto noResponse = noResponseError();
    for (auto& [mid, request] : subscribeRequests) {
        if (request.handler) {
            deliverLater(failing(std::move(request.handler), noResponse));
        }
    }
    for (auto& [mid, request] : unsubscribeRequests) {
        if (request.handler) {
            deliverLater(failing(std::move(request.handler), noResponse));
        }
    }
    if (disconnectHandler) {
        deliverLater([handler = std::move(disconnectHandler)] { handler(nullptr); });
    }
    if (attempt == attempt_) {
        tell();
    }
}

}  // namespace pellix
