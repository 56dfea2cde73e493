#include "HOSSDK/HOSURLRequestRetryHandler.h"

#include <cmath>

#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/HOSHttpResponseParser.h"
#include "HOSSDK/HOSNetworkingRequestDelegate.h"
#include "platform/URLError.h"

namespace pellix {

namespace {

// A proxy's refusal of the tunnel that the same CONNECT would get again: a
// 4xx says the request itself is refused (403 forbidden, 407 credentials the
// client has none to add, 405 no tunnels there), except 408 and 429, which
// say "not now". A 5xx (the proxy could not reach the service, or is
// overloaded: 502, 503, 504) may pass, so it is retried as any failed
// connection is.
bool refusalStands(std::int64_t proxyStatus) {
    return proxyStatus >= 400 && proxyStatus < 500 && proxyStatus != 408 && proxyStatus != 429;
}

}  // namespace

std::shared_ptr<HOSURLRequestRetryHandler> HOSURLRequestRetryHandler::defaultRetryHandler() {
    auto handler = std::make_shared<HOSURLRequestRetryHandler>();
    handler->setMaxRetryCount(3);
    return handler;
}

HOSRetryType HOSURLRequestRetryHandler::shouldRetry(std::uint32_t currentRetryCount,
                                                    const HOSNetworkingRequestDelegate& requestDelegate,
                                                    const std::shared_ptr<const platform::HTTPURLResponse>& response,
                                                    const platform::ErrorPtr& error) const {
    if (currentRetryCount >= maxRetryCount_) return HOSRetryTypeNoRetry;
    // The caller has already been handed the bytes of a streamed download.
    if (requestDelegate.onRecieveData()) return HOSRetryTypeNoRetry;
    // Nor can a pipe or device give back what it took: sent again, the body
    // would follow the broken one's bytes there.
    if (const auto& parser = requestDelegate.responseParser(); parser && parser->bodyTakenForGood())
        return HOSRetryTypeNoRetry;
    if (!error) return HOSRetryTypeNoRetry;
    if (error->domain() == HOSClientErrorDomain) {
        // A disk that cannot take the body will not take it on the next try,
        // nor will an oversized reply shrink, nor memory that ran out be
        // there for the same body again (the session's own word for that is
        // -1103).
        const auto* outOfMemory = error->userInfo().find(HOSOutOfMemoryKey);
        const auto* origin = error->userInfo().find(HOSOriginErrorCodeKey);
        if ((outOfMemory && outOfMemory->boolValue()) ||
            (origin && origin->description() == std::to_string(platform::URLError::DataLengthExceedsMaximum)))
            return HOSRetryTypeNoRetry;
        if (const auto* proxyStatus = error->userInfo().find(platform::URLError::kProxyStatusCodeKey);
            proxyStatus && refusalStands(proxyStatus->intValue()))
            return HOSRetryTypeNoRetry;
        return error->code() == HOSClientErrorCodeTaskCancelled ||
                       error->code() == HOSClientErrorCodeFileCannotWrite ||
                       error->code() == HOSClientErrorCodeInvalidResponse
                   ? HOSRetryTypeNoRetry
                   : HOSRetryTypeRetry;
    }
    if (response && response->statusCode() == 403) {
        const auto* code = error->userInfo().find("Code");
        if (code && code->isString() && code->asString() == "RequestTimeTooSkewed") return HOSRetryTypeFixClockSkew;
    }
    return HOSRetryTypeNoRetry;
}

double HOSURLRequestRetryHandler::timeIntervalForRetry(std::uint32_t currentRetryCount, HOSRetryType retryType) const {
    if (retryType == HOSRetryTypeRetryNow || retryType == HOSRetryTypeFixClockSkew) return 0.0;
    return std::pow(2.0, static_cast<double>(currentRetryCount)) * 200.0 / 1000.0;
}

}  // namespace pellix
