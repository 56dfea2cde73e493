/*
 * Maps URL-loading error codes to their wording and builds errors of that domain. `description`
 * picks a fixed text for each code and puts the host into the untrusted-certificate message.
 * `make` gathers that text, an optional failure reason and the failing URL's absolute string into
 * a user-info dictionary. It then passes them to `Error::make` with the domain, the code and an
 * optional underlying error.
 */
#include "platform/URLError.h"

namespace pellix::platform {

// Any code without its own case falls to "unknown error", including `Unknown` (-1) and any number
// outside the enum; `host` is read only by the `ServerCertificateUntrusted` case.
std::string URLError::description(int code, const std::string& host) {
    switch (code) {
        case Cancelled: return "cancelled";
        case BadURL: return "bad URL";
        case TimedOut: return "The request timed out.";
        case UnsupportedURL: return "unsupported URL";
        case CannotFindHost: return "A server with the specified hostname could not be found.";
        case CannotConnectToHost: return "Could not connect to the server.";
        case NetworkConnectionLost: return "The network connection was lost.";
        case HTTPTooManyRedirects: return "too many HTTP redirects";
        case NotConnectedToInternet: return "The Internet connection appears to be offline.";
        case BadServerResponse: return "bad server response";
        case UserAuthenticationRequired: return "user authentication required";
        case CannotDecodeContentData: return "cannot decode content data";
        case RequestBodyStreamExhausted: return "request body stream exhausted";
        case DataLengthExceedsMaximum: return "resource exceeds maximum size";
        case SecureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        case ServerCertificateUntrusted:
            // The host is set between curly quotation marks, so for host "example.org" the message
            // names it in quotes, and an empty host leaves the quotes empty.
            return "The certificate for this server is invalid. You might be connecting to a server that is "
                   "pretending to be \u201c" + host + "\u201d which could put your confidential information at risk.";
        case CannotWriteToFile: return "The file could not be written.";
        default: return "unknown error";
    }
}

// The description takes the failing URL's own host, and the reason key is added only when the
// reason is non-empty; both failing-URL keys hold the same absolute string.
ErrorPtr URLError::make(int code, const URL& failingURL, const std::string& reason, ErrorPtr underlying) {
    Dictionary info;
    info.set(Error::kLocalizedDescriptionKey, Value(description(code, failingURL.host())));
    if (!reason.empty()) info.set(Error::kLocalizedFailureReasonErrorKey, Value(reason));
    std::string text = failingURL.absoluteString();
    info.set(Error::kURLErrorFailingURLErrorKey, Value(text));
    info.set(Error::kURLErrorFailingURLStringErrorKey, Value(text));
    return Error::make(kDomain, code, std::move(info), std::move(underlying));
}

}  // namespace pellix::platform
