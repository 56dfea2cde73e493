// MQTTSessionManager: keeps one MQTT session connected for its owner.
//
// It stores the connection parameters, builds the session with its flow
// store, reconnects after failures with a doubling delay (ReconnectTimer),
// subscribes the wanted map again after every connect and adjusts it while
// connected, and reports its state, messages and deliveries to a delegate.
//
// States: starting (0) -> connecting (1) -> connected (3); a failure ->
// error (2) then closed (5) with a reconnect scheduled; a broker close ->
// closed (5), reconnect scheduled unless closing (4) by
// disconnectWithDisconnectHandler().
//
// Subscriptions: subscriptions() is the wanted map, effectiveSubscriptions()
// what the broker acknowledged (the QoS it granted each filter) and has not
// yet confirmed removing. The manager keeps, per filter, what the broker
// holds as far as its answers tell: absent, subscribing (SUBSCRIBE sent, no
// SUBACK yet), held, or unsubscribing (UNSUBSCRIBE sent, no UNSUBACK yet).
// A pass closes the gap between the wanted map and that state for the
// filters an event touched: every filter after a connect, those that
// setSubscriptions() added, dropped or gave a new chance, and those a SUBACK
// or UNSUBACK answers. A wanted filter that is absent is subscribed, a held
// one no longer wanted is unsubscribed, and a filter with a request on its
// way waits for its answer (the pass after it decides). So an answer costs
// what it answers, not every filter the manager holds. So a filter dropped before its SUBACK
// is unsubscribed once the SUBACK comes, one wanted again before its
// UNSUBACK is subscribed once the UNSUBACK comes, and the broker ends
// holding exactly the wanted filters. A message that matches none of the
// wanted filters is not handed to the delegate; the wanted filters are kept
// as a tree of topic levels for that, so matching a message costs its
// topic's depth, not the number of filters.
//
// After a connect the pass subscribes every wanted filter not held in one
// SUBSCRIBE (later passes send one request per filter). A session kept by
// the broker (clean off, session present) keeps what it acknowledged to the
// same session object; any other connect starts from nothing. A request
// whose answer was lost with a connection may or may not have reached the
// broker: after the next connect its filter is subscribed again when wanted
// and unsubscribed when not. While not connected only the wanted map
// changes. A filter present in both maps with another QoS is not sent again
// while held. A filter the broker refuses (code 0x80 and up) or leaves
// unanswered, and a request that could not be sent, is not tried again
// before the next connect or setSubscriptions(), so a broker that refuses a
// filter is not asked without end. Answers may come inside the call that
// sent the request or later on the queue; either way a pass never runs
// inside another.
//
// A rebuilt session replaces the old one only after the old one's delegate
// is cleared and it is closed, so it can never report into the manager.
// Rebuilding keeps what the manager accepted: the new session uses the old
// one's flow store and takes over its unfinished outgoing flows (queued ones
// and those still in flight, with their message ids), which go out when it
// connects. The store is made once, with the manager's persistent,
// maxWindowSize, maxSize and maxMessages, when the first session is built.
//
// Refused filters: setSubscriptions() leaves out of the wanted map every
// filter that breaks MQTT's rules (MQTTSession::topicFilterError: a broker
// would close the connection on the SUBSCRIBE carrying it) and subscribes
// the others; refusedSubscriptions() holds each one left out with the error
// saying why, until the next setSubscriptions().
//
// Back-off: a connection lost (closed by the broker, or an error) waits
// 1, 2, 4 ... seconds up to the maximum before the next attempt, also when
// the broker had accepted it: a broker that closes the connection right
// after a request it does not like is not asked again every second. Only a
// connection that stayed up at least as long as the delay that would follow
// it starts the back-off at 1 s again; so does connectToLast().
//
// Connect attempts: every session the manager builds waits for the broker's
// CONNACK for half its keep-alive, at least kMinConnectTimeout and at most
// kMaxConnectTimeout seconds (kMaxConnectTimeout when keep-alive is off).
// An attempt made into a dead path then fails in about the time the
// keep-alive would take to notice a dead connection, and the reconnect timer
// tries again, instead of a returning path waiting out a fixed 30 s.
//
// Threads: the session's callbacks, the timer and the subscription handlers
// run on queue(); call the public operations from that queue too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MQTTClient/MQTTSession.h"
#include "MQTTClient/MQTTSessionDelegate.h"
#include "MQTTClient/ReconnectTimer.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/Value.h"

namespace pellix {

class MQTTSSLSecurityPolicy;
class MQTTSessionManager;
class MQTTTopicTree;
class ForegroundReconnection;

enum MQTTSessionManagerState : std::int32_t {
    MQTTSessionManagerStateStarting = 0,
    MQTTSessionManagerStateConnecting = 1,
    MQTTSessionManagerStateError = 2,
    MQTTSessionManagerStateConnected = 3,
    MQTTSessionManagerStateClosing = 4,
    MQTTSessionManagerStateClosed = 5,
};

class MQTTSessionManagerDelegate {
public:
    virtual ~MQTTSessionManagerDelegate() = default;
    virtual void sessionManager(MQTTSessionManager& manager, MQTTSessionManagerState newState) {
        (void)manager, (void)newState;
    }
    virtual void sessionManager(MQTTSessionManager& manager, const platform::Bytes& data, const std::string& topic,
                                bool retained) {
        (void)manager, (void)data, (void)topic, (void)retained;
    }
    virtual void handleMessage(const platform::Bytes& data, const std::string& topic, bool retained) {
        (void)data, (void)topic, (void)retained;
    }
    virtual void sessionManager(MQTTSessionManager& manager, std::uint16_t msgID) { (void)manager, (void)msgID; }
    virtual void messageDelivered(std::uint16_t msgID) { (void)msgID; }
};

class MQTTSessionManager : public MQTTSessionDelegate, public std::enable_shared_from_this<MQTTSessionManager> {
public:
    using ConnectHandler = MQTTSession::ConnectHandler;
    using DisconnectHandler = MQTTSession::DisconnectHandler;

    static constexpr double kMinConnectTimeout = 2.0;
    static constexpr double kMaxConnectTimeout = 30.0;
    // Seconds a session of this manager waits for the CONNACK at this
    // keep-alive (seconds).
    static double connectTimeoutFor(std::int64_t keepalive);

    // No persistence, window 16, 1024 messages, 64 MiB, retries up to 64 s,
    // foreground reconnection, negotiated SSL, the main queue.
    static std::shared_ptr<MQTTSessionManager> create();
    static std::shared_ptr<MQTTSessionManager> initWithPersistence(bool persistent, std::uint64_t maxWindowSize,
                                                                   std::uint64_t maxMessages, std::uint64_t maxSize,
                                                                   double maxConnectionRetryInterval,
                                                                   bool connectInForeground,
                                                                   std::optional<std::string> streamSSLLevel,
                                                                   std::shared_ptr<platform::DispatchQueue> queue);
    ~MQTTSessionManager() override;

    void connectTo(const std::string& host, std::int64_t port, bool tls, std::int64_t keepalive, bool clean, bool auth,
                   const std::optional<std::string>& user, const std::optional<std::string>& pass, bool will,
                   const std::optional<std::string>& willTopic, const std::optional<platform::Bytes>& willMsg,
                   std::uint8_t willQos, bool willRetainFlag, const std::optional<std::string>& clientId,
                   std::shared_ptr<MQTTSSLSecurityPolicy> securityPolicy,
                   std::optional<MQTTCertificates> certificates, std::uint8_t protocolLevel,
                   ConnectHandler connectHandler);
    // Reconnects with the stored parameters at once (delay back to 1 s),
    // unless connected or already connecting; the handler is then dropped.
    void connectToLast(ConnectHandler connectHandler);
    // Publishes into the session (its message id, 0 when refused or without
    // a session); while closed it first starts a connect (connectToLast).
    std::uint16_t sendData(const platform::Bytes& data, const std::string& topic, std::uint8_t qos, bool retain);
    void disconnectWithDisconnectHandler(DisconnectHandler handler);

    // The wanted map: what setSubscriptions() was given, less the refused
    // filters (see above).
    platform::Dictionary subscriptions() const { return internalSubscriptions_; }
    void setSubscriptions(const platform::Dictionary& subscriptions);
    // The filters the last setSubscriptions() left out, each with why
    // (MQTTSessionErrorInvalidTopicFilter); empty when none.
    const std::map<std::string, platform::ErrorPtr>& refusedSubscriptions() const { return refusedSubscriptions_; }
    platform::Dictionary effectiveSubscriptions() const;

    bool requiresTearDown() const {
        return state_ != MQTTSessionManagerStateStarting && state_ != MQTTSessionManagerStateClosed;
    }
    void reconnect(ConnectHandler connectHandler);
    void connectToInternal(ConnectHandler connectHandler);
    void triggerDelayedReconnect();
    void updateState(MQTTSessionManagerState state);

    MQTTSessionManagerState state() const { return state_; }
    platform::ErrorPtr lastErrorCode() const { return lastErrorCode_; }
    // The accessor shares its name with the delegate's events; keep those
    // reachable through the manager too.
    using MQTTSessionDelegate::session;
    std::shared_ptr<MQTTSession> session() const { return session_; }
    std::shared_ptr<ReconnectTimer> reconnectTimer() const { return reconnectTimer_; }
    std::shared_ptr<ForegroundReconnection> foregroundReconnection() const { return foregroundReconnection_; }
    std::shared_ptr<platform::DispatchQueue> queue() const { return queue_; }
    std::weak_ptr<MQTTSessionManagerDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<MQTTSessionManagerDelegate> delegate) { delegate_ = std::move(delegate); }

    // MQTTSessionDelegate
    void handleEvent(MQTTSession& session, MQTTSessionEvent event, platform::ErrorPtr error) override;
    void newMessage(MQTTSession& session, const platform::Bytes& data, const std::string& topic, std::uint8_t qos,
                    bool retained, std::uint32_t mid) override;
    void connected(MQTTSession& session, bool sessionPresent) override;
    void messageDelivered(MQTTSession& session, std::uint16_t msgID) override;

private:
    MQTTSessionManager();

    // What the broker holds of one topic filter, as far as its answers tell.
    enum class Held { Absent, Subscribing, Yes, Unsubscribing };
    struct FilterState {
        Held held = Held::Absent;
        // The QoS the broker granted; null until a SUBACK grants it.
        platform::Value granted;
        // A request for it failed on this connection: not sent again before
        // the next connect or setSubscriptions().
        bool tried = false;
    };

    // Sends what brings the broker to the wanted map for the filters in
    // pending_ (see above); `together` puts every subscription into one
    // SUBSCRIBE. Does nothing unless connected (pending_ is then dropped:
    // the next connect settles every filter); called while a pass runs, it
    // leaves pending_ to that pass.
    void reconcile(bool together);
    // Marks what one filter needs (subscribing or unsubscribing) and adds it
    // to the requests; under subscriptionLock_.
    void settle(const std::string& key, platform::Dictionary& subscribe, std::vector<std::string>& unsubscribe);
    // The broker's answer to a SUBSCRIBE of `keys` sent on `connection`
    // (granted none: no SUBACK came).
    void subscribed(std::uint64_t connection, const std::vector<std::string>& keys,
                    const std::optional<platform::Array>& granted);
    // The answer to an UNSUBSCRIBE of `key` sent on `connection`.
    void unsubscribed(std::uint64_t connection, const std::string& key, const platform::ErrorPtr& error);
    bool connectionUp() const;
    // A connection ended by a failure: resets the back-off when it had
    // proved itself (see above).
    void connectionLost();
    // Whether a wanted filter matches `topic`.
    bool wanted(const std::string& topic) const;

    MQTTSessionManagerState state_ = MQTTSessionManagerStateStarting;
    platform::ErrorPtr lastErrorCode_;
    std::shared_ptr<ReconnectTimer> reconnectTimer_;
    bool reconnectFlag_ = false;
    std::shared_ptr<MQTTSession> session_;

    std::string host_;
    std::uint32_t port_ = 0;
    bool tls_ = false;
    std::int64_t keepalive_ = 0;
    bool clean_ = false;
    bool auth_ = false;
    bool will_ = false;
    std::optional<std::string> user_, pass_, willTopic_;
    std::optional<platform::Bytes> willMsg_;
    std::uint8_t willQos_ = 0;
    bool willRetainFlag_ = false;
    std::optional<std::string> clientId_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<MQTTSSLSecurityPolicy> securityPolicy_;
    std::optional<MQTTCertificates> certificates_;
    std::uint8_t protocolLevel_ = 0;
    std::shared_ptr<ForegroundReconnection> foregroundReconnection_;
    bool persistent_ = false;
    std::uint64_t maxWindowSize_ = 0, maxSize_ = 0, maxMessages_ = 0;
    std::optional<std::string> streamSSLLevel_;

    platform::Dictionary internalSubscriptions_;
    // The filters of internalSubscriptions_, for matching messages.
    std::unique_ptr<MQTTTopicTree> wantedTree_;
    std::map<std::string, platform::ErrorPtr> refusedSubscriptions_;
    // When the current connection was accepted (monotonic).
    platform::Clock::TimePoint connectedSince_{};
    // Guards filters_, which effectiveSubscriptions() reads; only the queue
    // changes it.
    mutable std::mutex subscriptionLock_;
    std::map<std::string, FilterState> filters_;
    // Filters an event touched, for the next pass to settle.
    std::vector<std::string> pending_;
    // Counts accepted connections: an answer to a request of an earlier one
    // is stale (the connect after it settled that filter).
    std::uint64_t connection_ = 0;
    bool reconciling_ = false;
    std::weak_ptr<MQTTSessionManagerDelegate> delegate_;
};

}  // namespace pellix
