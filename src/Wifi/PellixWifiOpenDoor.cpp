/*
 * Opens a door by sending one HTTPS GET to the Wi-Fi gateway on the shared door-unit port. The
 * constructor starts the Wi-Fi tool's observing, and openDoorWithRoomId reads the SSID and gateway
 * from it. Missing Wi-Fi or a missing room ends at once through fail. Otherwise the method builds
 * a fresh session manager with a certificate policy that accepts any certificate, Basic
 * credentials from PellixProxyInfo, an optional door-key header, a 10-second timeout, and a JSON
 * serializer bounded to kMaxReplyBodyBytes. Both network outcomes end in the caller's completion.
 */
#include "Wifi/PellixWifiOpenDoor.h"

#include <atomic>

#include "PellixProxyInfo/PellixProxyInfo.h"
#include "TVNetworking/TVHTTPSessionManager.h"
#include "TVNetworking/TVJSONResponseSerializer.h"
#include "TVNetworking/TVSecurityPolicy.h"
#include "platform/HTTPCredentialFields.h"
#include "platform/URLError.h"

namespace pellix {

namespace {

// The port is process-wide and shared by every instance. Being atomic, a port set on any thread is
// read by later URL builds.
std::atomic<std::uint16_t> doorPort{8090};

// Builds a PellixError from the code and optional message and reports failure. With no completion
// it does nothing, so an empty completion never gets an error object.
void fail(const PellixWifiOpenDoor::Completion& completion, std::int64_t code,
          std::optional<std::string> message) {
    if (!completion) return;
    auto error = std::make_shared<PellixError>();
    error->setErrorCode(code);
    if (message) error->setMessage(std::move(message));
    completion(false, error);
}

}  // namespace

PellixWifiOpenDoor::PellixWifiOpenDoor() : wifiTool_(PellixWifiTool::create()) {
    wifiTool_->startObserveWifiStatus();
}

std::uint16_t PellixWifiOpenDoor::doorUnitPort() { return doorPort.load(); }
void PellixWifiOpenDoor::setDoorUnitPort(std::uint16_t port) { doorPort.store(port); }

bool PellixWifiOpenDoor::isConnectByWifi() const { return wifiTool_->isConnectedByWifi(); }
std::optional<std::string> PellixWifiOpenDoor::getSSID() const { return wifiTool_->ssidStr(); }
std::optional<std::string> PellixWifiOpenDoor::getGatewayAddress() const { return wifiTool_->gatewayAddress(); }

void PellixWifiOpenDoor::openDoorWithRoomId(const std::optional<std::string>& roomId,
                                            const std::optional<std::string>& ssidKey, Completion completion) {
    const auto ssid = wifiTool_->ssidStr();
    const auto gateway = wifiTool_->gatewayAddress();
    const auto& info = PellixProxyInfo::sharedInstance();
    // An empty gateway string counts as no Wi-Fi. This check comes before the room check, so when
    // both are missing the caller gets the Wi-Fi message, with code 400600.
    if (!ssid || !gateway || gateway->empty()) return fail(completion, kWifiErrorCode, kNoWifiMessage);
    if (!roomId || roomId->empty()) return fail(completion, kWifiErrorCode, kNoRoomMessage);

    auto manager = TVHTTPSessionManager::manager();
    auto policy = TVSecurityPolicy::defaultPolicy();
    policy->setAllowInvalidCertificates(true);
    policy->setValidatesDomainName(false);
    manager->setSecurityPolicy(policy);

    auto request = TVHTTPRequestSerializer::serializer();
    // A missing appId or secretKey becomes an empty string, so the Authorization header is still
    // sent.
    request->setAuthorizationHeaderFieldWithUsername(info->appId().value_or(""), info->secretKey().value_or(""));
    if (ssidKey) request->setValue(*ssidKey, std::string(platform::kDoorKeyHeaderField));
    request->setTimeoutInterval(10);
    manager->setRequestSerializer(request);

    auto response = TVJSONResponseSerializer::serializer();
    // New types are added to the serializer's existing set, and the set collapses any duplicates.
    auto types = response->acceptableContentTypes().value_or(std::set<std::string>{});
    types.insert({"application/json", "text/json", "text/javascript", "text/html", "text/plain",
                  "application/atom+xml", "application/xml", "text/xml"});
    response->setAcceptableContentTypes(std::move(types));
    manager->setResponseSerializer(response);
    manager->setMaximumResponseBodyLength(kMaxReplyBodyBytes);

    // The door unit's certificate proves nothing, so neither the app's
    // credentials nor the door key follow a redirect to wherever it points;
    // and only the door unit opens its door, so a redirect away from it is
    // not followed: it is the answer, and the opening fails.
    manager->setTaskWillPerformHTTPRedirectionBlock(
        [](const auto&, const auto& task, const auto&, const platform::URLRequest& next) {
            // Returning an empty optional refuses the redirect, so the redirect response itself is
            // what the task completes with.
            if (!platform::isSameOrigin(next.url(), task->originalRequest().url()))
                return std::optional<platform::URLRequest>();
            platform::URLRequest stripped = next;
            platform::removeCredentialHeaderFields(stripped);
            return std::optional<platform::URLRequest>(std::move(stripped));
        });

    platform::Dictionary query;
    // user_id is sent only when both user info and its id exist; room_id is always sent.
    if (auto user = info->userInfo(); user && user->user_id()) query.set("user_id", *user->user_id());
    query.set("room_id", *roomId);

    std::string url = "https://" + *gateway + ":" + std::to_string(doorUnitPort()) + kDoorPath;
    manager->GET(
        url, platform::Value(std::move(query)),
        [completion](const auto&, const auto&) {
            if (completion) completion(true, nullptr);
        },
        [completion](const auto&, const platform::ErrorPtr& error) {
            // A reply past the bound says so; other failures keep the
            // message of their code alone.
            std::optional<std::string> message;
            // Only this one URL error gets text. It prefers the localized failure reason and falls
            // back to the localized description.
            if (error && error->domain() == platform::URLError::kDomain &&
                error->code() == platform::URLError::DataLengthExceedsMaximum) {
                const platform::Value* reason = error->userInfo().find(platform::Error::kLocalizedFailureReasonErrorKey);
                message = reason ? reason->description() : error->localizedDescription();
            }
            // A failure with no error object reports code -1 and no message.
            fail(completion, error ? error->code() : -1, std::move(message));
        });
    // Let the manager go once its task runs: the task still completes.
    manager->invalidateSessionCancelingTasks(false);
}

}  // namespace pellix
