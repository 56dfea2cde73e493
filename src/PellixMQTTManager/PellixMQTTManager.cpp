/*
 * Implements the shared MQTT connection. Every static facade function reaches the one instance
 * through sharedInstance(), and that instance is also the session's delegate and an observer of
 * the application's activity notifications. conenctWithTopics() first tears down any earlier
 * session with clearCurrentSession(), then builds a new session and connects it. connected()
 * subscribes the kept topics, and connectionClosed() arms the single reconnect timer when
 * isNeedMqttSessionReconnect_ is set. That flag is the shared switch: connect paths set it, while
 * disconnect() and clearCurrentSession() clear it, so only closes nobody asked for are retried.
 */
#include "PellixMQTTManager/PellixMQTTManager.h"

#include "MQTTClient/MQTTCFSocketTransport.h"
#include "PellixDataManager/PellixNetServer/PellixBaseResponse/PellixAuthRecords.h"
#include "PellixEnvironmenConfig/PellixGlobleConfig.h"
#include "PellixMQTTManager/PellixDoorCallModel.h"
#include "PellixMQTTManager/PellixEachFamilyAccessCallModel.h"
#include "PellixMQTTManager/PellixMqttMessageHandle.h"
#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Timer.h"

namespace pellix {

// The function-local static is initialised once and thread-safely, so every facade call and every
// session callback sees the same shared_ptr.
const std::shared_ptr<PellixMQTTManager>& PellixMQTTManager::sharedInstance() {
    // Never destroyed: no exit-time teardown races the main loop.
    static const auto* instance = new std::shared_ptr<PellixMQTTManager>(new PellixMQTTManager());
    return *instance;
}

// Registering in the constructor means activity notifications reach the instance from its first
// use onward.
PellixMQTTManager::PellixMQTTManager() { observeApplication(); }

// Never runs for the shared instance; kept so that observers never outlive
// their owner.
PellixMQTTManager::~PellixMQTTManager() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

// Both blocks capture raw this; the observers carry this as their owner, which is what the
// destructor's removeObserver(this) matches.
void PellixMQTTManager::observeApplication() {
    auto& center = platform::NotificationCenter::defaultCenter();
    center.addObserverWithOwner(this, platform::Application::DidBecomeActiveNotification, nullptr,
                                [this](const platform::Notification&) { applicationDidBecomeActive(); });
    center.addObserverWithOwner(this, platform::Application::WillResignActiveNotification, nullptr,
                                [this](const platform::Notification&) { applicationWillResignActive(); });
}

// A static function, so it writes through sharedInstance(). Each callback locks the weak pointer
// anew, so a released delegate turns callbacks into no-ops.
void PellixMQTTManager::setDelegate(std::weak_ptr<PellixMQTTDelegate> delegate) {
    sharedInstance()->delegate_ = std::move(delegate);
}

// clearCurrentSession() clears the reconnect flag, so the old session's close arms no timer; the
// flag is set again only for the new session.
void PellixMQTTManager::conenctWithTopics(const PellixTextList& topics, const PellixText& clientID) {
    clearCurrentSession();
    const auto& self = sharedInstance();
    // A topic that cannot be subscribed (a room id an older build archived,
    // say) is left out here, where every list enters: in the SUBSCRIBE it
    // would cost every room its door calls.
    self->topics_ = PellixMqttMessageHandle::subscribableTopics(topics.value_or(std::vector<std::string>{}));
    self->isNeedMqttSessionReconnect_ = true;

    const auto& config = PellixGlobleConfig::sharedInstance();
    auto transport = MQTTCFSocketTransport::create();
    transport->setHost(config->mqttServer());
    transport->setPort(config->mqttPort());

    // reconnectMQTT() later refuses a session whose clientId() is empty.
    auto session = MQTTSession::initWithClientId(clientID);
    session->setTransport(transport);
    session->setClientId(clientID);
    session->setKeepAliveInterval(kKeepAliveInterval);
    // With clean session off, the broker may keep this client id's subscriptions and queued QoS
    // 1/2 messages across reconnects.
    session->setCleanSessionFlag(false);
    session->setWillFlag(false);
    session->setWillTopic(std::nullopt);
    session->setWillMsg(std::nullopt);
    session->setWillQoS(0);
    session->setWillRetainFlag(false);
    session->setProtocolLevel(kProtocolLevel);
    session->setDelegate(self);
    self->session_ = std::move(session);
    connectMQTTAction();
}

// Unlike conenctWithTopics(), this leaves the session and the reconnect flag alone, and sends no
// UNSUBSCRIBE for topics dropped from the list.
void PellixMQTTManager::resubcribleTopics(const PellixTextList& topics) {
    const auto& self = sharedInstance();
    // Resetting first means a nullopt argument leaves no kept list rather than the old one.
    self->topics_.reset();
    if (topics) self->topics_ = PellixMqttMessageHandle::subscribableTopics(*topics);
    if (self->topics_ && !self->topics_->empty()) self->scheduleSubscribe();
}

// Serves both the first connect and every reconnect. With no session it only sets the flag, so a
// later connected session would be retried.
void PellixMQTTManager::connectMQTTAction() {
    const auto& self = sharedInstance();
    self->isNeedMqttSessionReconnect_ = true;
    // Kept alive across connect(): a delegate call from inside it may drop the session.
    if (const std::shared_ptr<MQTTSession> session = self->session_) {
        session->setDelegate(self);
        session->connect();
    }
}

void PellixMQTTManager::reconnectMQTT() {
    const auto& self = sharedInstance();
    if (!self->session_ || self->session_->clientId().empty()) return;
    self->isNeedMqttSessionReconnect_ = true;
    connectMQTTAction();
}

// The flag is cleared before disconnect() so the connectionClosed() that follows arms no timer.
void PellixMQTTManager::disconnect() {
    const auto& self = sharedInstance();
    self->isNeedMqttSessionReconnect_ = false;
    if (const std::shared_ptr<MQTTSession> session = self->session_) session->disconnect();
}

// The order matters. The flag is cleared first, and the UNSUBSCRIBE is sent while the session may
// still be connected. Any timer armed by an earlier close is disarmed after the disconnect. The
// delegate is detached before the session is dropped, so later callbacks from that session no
// longer reach this manager.
void PellixMQTTManager::clearCurrentSession() {
    const auto& self = sharedInstance();
    self->isNeedMqttSessionReconnect_ = false;
    // Kept alive to the end: disconnect() reports the close from inside.
    const std::shared_ptr<MQTTSession> session = self->session_;
    if (session && self->topics_ && !self->topics_->empty()) session->unsubscribeTopics(*self->topics_);
    if (session && session->status() == MQTTSessionStatusConnected) disconnect();
    self->invalidateReconnectTimer();
    if (session) session->setDelegate({});
    self->session_.reset();
    self->topics_.reset();
}

void PellixMQTTManager::publishMessage(const platform::Bytes& data, const std::string& topic) {
    sharedInstance()->publishMessage(data, topic, 0);
}

// This overload acts on this->session_ directly, with no main-queue hop. For example, qos 3 falls
// to the default branch and is sent at most once.
void PellixMQTTManager::publishMessage(const platform::Bytes& data, const std::string& topic, std::uint8_t qos) {
    if (!session_) return;
    switch (qos) {
    case 1: session_->publishDataAtLeastOnce(data, topic); break;
    case 2: session_->publishDataExactlyOnce(data, topic); break;
    default: session_->publishDataAtMostOnce(data, topic); break;
    }
}

void PellixMQTTManager::publishCallEnd(const PellixText& sipNO, const PellixText& roomID,
                                       const PellixText& transactionID) {
    if (!roomID) return;
    if (!sharedInstance()->session_ || !transactionID || transactionID->empty()) return;
    // A wildcard topic in a PUBLISH makes the broker drop the connection.
    std::optional<std::string> topic = PellixMqttMessageHandle::roomTopic(*roomID);
    // When roomTopic yields nothing, the call ends silently with nothing published.
    if (!topic) return;
    platform::Bytes message = PellixMqttMessageHandle::hangUpCallMessage(sipNO.value_or(""), *transactionID);
    platform::DispatchQueue::main()->async([message = std::move(message), topic = std::move(*topic)] {
        // The session present when the block runs: a logout in between publishes nothing.
        if (const std::shared_ptr<MQTTSession> session = sharedInstance()->session_) {
            session->publishDataAtMostOnce(message, topic);
        }
    });
}

// The whole call is delegated, guards included, so it sends the same wire message as a hang-up.
void PellixMQTTManager::publishCallConnected(const PellixText& sipNO, const PellixText& roomID,
                                             const PellixText& transactionID) {
    publishCallEnd(sipNO, roomID, transactionID);
}

// For example, {"a","b"} gives {"a":"2","b":"2"}. Callers check for an empty list first, so an
// empty dictionary is never sent.
platform::Dictionary PellixMQTTManager::subscriptionRequest(const std::vector<std::string>& topics) {
    platform::Dictionary request;
    for (const std::string& topic : topics) request.set(topic, "2");
    return request;
}

// Session and topics are read when the block runs, so a clear or a resubscribe in between is
// honoured. The subscribe's completion result is ignored.
void PellixMQTTManager::scheduleSubscribe() {
    platform::DispatchQueue::main()->async([] {
        const auto& self = sharedInstance();
        if (!self->session_ || !self->topics_ || self->topics_->empty()) return;
        self->session_->subscribeToTopics(subscriptionRequest(*self->topics_),
                                          [](platform::ErrorPtr, const std::optional<platform::Array>&) {});
    });
}

// A second call finds no timer and returns at once. invalidate() stops the timer and reset() drops
// the reference.
void PellixMQTTManager::invalidateReconnectTimer() {
    if (!pxMQTTReconnectTimer_) return;
    pxMQTTReconnectTimer_->invalidate();
    pxMQTTReconnectTimer_.reset();
}

// Disarming first stops a timer from an earlier close from reconnecting a session that is already
// up.
void PellixMQTTManager::connected(MQTTSession&) {
    invalidateReconnectTimer();
    if (topics_ && !topics_->empty()) scheduleSubscribe();
    if (auto d = delegate()) d->mqttConnectedSuccess();
}

void PellixMQTTManager::connectionClosed(MQTTSession&) {
    invalidateReconnectTimer();
    // Each close replaces any earlier timer, so at most one reconnect is pending. The timer is
    // one-shot (repeat false) and is armed again only by the next close.
    if (isNeedMqttSessionReconnect_) {
        pxMQTTReconnectTimer_ =
            platform::Timer::scheduled(kReconnectInterval, false, [](platform::Timer&) { sharedInstance()->_timeConnectMQTT(); });
    }
    if (auto d = delegate()) d->mqttConnectedClosed();
}

// An error is only reported here and arms nothing; the close that follows decides on reconnection.
void PellixMQTTManager::connectionError(MQTTSession&, platform::ErrorPtr error) {
    if (auto d = delegate()) d->mqttConnectError(std::move(error));
}

void PellixMQTTManager::connectionRefused(MQTTSession&, platform::ErrorPtr error) {
    if (auto d = delegate()) d->mqttConnectRefused(std::move(error));
}

// Topic, QoS, retain flag and message id are ignored, so routing depends on the payload alone. The
// result block captures raw this.
void PellixMQTTManager::newMessage(MQTTSession&, const platform::Bytes& data, const std::string&, std::uint8_t, bool,
                                   std::uint32_t) {
    PellixMqttMessageHandle::sharedInstance()->handleMessageWithMqttPayload(
        data, [this](std::int64_t type, const std::shared_ptr<PellixBaseModel>& object) {
            const auto d = delegate();
            if (!d) return;
            // When the object fails its downcast, the result is dropped without a delegate call. A
            // hang-up carries no object and always reaches the delegate.
            switch (type) {
            case PellixMqttMessageHandle::kResultFamilyCall:
                if (auto call = std::dynamic_pointer_cast<PellixEachFamilyAccessCallModel>(object)) d->appIncomingMessage(call);
                break;
            case PellixMqttMessageHandle::kResultDoorCall:
                if (auto call = std::dynamic_pointer_cast<PellixDoorCallModel>(object)) d->doorIncomingMessage(call);
                break;
            case PellixMqttMessageHandle::kResultHangUp: d->hangupMessage(); break;
            case PellixMqttMessageHandle::kResultPropertyNotice:
                if (auto notice = std::dynamic_pointer_cast<PellixPropertyNotice>(object)) d->propertyNoticeMessage(notice);
                break;
            case PellixMqttMessageHandle::kResultAuthorizationChange:
                if (auto change = std::dynamic_pointer_cast<PellixAuthorizationChange>(object)) {
                    d->authorizationChangeMessage(change);
                }
                break;
            default: break;
            }
        });
}

// Reconnects at once, whether or not a timer is pending.
void PellixMQTTManager::applicationDidBecomeActive() {
    if (session_) reconnectMQTT();
}

// Going through disconnect() clears the flag, so the close caused by going inactive arms no timer.
void PellixMQTTManager::applicationWillResignActive() {
    if (session_) disconnect();
}

// Runs from the one-shot timer. An early return re-arms nothing, so the next become-active is what
// reconnects.
void PellixMQTTManager::_timeConnectMQTT() {
    // Inactive or in the background: the next activation reconnects.
    if (platform::Application::sharedApplication().applicationState() != platform::Application::State::Active) return;
    reconnectMQTT();
}

}  // namespace pellix
