#include "MQTTClient/MQTTSessionManager.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "MQTTClient/ForegroundReconnection.h"
#include "MQTTClient/MQTTCoreDataPersistence.h"
#include "MQTTClient/MQTTLog.h"
#include "MQTTClient/MQTTSSLSecurityPolicy.h"
#include "MQTTClient/MQTTTopicTreePrivate.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/TLSSettings.h"

namespace pellix {

namespace {

const char* eventName(MQTTSessionEvent event) {
    switch (event) {
        case MQTTSessionEventConnected: return "connected";
        case MQTTSessionEventConnectionRefused: return "connection refused";
        case MQTTSessionEventConnectionClosed: return "connection closed";
        case MQTTSessionEventConnectionError: return "connection error";
        case MQTTSessionEventProtocolError: return "protocoll error";
        case MQTTSessionEventConnectionClosedByBroker: return "connection closed by broker";
    }
    return "unknown";
}

// Absent values never count as equal, so they always rebuild the session.
template <typename T>
bool sameGiven(const std::optional<T>& given, const std::optional<T>& stored) {
    return given && stored && *given == *stored;
}

}  // namespace

double MQTTSessionManager::connectTimeoutFor(std::int64_t keepalive) {
    if (keepalive <= 0) return kMaxConnectTimeout;
    return std::clamp(static_cast<double>(keepalive) / 2.0, kMinConnectTimeout, kMaxConnectTimeout);
}

std::shared_ptr<MQTTSessionManager> MQTTSessionManager::create() {
    return initWithPersistence(false, 16, 1024, 64 * 1024 * 1024, 64.0, true,
                               std::string(platform::TLSSettings::kLevelNegotiatedSSL),
                               platform::DispatchQueue::main());
}

std::shared_ptr<MQTTSessionManager> MQTTSessionManager::initWithPersistence(
    bool persistent, std::uint64_t maxWindowSize, std::uint64_t maxMessages, std::uint64_t maxSize,
    double maxConnectionRetryInterval, bool connectInForeground, std::optional<std::string> streamSSLLevel,
    std::shared_ptr<platform::DispatchQueue> queue) {
    auto self = std::shared_ptr<MQTTSessionManager>(new MQTTSessionManager());
    self->streamSSLLevel_ = std::move(streamSSLLevel);
    self->queue_ = std::move(queue);
    self->updateState(MQTTSessionManagerStateStarting);
    self->persistent_ = persistent;
    self->maxWindowSize_ = maxWindowSize;
    self->maxSize_ = maxSize;
    self->maxMessages_ = maxMessages;
    std::weak_ptr<MQTTSessionManager> weak = self;
    self->reconnectTimer_ = ReconnectTimer::initWithRetryInterval(1.0, maxConnectionRetryInterval, self->queue_, [weak] {
        if (auto manager = weak.lock()) manager->reconnect(nullptr);
    });
    if (connectInForeground) self->foregroundReconnection_ = ForegroundReconnection::initWithMQTTSessionManager(self);
    return self;
}

MQTTSessionManager::MQTTSessionManager() : wantedTree_(std::make_unique<MQTTTopicTree>()) {}

MQTTSessionManager::~MQTTSessionManager() {
    reconnectTimer_->stop();
    if (session_) {
        session_->setDelegate({});
        session_->closeWithDisconnectHandler(nullptr);
    }
}

void MQTTSessionManager::connectTo(const std::string& host, std::int64_t port, bool tls, std::int64_t keepalive,
                                   bool clean, bool auth, const std::optional<std::string>& user,
                                   const std::optional<std::string>& pass, bool will,
                                   const std::optional<std::string>& willTopic,
                                   const std::optional<platform::Bytes>& willMsg, std::uint8_t willQos,
                                   bool willRetainFlag, const std::optional<std::string>& clientId,
                                   std::shared_ptr<MQTTSSLSecurityPolicy> securityPolicy,
                                   std::optional<MQTTCertificates> certificates, std::uint8_t protocolLevel,
                                   ConnectHandler connectHandler) {
    MQTT_LOG_VERBOSE("MQTTSessionManager connectTo:%s", host.c_str());
    const bool hadSession = session_ != nullptr;
    const bool same = session_ && host == host_ && static_cast<std::uint32_t>(port) == port_ && tls == tls_ &&
                      keepalive == keepalive_ && clean == clean_ && auth == auth_ && sameGiven(user, user_) &&
                      sameGiven(pass, pass_) && sameGiven(willTopic, willTopic_) && sameGiven(willMsg, willMsg_) &&
                      willQos == willQos_ && willRetainFlag == willRetainFlag_ && sameGiven(clientId, clientId_) &&
                      securityPolicy == securityPolicy_ && certificates == certificates_;
    if (!same) {
        host_ = host;
        port_ = static_cast<std::uint32_t>(port);
        tls_ = tls;
        keepalive_ = keepalive;
        clean_ = clean;
        auth_ = auth;
        user_ = user;
        pass_ = pass;
        will_ = will;
        willTopic_ = willTopic;
        willMsg_ = willMsg;
        willQos_ = willQos;
        willRetainFlag_ = willRetainFlag;
        clientId_ = clientId;
        securityPolicy_ = securityPolicy;
        certificates_ = certificates;
        protocolLevel_ = protocolLevel;

        // The old session goes first: closed, it can no longer report into
        // this manager about a connection it no longer has, nor change the
        // flows it hands over below.
        std::shared_ptr<MQTTSession> old = std::move(session_);
        if (old) {
            old->setDelegate({});
            old->closeWithDisconnectHandler(nullptr);
        }
        auto session = MQTTSession::initWithClientId(
            clientId, auth ? user : std::nullopt, auth ? pass : std::nullopt, static_cast<std::uint16_t>(keepalive),
            clean, will, willTopic, willMsg, willQos, willRetainFlag, protocolLevel, queue_, securityPolicy,
            certificates);
        session->setStreamSSLLevel(streamSSLLevel_);
        session->setConnectTimeout(connectTimeoutFor(keepalive));
        // One store serves every session the manager builds: the messages it
        // accepted while the old path was dead stay in it and move over to
        // the new session, to go out when that one connects.
        std::shared_ptr<MQTTPersistence> persistence = old ? old->persistence() : nullptr;
        if (!persistence) {
            auto store = MQTTCoreDataPersistence::create();
            store->setPersistent(persistent_);
            store->setMaxWindowSize(maxWindowSize_);
            store->setMaxSize(maxSize_);
            store->setMaxMessages(maxMessages_);
            persistence = store;
        }
        session->setPersistence(persistence);
        session->setDelegate(weak_from_this());
        if (old) session->adoptOutgoingFlows(*old);
        session_ = session;
        reconnectFlag_ = false;
    }
    if (hadSession) {
        MQTT_LOG_VERBOSE("[MQTTSessionManager] reconnecting");
        disconnectWithDisconnectHandler(nullptr);
        reconnect(std::move(connectHandler));
    } else {
        MQTT_LOG_VERBOSE("[MQTTSessionManager] connecting");
        connectToInternal(std::move(connectHandler));
    }
}

void MQTTSessionManager::connectToInternal(ConnectHandler connectHandler) {
    if (!session_ || state_ != MQTTSessionManagerStateStarting) return;
    updateState(MQTTSessionManagerStateConnecting);
    session_->connectToHost(host_, port_, tls_, std::move(connectHandler));
}

void MQTTSessionManager::reconnect(ConnectHandler connectHandler) {
    updateState(MQTTSessionManagerStateStarting);
    connectToInternal(std::move(connectHandler));
}

void MQTTSessionManager::connectToLast(ConnectHandler connectHandler) {
    // An attempt under way is kept: starting over on every send made while
    // connecting would never let a slow connection finish.
    if (state_ == MQTTSessionManagerStateConnected || state_ == MQTTSessionManagerStateConnecting) return;
    // A timer still pending would tear down the connection made now.
    reconnectTimer_->stop();
    reconnectTimer_->resetRetryInterval();
    reconnect(std::move(connectHandler));
}

void MQTTSessionManager::triggerDelayedReconnect() { reconnectTimer_->schedule(); }

void MQTTSessionManager::disconnectWithDisconnectHandler(DisconnectHandler handler) {
    updateState(MQTTSessionManagerStateClosing);
    if (session_) session_->closeWithDisconnectHandler(std::move(handler));
    reconnectTimer_->stop();
}

std::uint16_t MQTTSessionManager::sendData(const platform::Bytes& data, const std::string& topic, std::uint8_t qos,
                                           bool retain) {
    if (state_ != MQTTSessionManagerStateConnected) connectToLast(nullptr);
    return session_ ? session_->publishData(data, topic, retain, qos) : 0;
}

void MQTTSessionManager::updateState(MQTTSessionManagerState state) {
    state_ = state;
    if (auto d = delegate_.lock()) d->sessionManager(*this, state);
}

platform::Dictionary MQTTSessionManager::effectiveSubscriptions() const {
    std::lock_guard lock(subscriptionLock_);
    platform::Dictionary effective;
    for (const auto& [key, filter] : filters_) {
        if (!filter.granted.isNull()) effective.set(key, filter.granted);
    }
    return effective;
}

void MQTTSessionManager::handleEvent(MQTTSession&, MQTTSessionEvent event, platform::ErrorPtr error) {
    MQTT_LOG_VERBOSE("[MQTTSessionManager] eventCode: %s (%ld) %s", eventName(event), static_cast<long>(event),
                     error ? error->description().c_str() : "(null)");
    switch (event) {
        case MQTTSessionEventConnected:
            lastErrorCode_.reset();
            // Connected: a stale timer must not start another attempt. The
            // delay is not reset yet: see connectionLost().
            reconnectTimer_->stop();
            connectedSince_ = platform::Clock::monotonic();
            updateState(MQTTSessionManagerStateConnected);
            break;
        case MQTTSessionEventConnectionRefused:
        case MQTTSessionEventConnectionError:
        case MQTTSessionEventProtocolError:
            connectionLost();
            triggerDelayedReconnect();
            lastErrorCode_ = error;
            updateState(MQTTSessionManagerStateError);
            break;
        case MQTTSessionEventConnectionClosed:
            updateState(MQTTSessionManagerStateClosed);
            break;
        case MQTTSessionEventConnectionClosedByBroker:
            if (state_ != MQTTSessionManagerStateClosing) {
                connectionLost();
                triggerDelayedReconnect();
            }
            updateState(MQTTSessionManagerStateClosed);
            break;
    }
}

void MQTTSessionManager::connectionLost() {
    // A broker that accepts the connection and then closes it on a request
    // it dislikes would otherwise be asked again every second for ever: the
    // accepted CONNACK alone proves nothing. Only a connection that lasted as
    // long as the delay that would follow it starts the back-off afresh.
    if (state_ != MQTTSessionManagerStateConnected) return;
    const auto lasted = platform::Clock::monotonic() - connectedSince_;
    if (lasted >= platform::Clock::seconds(reconnectTimer_->currentRetryInterval())) {
        reconnectTimer_->resetRetryInterval();
    }
}

void MQTTSessionManager::connected(MQTTSession&, bool sessionPresent) {
    // A session the broker kept still holds what it acknowledged to this
    // session object; otherwise it holds none of our subscriptions.
    const bool kept = !clean_ && sessionPresent && reconnectFlag_;
    reconnectFlag_ = true;
    ++connection_;
    {
        std::lock_guard lock(subscriptionLock_);
        for (auto& [key, filter] : filters_) {
            filter.tried = false;
            if (!kept) {
                filter = FilterState();
            } else if (filter.held == Held::Subscribing || filter.held == Held::Unsubscribing) {
                // Its answer went with the last connection: the broker may
                // or may not have acted on it, so the pass sends what the
                // caller wants now. A SUBSCRIBE again replaces the
                // subscription; an UNSUBSCRIBE of a filter the broker lacks
                // is answered all the same.
                if (internalSubscriptions_.contains(key)) {
                    filter = FilterState();
                } else {
                    filter.held = Held::Yes;
                }
            }
        }
    }
    // A connect is the one event that settles every filter: the wanted ones
    // in the map's order (one SUBSCRIBE), then those held and not wanted.
    pending_.clear();
    pending_.reserve(internalSubscriptions_.size() + filters_.size());
    const platform::Dictionary& map = internalSubscriptions_;
    for (const auto& entry : map) pending_.push_back(entry.first);
    for (const auto& [key, filter] : filters_) {
        if (!map.contains(key)) pending_.push_back(key);
    }
    reconcile(true);
}

bool MQTTSessionManager::connectionUp() const {
    return state_ == MQTTSessionManagerStateConnected && session_ &&
           session_->status() == MQTTSessionStatusConnected;
}

void MQTTSessionManager::settle(const std::string& key, platform::Dictionary& subscribe,
                                std::vector<std::string>& unsubscribe) {
    const platform::Value* qos = internalSubscriptions_.find(key);
    auto it = filters_.find(key);
    if (qos) {
        if (it == filters_.end()) it = filters_.emplace(key, FilterState()).first;
        auto& filter = it->second;
        if (filter.held != Held::Absent || filter.tried) return;
        filter.held = Held::Subscribing;
        // A key settled twice in one pass is Subscribing the second time.
        subscribe.append(key, *qos);
    } else if (it != filters_.end()) {
        auto& filter = it->second;
        if (filter.held == Held::Absent) {
            filters_.erase(it);
        } else if (filter.held == Held::Yes && !filter.tried) {
            filter.held = Held::Unsubscribing;
            unsubscribe.push_back(key);
        }
    }
}

void MQTTSessionManager::reconcile(bool together) {
    if (reconciling_) {
        // An answer inside one of this pass's own calls: its state is
        // recorded and its filters are in pending_, which the pass takes up
        // when its calls are made.
        return;
    }
    reconciling_ = true;
    // Cleared however the pass ends (in strict mode a bad filter throws).
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{reconciling_};
    while (!pending_.empty()) {
        if (!connectionUp()) {
            pending_.clear();
            break;
        }
        platform::Dictionary subscribe;
        std::vector<std::string> unsubscribe;
        {
            // Every request is marked on its way before any goes out, so an
            // answer that comes inside a call finds the state it answers.
            std::lock_guard lock(subscriptionLock_);
            const auto keys = std::exchange(pending_, {});
            for (const auto& key : keys) settle(key, subscribe, unsubscribe);
        }
        const auto session = session_;
        const std::weak_ptr<MQTTSessionManager> weak = weak_from_this();
        const std::uint64_t connection = connection_;
        if (together && !subscribe.empty()) {
            session->subscribeToTopics(
                subscribe, [weak, connection, keys = subscribe.keys()](platform::ErrorPtr,
                                                                       const std::optional<platform::Array>& granted) {
                    if (auto self = weak.lock()) self->subscribed(connection, keys, granted);
                });
        } else {
            for (const auto& entry : subscribe) {
                const std::string& key = entry.first;
                session->subscribeToTopic(
                    key, static_cast<std::uint8_t>(entry.second.uintValue()),
                    [weak, connection, key](platform::ErrorPtr, const std::optional<platform::Array>& granted) {
                        if (auto self = weak.lock()) self->subscribed(connection, {key}, granted);
                    });
            }
        }
        for (const auto& key : unsubscribe) {
            session->unsubscribeTopic(key, [weak, connection, key](platform::ErrorPtr error) {
                if (auto self = weak.lock()) self->unsubscribed(connection, key, error);
            });
        }
        together = false;
    }
}

void MQTTSessionManager::subscribed(std::uint64_t connection, const std::vector<std::string>& keys,
                                    const std::optional<platform::Array>& granted) {
    if (connection != connection_) return;
    // Without an answer while still connected the request never went out
    // (no free message id); without one after the connection ended it may
    // have reached the broker, and the next connect settles it.
    const bool lost = !granted && !connectionUp();
    {
        std::lock_guard lock(subscriptionLock_);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto it = filters_.find(keys[i]);
            if (it == filters_.end() || it->second.held != Held::Subscribing || lost) continue;
            auto& filter = it->second;
            // Codes answer the filters in the order they were sent; a SUBACK
            // may hold fewer than that. A code of 0x80 and up is a refusal.
            const bool answered = granted && i < granted->size();
            const auto code = answered ? (*granted)[i].intValue() : -1;
            if (code >= 0 && code < 0x80) {
                // Held whether or not it is still wanted: the pass below
                // unsubscribes it when it is not.
                filter.held = Held::Yes;
                filter.granted = (*granted)[i];
            } else {
                filter = FilterState();
                filter.tried = true;
            }
            pending_.push_back(keys[i]);
        }
    }
    reconcile(false);
}

void MQTTSessionManager::unsubscribed(std::uint64_t connection, const std::string& key,
                                      const platform::ErrorPtr& error) {
    if (connection != connection_) return;
    const bool lost = error && !connectionUp();
    {
        std::lock_guard lock(subscriptionLock_);
        auto it = filters_.find(key);
        if (it != filters_.end() && it->second.held == Held::Unsubscribing && !lost) {
            if (!error) {
                it->second = FilterState();
            } else {
                // Never sent: still held.
                it->second.held = Held::Yes;
                it->second.tried = true;
            }
            pending_.push_back(key);
        }
    }
    reconcile(false);
}

void MQTTSessionManager::setSubscriptions(const platform::Dictionary& subscriptions) {
    // A filter MQTT's rules refuse is left out, with its reason: the session
    // would refuse the SUBSCRIBE carrying it (or, in strict mode, raise
    // inside the pass), and the others with it.
    const platform::Dictionary old = std::move(internalSubscriptions_);
    refusedSubscriptions_.clear();
    for (const auto& [key, qos] : subscriptions) {
        if (auto error = MQTTSession::topicFilterError(key)) {
            MQTT_LOG_WARNING("[MQTTSessionManager] not subscribing: %s", error->localizedDescription().c_str());
            refusedSubscriptions_.emplace(key, std::move(error));
        }
    }
    if (refusedSubscriptions_.empty()) {
        internalSubscriptions_ = subscriptions;
    } else {
        internalSubscriptions_.clear();
        internalSubscriptions_.reserve(subscriptions.size() - refusedSubscriptions_.size());
        for (const auto& [key, qos] : subscriptions) {
            if (!refusedSubscriptions_.contains(key)) internalSubscriptions_.append(key, qos);
        }
    }
    MQTT_LOG_VERBOSE("MQTTSessionManager internalSubscriptions: %s", platform::Value(subscriptions).description().c_str());
    // Only the first of equal keys counts, as find() gives it.
    const auto first = [](const platform::Dictionary& map, const platform::Dictionary::Entry& entry) {
        return map.find(entry.first) == &entry.second;
    };
    const platform::Dictionary& now = internalSubscriptions_;
    for (const auto& entry : now) {
        if (first(now, entry) && !old.contains(entry.first)) wantedTree_->add(entry.first);
    }
    for (const auto& entry : old) {
        if (first(old, entry) && !now.contains(entry.first)) wantedTree_->remove(entry.first);
    }
    {
        // A new map is a new chance for what failed before. Besides those,
        // the filters it adds or drops are all that can need a request.
        std::lock_guard lock(subscriptionLock_);
        for (auto& [key, filter] : filters_) {
            if (filter.tried || !now.contains(key)) pending_.push_back(key);
            filter.tried = false;
        }
    }
    for (const auto& entry : now) {
        if (!filters_.contains(entry.first)) pending_.push_back(entry.first);
    }
    // While not connected only the wanted map changes: the next connect
    // brings the broker to it.
    reconcile(false);
}

bool MQTTSessionManager::wanted(const std::string& topic) const { return wantedTree_->matches(topic); }

void MQTTSessionManager::newMessage(MQTTSession&, const platform::Bytes& data, const std::string& topic, std::uint8_t,
                                    bool retained, std::uint32_t) {
    // The broker may still hold a filter the caller dropped (its UNSUBSCRIBE
    // is on its way, or waits for a SUBACK): what only it matches is not
    // the caller's any more.
    if (!wanted(topic)) {
        MQTT_LOG_VERBOSE("[MQTTSessionManager] dropping a message on %s: no wanted filter matches it", topic.c_str());
        return;
    }
    if (auto d = delegate_.lock()) {
        d->sessionManager(*this, data, topic, retained);
        d->handleMessage(data, topic, retained);
    }
}

void MQTTSessionManager::messageDelivered(MQTTSession&, std::uint16_t msgID) {
    if (auto d = delegate_.lock()) {
        d->sessionManager(*this, msgID);
        d->messageDelivered(msgID);
    }
}

}  // namespace pellix
