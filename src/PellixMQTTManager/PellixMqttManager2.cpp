/*
 * Holds one MQTT session manager and connects it to the broker named in the global config. The
 * constructor builds that manager once, with fixed persistence, retry and main-queue settings. A
 * connect then sets the filtered subscriptions before calling connectTo, so they are in place when
 * the session comes up.
 */
#include "PellixMQTTManager/PellixMqttManager2.h"

#include "PellixEnvironmenConfig/PellixGlobleConfig.h"
#include "PellixMQTTManager/PellixMQTTManager.h"
#include "PellixMQTTManager/PellixMqttMessageHandle.h"
#include "platform/DispatchQueue.h"
#include "platform/TLSSettings.h"

namespace pellix {

const std::shared_ptr<PellixMqttManager2>& PellixMqttManager2::sharedInstance() {
    // Never destroyed: no exit-time teardown races the main loop.
    static const auto* instance = new std::shared_ptr<PellixMqttManager2>(create());
    return *instance;
}

std::shared_ptr<PellixMqttManager2> PellixMqttManager2::create() {
    // Built with new rather than make_shared because the constructor is private and make_shared
    // cannot reach it.
    return std::shared_ptr<PellixMqttManager2>(new PellixMqttManager2());
}

PellixMqttManager2::PellixMqttManager2()
    : sessionManager_(MQTTSessionManager::initWithPersistence(
          false, 16, 1024, 64 * 1024 * 1024, kMaxConnectionRetryInterval, true,
          std::string(platform::TLSSettings::kLevelNegotiatedSSL), platform::DispatchQueue::main())) {}

void PellixMqttManager2::conectToMqttSeverWithClientID(const std::optional<std::string>& clientID,
                                                       const std::vector<std::string>& topics) {
    // A manager cleared through setSessionManager(nullptr) makes this call do nothing.
    if (!sessionManager_) return;
    sessionManager_->setSubscriptions(
        PellixMQTTManager::subscriptionRequest(PellixMqttMessageHandle::subscribableTopics(topics)));
    const auto& config = PellixGlobleConfig::sharedInstance();
    // The empty callback drops any connect error.
    sessionManager_->connectTo(config->mqttServer(), config->mqttPort(), false, PellixMQTTManager::kKeepAliveInterval,
                               false, false, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, 0, false,
                               clientID, nullptr, std::nullopt, PellixMQTTManager::kProtocolLevel,
                               [](platform::ErrorPtr) {});
}

}  // namespace pellix
