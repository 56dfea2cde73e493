// MQTTSession: one client session of MQTT 3.1 (level 3), 3.1.1 (level 4) or
// 5.0 (level 5).
//
// The session owns a transport (MQTTTransport) that carries bytes to and from
// the broker, makes a packet decoder for each connection, keeps every QoS 1
// and 2 exchange as a flow in its store (MQTTPersistence), runs a 1 s
// retransmission timer and a keep-alive timer while connected, and reports to
// a weakly held delegate (MQTTSessionDelegate) and to handler blocks.
//
// Life: status created (0) -> connect() -> connecting (1) -> accepted CONNACK
// -> connected (2) -> close()/disconnect() -> disconnecting (3) -> closed (4).
// Any failure goes to error (5) and at once to closed (4). A closed session
// can be connected again; flows, handlers and the message-id counter survive
// unless cleanSessionFlag is set (then connect() deletes the client's flows
// and drops every exchange under way: each dropped handler (QoS 1/2
// publish, subscribe, unsubscribe) is called once, after connect() has
// returned, with -6 "No response", the error a close gives, and the
// blocking calls waiting on them answer false at once). On every accepted
// CONNACK the flows still in flight are sent again at once; at level 5 a
// CONNACK without session present first drops them (their handlers fail).
// So is every SUBSCRIBE and UNSUBSCRIBE still unanswered, in the order they
// were made, before them and before any handler runs: one made while
// connecting, or one that a connect() without a close (clean session off)
// left unanswered on the connection it replaced. Each goes out once per
// accepted connection, however often connect() was called.
//
// Subscribe and unsubscribe belong to a connection. Made while connected
// they go out at once; while connecting, once the CONNACK accepts; made while
// the session is created (never connected), closed or closing they are
// refused at once: id 0, the handler told -6 "No response" (what a close
// gives those still pending) once the call has returned, the blocking form
// false at once, and nothing is kept or sent later. A close fails those
// still unanswered with the same error; the session keeps no list of
// subscriptions (MQTTSessionManager subscribes its map on every connect).
// A malformed packet from the broker ends the connection with the
// protocol-error event, and so does (at level 5) a packet larger than the
// Maximum Packet Size the session announced (maximumPacketSize; unset, the
// largest packet the client takes), after a DISCONNECT with reason
// 0x95 (MQTTSessionErrorPacketTooLarge); a broker that goes silent (no
// CONNACK within connectTimeout, no PINGRESP and no byte at all within a
// keep-alive interval) with the connection-error event; bytes of a long
// packet still arriving keep the connection.
//
// Failures never throw (unless MQTTStrict is on, where argument checks raise
// platform::Exception): they reach the caller as errors of domain "MQTT"
// (MQTTSessionError codes) through the handlers and the delegate.
//
// Threads: the session is not thread-safe. Call it on its queue() (the main
// queue unless set), where the decoder, the transport and both timers also
// call back; nextMsgId() alone takes a lock and may be called anywhere. The
// blocking calls (MQTTSessionSynchron.cpp) may be made on any thread: they
// start their operation on the session's queue and wait on the calling
// thread's run loop (a call made on the session's serial queue, or in a
// handler on the main thread, is refused: see there).
//
// Ownership: create with MQTTSession::create() (or a legacy initWithClientId
// form); the session is shared. Handlers and delegate methods may close,
// reconnect or drop the session from inside their call: the session keeps
// itself alive until the call returns and walks copies of its handler maps.
//
// Handler timing: a handler (subscribe, unsubscribe, publish, disconnect,
// connect) is never called inside the call that started its request, nor
// inside another handler of the session. An outcome known inside a call (a
// refusal, a QoS 0 publish, the failures a close or a clean connect gives
// the requests under way, the disconnect handler) is delivered later, each
// in a block of its own on queue(), in the order the session met them, and
// once even if the session is released meanwhile; so a handler that
// subscribes again on every failure, or closes or connects the session,
// never recurses. The broker's answers (SUBACK, UNSUBACK, PUBACK, PUBCOMP,
// CONNACK) reach their handlers from the callback that read them. A
// blocking call, whose wait would turn the loop that runs handlers, is
// refused inside a handler on the main thread as it is on the session's
// serial queue (see the blocking API), so no handler runs inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MQTTClient/MQTTDecoder.h"
#include "MQTTClient/MQTTMessage.h"
#include "MQTTClient/MQTTPersistence.h"
#include "MQTTClient/MQTTSessionDelegate.h"
#include "MQTTClient/MQTTTransport.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/Value.h"

namespace pellix {

namespace platform {
class DispatchQueue;
}

class GCDTimer;
// Pinning policy of the pinned-TLS transport; held for the legacy connect.
class MQTTSSLSecurityPolicy;

class MQTTSession : public MQTTDecoderDelegate,
                    public MQTTTransportDelegate,
                    public std::enable_shared_from_this<MQTTSession> {
public:
    using ConnectHandler = std::function<void(platform::ErrorPtr error)>;
    using DisconnectHandler = std::function<void(platform::ErrorPtr error)>;
    // gQoss is unset when the request failed (closed before its SUBACK).
    using SubscribeHandler = std::function<void(platform::ErrorPtr error, const std::optional<platform::Array>& gQoss)>;
    using UnsubscribeHandler = std::function<void(platform::ErrorPtr error)>;
    using PublishHandler = std::function<void(platform::ErrorPtr error)>;
    using ConnectionHandler = std::function<void(MQTTSessionEvent event)>;
    using MessageHandler = std::function<void(const platform::Bytes& data, const std::string& topic)>;

    // The system's name of the negotiated TLS level (the default streamSSLLevel).
    static constexpr const char* kStreamSocketSecurityLevelNegotiatedSSL = "kCFStreamSocketSecurityLevelNegotiatedSSL";

    // `init`: every default of the session (status created, keep-alive 60,
    // duplicate time-out 20 s, clean session on, level 4, the main queue, a
    // generated client id, a memory-only flow store).
    static std::shared_ptr<MQTTSession> create();
    ~MQTTSession() override;
    MQTTSession(const MQTTSession&) = delete;
    MQTTSession& operator=(const MQTTSession&) = delete;

    // ---- Configuration (set before connect) ------------------------------
    std::shared_ptr<MQTTSessionDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<MQTTSessionDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<MQTTPersistence> persistence() const { return persistence_; }
    void setPersistence(std::shared_ptr<MQTTPersistence> persistence) { persistence_ = std::move(persistence); }
    ConnectHandler connectHandler() const { return connectHandler_; }
    void setConnectHandler(ConnectHandler handler) { connectHandler_ = marked(std::move(handler)); }
    // The two blocks may be read and set from any thread.
    ConnectionHandler connectionHandler() const;
    void setConnectionHandler(ConnectionHandler handler);
    MessageHandler messageHandler() const;
    void setMessageHandler(MessageHandler handler);

    MQTTSessionStatus status() const { return status_.load(); }
    bool sessionPresent() const { return sessionPresent_; }
    // Level 5: the client id the broker assigned in the last accepted CONNACK
    // (sent when the session connected with an empty client id).
    const std::optional<std::string>& assignedClientIdentifier() const { return assignedClientIdentifier_; }
    const std::optional<std::string>& streamSSLLevel() const { return streamSSLLevel_; }
    // Stores the level and passes it on to the transport.
    void setStreamSSLLevel(std::optional<std::string> level);
    // The transport's host and port (none / 0 without a transport).
    std::optional<std::string> host() const;
    std::uint32_t port() const;
    const std::string& clientId() const { return clientId_; }
    // nullopt stores a generated id: "MQTTClient" and the microseconds within
    // the current second.
    void setClientId(std::optional<std::string> clientId);
    const std::optional<std::string>& userName() const { return userName_; }
    void setUserName(std::optional<std::string> userName) { userName_ = std::move(userName); }
    const std::optional<std::string>& password() const { return password_; }
    void setPassword(std::optional<std::string> password) { password_ = std::move(password); }
    std::uint16_t keepAliveInterval() const { return keepAliveInterval_; }
    void setKeepAliveInterval(std::uint16_t seconds) { keepAliveInterval_ = seconds; }
    double dupTimeout() const { return dupTimeout_; }
    void setDupTimeout(double seconds) { dupTimeout_ = seconds; }
    // Seconds from connect() to the CONNACK before the attempt fails with
    // the connection-error event (MQTTSessionErrorNoConnackInTime); 0 waits
    // for ever. A half-open TCP connection must not leave the session
    // "connecting" with nobody to reconnect it.
    double connectTimeout() const { return connectTimeout_; }
    void setConnectTimeout(double seconds) { connectTimeout_ = seconds; }
    bool cleanSessionFlag() const { return cleanSessionFlag_; }
    void setCleanSessionFlag(bool clean) { cleanSessionFlag_ = clean; }
    bool willFlag() const { return willFlag_; }
    void setWillFlag(bool will) { willFlag_ = will; }
    const std::optional<std::string>& willTopic() const { return willTopic_; }
    void setWillTopic(std::optional<std::string> topic) { willTopic_ = std::move(topic); }
    const std::optional<platform::Bytes>& willMsg() const { return willMsg_; }
    void setWillMsg(std::optional<platform::Bytes> msg) { willMsg_ = std::move(msg); }
    std::uint8_t willQoS() const { return willQoS_; }
    void setWillQoS(std::uint8_t qos) { willQoS_ = qos; }
    bool willRetainFlag() const { return willRetainFlag_; }
    void setWillRetainFlag(bool retain) { willRetainFlag_ = retain; }
    std::uint8_t protocolLevel() const { return protocolLevel_; }
    void setProtocolLevel(std::uint8_t level) { protocolLevel_ = level; }
    // Level-5 CONNECT properties, passed unchanged to the CONNECT builder.
    std::optional<std::uint32_t> sessionExpiryInterval;
    std::optional<std::string> authMethod;
    std::optional<platform::Bytes> authData;
    std::optional<std::uint32_t> requestProblemInformation;
    std::optional<std::uint32_t> willDelayInterval;
    std::optional<std::uint32_t> requestResponseInformation;
    std::optional<std::uint32_t> receiveMaximum;
    std::optional<std::uint32_t> topicAliasMaximum;
    std::optional<platform::Dictionary> userProperty;
    // Also the largest packet taken from the broker (see above). Above
    // 2,097,156 bytes (MQTTFrameDecoder::kMaxPacketSize, the largest packet
    // this client reads) the CONNECT announces 2,097,156 instead, so the
    // broker is never promised a packet the client would refuse; the value
    // itself is left as set. Unset or 0 (no size a broker can keep to), a
    // level-5 CONNECT announces 2,097,156.
    std::optional<std::uint32_t> maximumPacketSize;
    std::shared_ptr<platform::DispatchQueue> queue() const { return queue_; }
    void setQueue(std::shared_ptr<platform::DispatchQueue> queue) { queue_ = std::move(queue); }
    // When set, sent instead of a CONNECT built from the properties.
    MQTTMessagePtr connectMessage() const { return connectMessage_; }
    void setConnectMessage(MQTTMessagePtr message) { connectMessage_ = std::move(message); }
    std::shared_ptr<MQTTTransport> transport() const { return transport_; }
    void setTransport(std::shared_ptr<MQTTTransport> transport) { transport_ = std::move(transport); }
    const std::optional<MQTTCertificates>& certificates() const { return certificates_; }
    // Stores them and hands them to the transport when it takes certificates.
    void setCertificates(std::optional<MQTTCertificates> certificates);
    bool voip() const { return voip_; }
    void setVoip(bool voip) { voip_ = voip; }
    std::shared_ptr<MQTTSSLSecurityPolicy> securityPolicy() const { return securityPolicy_; }
    void setSecurityPolicy(std::shared_ptr<MQTTSSLSecurityPolicy> policy) { securityPolicy_ = std::move(policy); }

    // ---- Connect (MQTTSession.cpp) ------------------------------------------
    // Starts a connection through the transport (which must be set); the
    // outcome arrives through the delegate, connectionHandler and connectHandler.
    void connect();
    void connectWithConnectHandler(ConnectHandler handler);
    // Writes one packet (the single exit for everything the session sends);
    // false when the message is null, unencodable or the transport refused it.
    bool encode(const MQTTMessagePtr& message);
    // Reports the flow counts to the delegate.
    void tell();

    // ---- Publishing (MQTTSessionPublish.cpp) ---------------------------------
    // Message id of a QoS 1/2 message; 0 for QoS 0 and for a refused message
    // (the handler then gets -6 "Dropping outgoing Message" when no id is
    // free or the store refused it, MQTTSessionErrorMessageTooLarge when the
    // packet cannot be encoded or exceeds the broker's level-5 Maximum Packet
    // Size; nothing is stored then). QoS 0: the
    // handler is called once this has returned (-5 "Encoder not ready" when
    // the transport did not take the packet); so are refusals. QoS 1/2: the handler is called when
    // the flow completes (no error), or with the reason of a level-5
    // acknowledgement that reports failure (code = reason, 0x80 and up).
    // A QoS 1/2 message goes out at once while the store's maxWindowSize + 1
    // messages (at most the broker's level-5 Receive Maximum) are not yet in
    // flight and none is queued; else it is queued
    // and sent, in the store's order, as acknowledgements free the window
    // (and by the once-a-second check, also after a reconnect).
    std::uint16_t publishData(const platform::Bytes& data, const std::string& topic, bool retain, std::uint8_t qos,
                              PublishHandler publishHandler = nullptr);
    // Next free message id: never 0, never one still awaited by an exchange
    // of the session: an outgoing flow, or a SUBSCRIBE or UNSUBSCRIBE whose
    // acknowledgement has not come (until it comes, the session closes or
    // connects with clean session). 0 when all 65,535 ids are taken. Any
    // thread.
    std::uint16_t nextMsgId();
    // Runs the 1 s timer's work: sends queued flows and repeats overdue ones.
    void checkDup();
    // Takes over the unfinished outgoing flows of `from` (a closed session
    // that is being replaced) with their message ids and publish handlers,
    // under this session's client id and into its store: they go out, in
    // their order, when this session connects. A flow that cannot be taken
    // (this store refuses it, or its message id is held here by another
    // message) fails its handler with MQTTSessionErrorDroppingOutgoingMessage
    // and is logged. Flows already visible here under the same triple (one
    // store, or stores over one file) only move their handlers. Answers the
    // number of flows now held for this session.
    std::size_t adoptOutgoingFlows(MQTTSession& from);

    // ---- Subscriptions, keep-alive, closing (MQTTSessionSubscribe.cpp) ------
    // Each handler is called exactly once (unless the session is released
    // first): with the acknowledgement, or with an error. Subscribe and
    // unsubscribe answer 0 and tell the handler, once the call has returned,
    // MQTTSessionErrorInvalidTopicFilter when a filter breaks MQTT's rules
    // (topicFilterError) or none is given: the request is refused whole and
    // nothing is sent, in every state of the session (strict mode raises
    // instead, see checkTopicFilters); -6 "No response" when the session is
    // neither connected nor connecting (see above); and
    // MQTTSessionErrorNoFreeMessageId when every id is taken. A SUBACK with a
    // failure code (0x80 and up) for any filter gives the handler
    // MQTTSessionErrorSubscriptionRefused along with the codes.
    std::uint16_t subscribeToTopic(const std::optional<std::string>& topic, std::uint8_t qos,
                                   SubscribeHandler subscribeHandler = nullptr);
    std::uint16_t subscribeToTopics(const platform::Dictionary& topics, SubscribeHandler subscribeHandler = nullptr);
    std::uint16_t unsubscribeTopic(const std::optional<std::string>& topic,
                                   UnsubscribeHandler unsubscribeHandler = nullptr);
    std::uint16_t unsubscribeTopics(const std::vector<std::string>& topics,
                                    UnsubscribeHandler unsubscribeHandler = nullptr);
    // Strict mode: raises platform::Exception (named after the rule) for an
    // empty list or a filter topicFilterProblem() refuses; otherwise nothing.
    void checkTopicFilters(const std::vector<std::string>& topics);
    // Which of MQTT's rules for a topic filter `filter` breaks; nullopt when
    // it keeps them all: not empty, at most 65,535 bytes, UTF-8 without
    // U+0000, '+' alone in its level, '#' alone in the last level, and a
    // "$share/" filter with a share name free of wildcards and a filter after
    // it. Any thread.
    static std::optional<std::string> topicFilterProblem(std::string_view filter);
    // The same as an error (MQTTSessionErrorInvalidTopicFilter, naming the
    // filter and the rule), null for a valid filter. Any thread.
    static platform::ErrorPtr topicFilterError(const std::string& filter);
    // Sends PINGREQ (the keep-alive timer's work); when the previous one is
    // still unanswered and nothing at all came from the broker since it,
    // ends the connection instead with the connection-error event
    // (MQTTSessionErrorNoPingResponse).
    void keepAlive();
    // Sends DISCONNECT (status disconnecting) and closes at once.
    void disconnect();
    void disconnectWithReturnCode(std::uint64_t returnCode, std::optional<std::uint32_t> sessionExpiryInterval,
                                  const std::optional<std::string>& reasonString,
                                  const std::optional<platform::Dictionary>& userProperty);
    // DISCONNECT when connected, then the internal close; the handler is
    // always called, without error, once the close has returned.
    void close();
    void closeWithDisconnectHandler(DisconnectHandler handler);
    void closeWithReturnCode(std::uint64_t returnCode, std::optional<std::uint32_t> sessionExpiryInterval,
                             const std::optional<std::string>& reasonString,
                             const std::optional<platform::Dictionary>& userProperty,
                             DisconnectHandler disconnectHandler);
    // Tears the connection down: timers, transport, decoder, flow deadlines,
    // status closed, event 2, pending subscribe/unsubscribe handlers fail
    // with -6 "No response" once it has returned (publish handlers are
    // kept), and every blocking
    // call under way answers false, a connect too.
    void closeInternal();
    // The error of an exchange that a close or a clean connect ends before
    // its answer: -6 "No response".
    static platform::ErrorPtr noResponseError();

    // ---- Legacy API (MQTTSessionLegacy.cpp) ----------------------------------
    static std::shared_ptr<MQTTSession> initWithClientId(const std::optional<std::string>& clientId);
    static std::shared_ptr<MQTTSession> initWithClientId(const std::optional<std::string>& clientId,
                                                         std::shared_ptr<platform::DispatchQueue> queue);
    static std::shared_ptr<MQTTSession> initWithClientId(const std::optional<std::string>& clientId,
                                                         const std::optional<std::string>& userName,
                                                         const std::optional<std::string>& password);
    static std::shared_ptr<MQTTSession> initWithClientId(const std::optional<std::string>& clientId,
                                                         const std::optional<std::string>& userName,
                                                         const std::optional<std::string>& password,
                                                         std::shared_ptr<platform::DispatchQueue> queue);
    static std::shared_ptr<MQTTSession> initWithClientId(const std::optional<std::string>& clientId,
                                                         const std::optional<std::string>& userName,
                                                         const std::optional<std::string>& password,
                                                         std::uint16_t keepAlive, bool cleanSession);
    static std::shared_ptr<MQTTSession> initWithClientId(const std::optional<std::string>& clientId,
                                                         const std::optional<std::string>& userName,
                                                         const std::optional<std::string>& password,
                                                         std::uint16_t keepAlive, bool cleanSession,
                                                         std::shared_ptr<platform::DispatchQueue> queue);
    // The will forms without a `will` argument always set the will flag.
    static std::shared_ptr<MQTTSession> initWithClientId(
        const std::optional<std::string>& clientId, const std::optional<std::string>& userName,
        const std::optional<std::string>& password, std::uint16_t keepAlive, bool cleanSession,
        const std::optional<std::string>& willTopic, const std::optional<platform::Bytes>& willMsg,
        std::uint8_t willQoS, bool willRetainFlag);
    static std::shared_ptr<MQTTSession> initWithClientId(
        const std::optional<std::string>& clientId, const std::optional<std::string>& userName,
        const std::optional<std::string>& password, std::uint16_t keepAlive, bool cleanSession,
        const std::optional<std::string>& willTopic, const std::optional<platform::Bytes>& willMsg,
        std::uint8_t willQoS, bool willRetainFlag, std::shared_ptr<platform::DispatchQueue> queue);
    // Keeps the ready-made CONNECT; clean session on, level 4.
    static std::shared_ptr<MQTTSession> initWithClientId(const std::optional<std::string>& clientId,
                                                         std::uint16_t keepAlive, MQTTMessagePtr connectMessage,
                                                         std::shared_ptr<platform::DispatchQueue> queue);
    static std::shared_ptr<MQTTSession> initWithClientId(
        const std::optional<std::string>& clientId, const std::optional<std::string>& userName,
        const std::optional<std::string>& password, std::uint16_t keepAlive, bool cleanSession, bool will,
        const std::optional<std::string>& willTopic, const std::optional<platform::Bytes>& willMsg,
        std::uint8_t willQoS, bool willRetainFlag, std::uint8_t protocolLevel,
        std::shared_ptr<platform::DispatchQueue> queue);
    static std::shared_ptr<MQTTSession> initWithClientId(
        const std::optional<std::string>& clientId, const std::optional<std::string>& userName,
        const std::optional<std::string>& password, std::uint16_t keepAlive, bool cleanSession, bool will,
        const std::optional<std::string>& willTopic, const std::optional<platform::Bytes>& willMsg,
        std::uint8_t willQoS, bool willRetainFlag, std::uint8_t protocolLevel,
        std::shared_ptr<platform::DispatchQueue> queue, std::shared_ptr<MQTTSSLSecurityPolicy> securityPolicy);
    static std::shared_ptr<MQTTSession> initWithClientId(
        const std::optional<std::string>& clientId, const std::optional<std::string>& userName,
        const std::optional<std::string>& password, std::uint16_t keepAlive, bool cleanSession, bool will,
        const std::optional<std::string>& willTopic, const std::optional<platform::Bytes>& willMsg,
        std::uint8_t willQoS, bool willRetainFlag, std::uint8_t protocolLevel,
        std::shared_ptr<platform::DispatchQueue> queue, std::shared_ptr<MQTTSSLSecurityPolicy> securityPolicy,
        std::optional<MQTTCertificates> certificates);

    // Builds a new socket transport (host, port, tls = usingSSL, the
    // session's certificates, voip, queue and SSL level), makes it the
    // session's transport and connects.
    void connectToHost(const std::string& host, std::uint32_t port, bool usingSSL, ConnectHandler connectHandler);
    void connectToHost(const std::string& host, std::uint32_t port, bool usingSSL);
    void connectToHost(const std::string& host, std::uint32_t port);
    void connectToHost(const std::string& host, std::uint32_t port, ConnectionHandler connectionHandler,
                       MessageHandler messageHandler);
    void connectToHost(const std::string& host, std::uint32_t port, bool usingSSL, ConnectionHandler connectionHandler,
                       MessageHandler messageHandler);

    void publishData(const platform::Bytes& data, const std::string& topic);  // QoS 1
    void publishDataAtLeastOnce(const platform::Bytes& data, const std::string& topic, bool retain = false);
    void publishDataAtMostOnce(const platform::Bytes& data, const std::string& topic, bool retain = false);
    void publishDataExactlyOnce(const platform::Bytes& data, const std::string& topic, bool retain = false);
    // Compact JSON of the payload at QoS 1; nothing when it has no JSON form.
    void publishJson(const platform::Value& payload, const std::string& topic);
    void subscribeTopic(const std::string& topic);  // QoS 1

    // ---- Blocking API (MQTTSessionSynchron.cpp) ------------------------------
    // Time-outs in seconds of real time; 0 waits without limit. Each starts
    // its operation on the session's queue, then runs the calling thread's
    // run loop until the acknowledgement or the time-out; the session wakes
    // that loop when the answer comes. Each call waits for its own packet
    // id and answers true exactly when its own exchange completed, however
    // many others wait beside it: nested (made in a delegate method that
    // runs inside another call's wait) or on other threads. A close (close() on the
    // session's queue, closeAndWait() from any thread) or an error while
    // they wait answers them all false at once, a connect too, whatever its
    // time-out. A connect() with cleanSessionFlag set drops the exchanges
    // under way, and their calls answer false at once; without it a QoS 1/2
    // publish, a subscribe and an unsubscribe are sent again after the new
    // CONNACK and their calls wait on for the answer. A subscribe or
    // unsubscribe on a session neither connected nor connecting answers
    // false at once.
    // On a serial queue of the host's no turn can run the session's queue
    // while the calling block holds it, so the answer would wait behind the
    // call until it timed out (or for ever): a call made on that queue (in a
    // handler, or a block the host queued there) is refused at once instead:
    // it starts nothing, logs an error line saying why and answers false. On
    // the main queue (the default) the wait turns the main loop, which runs
    // whatever that queue holds: inside a handler the call would run the
    // queued handlers of every session inside that one. So a call made in a
    // handler (connect, disconnect, subscribe, unsubscribe, publish,
    // connection or message handler, of any session) on the main thread is
    // refused the same way. Made elsewhere on the main thread (a block the
    // host queued there, a delegate method) it waits turning the loop, and
    // what the loop runs meanwhile runs inside it. Make the call from
    // another thread, or use its asynchronous form with a handler.
    bool connectAndWaitTimeout(double timeout);
    bool connectAndWaitToHost(const std::string& host, std::uint32_t port, bool usingSSL, double timeout = 0);
    bool subscribeAndWaitToTopic(const std::string& topic, std::uint8_t qos, double timeout = 0);
    bool subscribeAndWaitToTopics(const platform::Dictionary& topics, double timeout = 0);
    bool unsubscribeAndWaitTopic(const std::string& topic, double timeout = 0);
    bool unsubscribeAndWaitTopics(const std::vector<std::string>& topics, double timeout = 0);
    // QoS 0: true at once. QoS 1/2: true when the flow completed.
    bool publishAndWaitData(const platform::Bytes& data, const std::string& topic, bool retain, std::uint8_t qos,
                            double timeout = 0);
    // Without a time-out it returns once the session is closed.
    void closeAndWait(double timeout = 0);

    // ---- Transport and decoder callbacks ------------------------------------
    void mqttTransport(MQTTTransport& transport, const platform::Bytes& message) override;
    void mqttTransportDidOpen(MQTTTransport& transport) override;
    void mqttTransport(MQTTTransport& transport, platform::ErrorPtr error) override;
    void mqttTransportDidClose(MQTTTransport& transport) override;
    void decoder(MQTTDecoder& decoder, std::span<const std::uint8_t> message) override;
    void decoder(MQTTDecoder& decoder, MQTTDecoderEvent event, platform::ErrorPtr error) override;
    void decoderSkipped(MQTTDecoder& decoder, std::span<const std::uint8_t> head, std::size_t size) override;

    // An error of domain "MQTT" with its description.
    static platform::ErrorPtr makeError(std::int64_t code, const std::string& description);

private:
    MQTTSession();

    // A blocking call under way (MQTTSessionSynchron.cpp).
    struct SynchronWait;
    enum class SynchronKind { Connect, Subscribe, Unsubscribe, Publish };

    // Error path.
    void error(MQTTSessionEvent event, platform::ErrorPtr error);
    void connectionError(platform::ErrorPtr error);
    void protocolError(platform::ErrorPtr error);
    void callConnectHandler(platform::ErrorPtr error);
    void reportEvent(MQTTSessionEvent event);
    void clearWaitFlags(bool all);
    // Invalidates the resend and keep-alive timers of the current connection.
    void stopTimers();

    // Receiving.
    void handleConnecting(const MQTTMessagePtr& message);
    void handleConnack(const MQTTMessagePtr& message);
    // skippedSize: the start of a PUBLISH too large to read, and the whole
    // packet's size; checked as any other, then reported instead of delivered.
    void handlePublish(const MQTTMessagePtr& message, std::size_t skippedSize = 0);
    void skipped(const std::string& topic, std::uint8_t qos, std::uint16_t mid, bool retained, std::size_t size);
    void handlePuback(const MQTTMessagePtr& message);
    void handlePubrec(const MQTTMessagePtr& message);
    void handlePubrel(const MQTTMessagePtr& message);
    void handlePubcomp(const MQTTMessagePtr& message);
    void handleSuback(const MQTTMessagePtr& message);
    void handleUnsuback(const MQTTMessagePtr& message);
    void deliver(const platform::Bytes& payload, const std::string& topic, std::uint8_t qos, bool retained,
                 std::uint32_t mid, bool& processed);
    // A level-5 acknowledgement carrying a failure reason ends the flow.
    void failFlow(const MQTTFlowPtr& flow, std::uint16_t mid, unsigned reason);
    void completeFlow(const MQTTFlowPtr& flow, std::uint16_t mid);
    // Hands the outcome to the publish handler; the freed place in the window
    // goes to the next queued message.
    void endFlow(std::uint16_t mid, const platform::ErrorPtr& error);

    // Sending. checkTxFlows is the once-a-second pass (queued sends and
    // resends); sendQueuedFlows only sends queued flows the window now admits.
    void checkTxFlows();
    // resendAll: every PUBLISH and PUBREL in flight goes out again at once,
    // whatever its deadline (the first pass on an accepted CONNACK).
    void sendTxFlows(bool queuedOnly, bool resendAll = false);
    void sendQueuedFlows();
    // Asks the run loop to look for input before its next wait while an
    // acknowledgement is due.
    void lookForAcknowledgements();
    // How many outgoing flows may be in flight: the store's window, capped
    // at the broker's Receive Maximum.
    std::uint64_t windowLimit() const;
    // Whether the packet fits the protocol and the broker's Maximum Packet
    // Size; sets `error` when it does not.
    bool fitsBroker(const MQTTMessagePtr& message, platform::ErrorPtr& error) const;
    // The same for a packet of this remaining length (nullopt: unencodable).
    bool fitsBroker(std::optional<std::size_t> remainingLength, platform::ErrorPtr& error) const;
    // Level 5, no session on the broker: in-flight flows are dropped.
    void discardSessionState();
    // The Maximum Packet Size the CONNECT of this session announces (level 5
    // and built from the properties): maximumPacketSize, or the largest
    // packet the client takes when that is unset, 0 or larger; 0 when it
    // announces none.
    std::size_t announcedMaximumPacketSize() const;
    // A malformed packet from the broker closes the connection.
    void malformed(const std::string& what);
    MQTTMessagePtr publishFromFlow(const MQTTFlowPtr& flow, bool dup) const;
    void runOnQueue(const std::function<void()>& block);
    // Calls a handler later, in a block of its own on the session's queue:
    // never inside the call that started its request, nor inside another
    // handler, so a handler may subscribe, close or connect again (say, to
    // retry a refusal) without the stack growing. The block holds the handler
    // and its arguments, not the session: it runs once, also when the
    // session is gone by then.
    void deliverLater(std::function<void()> call) const;
    // A SUBSCRIBE or UNSUBSCRIBE awaiting its acknowledgement: its packet
    // (sent again by the next accepted CONNACK while unanswered), its handler
    // or none, and when it was made among the others; sentOn is the attempt
    // (connect() count) whose connection it last went out on, 0 for none.
    template <typename Handler>
    struct Request {
        MQTTMessagePtr packet;
        Handler handler;
        std::uint64_t order = 0;
        std::uint64_t sentOn = 0;
    };
    // Ends the SUBSCRIBE or UNSUBSCRIBE awaited under `mid` (in one of the
    // request maps) and frees its id; hands back its handler (or none).
    template <typename Handler>
    Handler takeRequest(std::map<std::uint16_t, Request<Handler>>& requests, std::uint16_t mid) {
        std::lock_guard lock(msgIdMutex_);
        auto it = requests.find(mid);
        if (it == requests.end()) {
            return nullptr;
        }
        auto handler = std::move(it->second.handler);
        requests.erase(it);
        return handler;
    }
    // Records a request under a fresh id and sends it when connected; refuses
    // it (0, handler called) when the session is neither connected nor
    // connecting. `build` makes the packet for an id.
    // True when the request carries no filter or one topicFilterError()
    // refuses: then the handler (taken) is told so later, and nothing is sent.
    template <typename Handler>
    bool refusedFilters(const std::vector<std::string>& filters, const char* what, Handler& handler) const;
    template <typename Handler>
    std::uint16_t startRequest(std::map<std::uint16_t, Request<Handler>>& requests, const char* what,
                               const std::function<MQTTMessagePtr(std::uint16_t)>& build, Handler handler);
    // Sends every request still unanswered that has not gone out on this
    // connection yet, in the order they were made (an accepted CONNACK's
    // work): one made from a callback of the CONNACK itself went out already.
    void sendRequests();
    // connect() with clean session: every exchange under way is dropped;
    // hands back their handlers, each to be called once with noResponseError.
    struct DroppedHandlers {
        std::vector<PublishHandler> publish;
        std::vector<SubscribeHandler> subscribe;
        std::vector<UnsubscribeHandler> unsubscribe;
    };
    DroppedHandlers dropExchanges();
    void failDropped(DroppedHandlers& dropped);
    // Ends the waits of this kind for this id (none: all of them) with `ok`
    // as their answer; any thread.
    void endSynchronWaits(SynchronKind kind, std::optional<std::uint16_t> mid, bool ok);
    // True, with a log line saying why, when the calling thread holds the
    // session's own serial queue, behind which the answer would wait, or
    // runs a handler of a session on the main thread, whose loop the wait
    // would turn (see the blocking API).
    bool refusedOnOwnQueue(const char* call) const;
    // Marks the calling thread, while it lives, as running a handler of a
    // session (MQTTSessionSynchron.cpp).
    class HandlerScope {
    public:
        HandlerScope();
        ~HandlerScope();
        HandlerScope(const HandlerScope&) = delete;
        HandlerScope& operator=(const HandlerScope&) = delete;
    };
    // The handler as stored: it runs inside a HandlerScope, wherever the
    // session calls it from. Null stays null.
    template <typename... Args>
    static std::function<void(Args...)> marked(std::function<void(Args...)> handler) {
        if (!handler) {
            return handler;
        }
        return [handler = std::move(handler)](Args... args) {
            const HandlerScope scope;
            handler(std::forward<Args>(args)...);
        };
    }
    // Starts `start` on the session's queue and waits for its answer; false
    // at once when refusedOnOwnQueue.
    bool waitFor(SynchronKind kind, const char* call, const std::function<std::uint16_t()>& start, double timeout,
                 const char* waiting, const char* end);

    std::weak_ptr<MQTTSessionDelegate> delegate_;
    std::shared_ptr<MQTTPersistence> persistence_;
    ConnectHandler connectHandler_;
    mutable std::mutex blocksMutex_;  // guards the two atomic blocks below
    ConnectionHandler connectionHandler_;
    MessageHandler messageHandler_;
    std::atomic<MQTTSessionStatus> status_{MQTTSessionStatusCreated};
    bool sessionPresent_ = false;
    std::optional<std::string> streamSSLLevel_;
    std::string clientId_;
    std::optional<std::string> userName_;
    std::optional<std::string> password_;
    std::uint16_t keepAliveInterval_ = 60;
    double dupTimeout_ = 20.0;
    bool cleanSessionFlag_ = true;
    double connectTimeout_ = 30.0;
    std::optional<std::string> assignedClientIdentifier_;
    bool willFlag_ = false;
    std::optional<std::string> willTopic_;
    std::optional<platform::Bytes> willMsg_;
    std::uint8_t willQoS_ = 0;
    bool willRetainFlag_ = false;
    std::uint8_t protocolLevel_ = 4;
    std::shared_ptr<platform::DispatchQueue> queue_;
    MQTTMessagePtr connectMessage_;
    std::shared_ptr<MQTTTransport> transport_;
    std::optional<MQTTCertificates> certificates_;
    bool voip_ = false;
    std::shared_ptr<MQTTSSLSecurityPolicy> securityPolicy_;

    std::shared_ptr<GCDTimer> keepAliveTimer_;
    std::shared_ptr<GCDTimer> checkDupTimer_;
    std::shared_ptr<GCDTimer> connackTimer_;
    // A PINGREQ went out, at pingSentAt_ (monotonic: a change of the
    // system's time must not put off noticing a dead connection), and its
    // PINGRESP has not come yet.
    bool pingOutstanding_ = false;
    platform::Clock::TimePoint pingSentAt_{};
    // Bytes from the broker came since that PINGREQ: while a long packet
    // arrives the broker cannot answer, yet is plainly alive (set on the
    // transport's thread).
    std::atomic<bool> heardSincePing_{false};
    // What the broker's level-5 CONNACK allows on this connection.
    std::optional<std::uint64_t> serverReceiveMaximum_;
    std::optional<std::uint64_t> serverMaximumPacketSize_;
    // Incoming topic aliases of this connection (alias -> topic).
    std::map<std::uint16_t, std::string> topicAliases_;
    // Outgoing QoS 2 flows whose PUBREL was sent again on this connection: a
    // PUBCOMP "packet identifier not found" then means already delivered.
    std::set<std::uint16_t> resentPubrels_;
    std::optional<std::int32_t> serverKeepAlive_;
    std::uint16_t effectiveKeepAlive_ = 0;
    std::shared_ptr<MQTTDecoder> decoder_;
    DisconnectHandler disconnectHandler_;
    // Every SUBSCRIBE and UNSUBSCRIBE awaiting its acknowledgement, by
    // packet id, with its packet and handler: what keeps the id from being
    // handed out again, and what a reconnect sends again. Changed on the
    // queue under msgIdMutex_, which nextMsgId holds while it reads them from
    // any thread.
    std::map<std::uint16_t, Request<SubscribeHandler>> subscribeRequests_;
    std::map<std::uint16_t, Request<UnsubscribeHandler>> unsubscribeRequests_;
    // Counts the requests made, to send them again in their order.
    std::uint64_t requestOrder_ = 0;
    // One per message waiting for its acknowledgement, up to the whole
    // queue: hashed, as nothing walks them in order.
    std::unordered_map<std::uint16_t, PublishHandler> publishHandlers_;
    // Guards txMsgId_ and the membership of the two request maps above.
    std::mutex msgIdMutex_;
    std::uint16_t txMsgId_ = 1;
    // One received packet is handled at a time (re-entrant: handlers call back in).
    std::recursive_mutex receiveMutex_;
    // Bumped by connect(): steps that follow a delegate call skip what a
    // reconnect made from inside that call has taken over.
    std::uint64_t attempt_ = 0;
    // Set whenever an outgoing flow may be queued; cleared by a pass that
    // found none, so acknowledgements only look at the store when it pays.
    bool mayHaveQueued_ = true;

    // The blocking calls under way, each waiting for its own answer (one
    // kind and packet id), on whichever thread made it: a call nested in a
    // handler that runs inside another's wait, or two threads at once, never
    // take each other's answer. Each belongs to the waiting call's frame; the
    // session ends it (and wakes its thread's run loop) under the lock.
    std::mutex synchronMutex_;
    std::vector<SynchronWait*> synchronWaits_;
    std::atomic<bool> synchronDisconnect_{false};
};

}  // namespace pellix
