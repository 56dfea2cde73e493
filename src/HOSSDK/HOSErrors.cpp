/*
 * Builds the platform Error values that storage failures are reported with, each one a plain
 * function of its arguments. Client and server errors differ only in their domain and in the user
 * info they carry. Transport failures are recast as client code 5 or 6, keeping the transport's
 * user info. File errors come from the platform's file error, with the system's message added.
 */
#include "HOSSDK/HOSErrors.h"

#include <cstring>

#include "platform/FileError.h"

namespace pellix {

platform::ErrorPtr HOSClientError(HOSClientErrorCode code, std::string message) {
    return platform::Error::make(HOSClientErrorDomain, code, {{HOSErrorMessageKey, std::move(message)}});
}

platform::ErrorPtr HOSClientError(HOSClientErrorCode code) { return platform::Error::make(HOSClientErrorDomain, code); }

platform::ErrorPtr HOSServerMessageError(std::int64_t code, std::string message) {
    return platform::Error::make(HOSServerErrorDomain, code, {{HOSErrorMessageKey, std::move(message)}});
}

platform::ErrorPtr HOSServerError(std::int64_t httpStatus, platform::Dictionary xmlBody) {
    return platform::Error::make(HOSServerErrorDomain, -httpStatus, std::move(xmlBody));
}

platform::ErrorPtr HOSOutOfMemoryError(std::string message) {
    return platform::Error::make(HOSClientErrorDomain, HOSClientErrorCodeNetworkError,
                                 {{HOSErrorMessageKey, std::move(message)}, {HOSOutOfMemoryKey, true}});
}

platform::ErrorPtr HOSCaughtExceptionError(const std::string& what) {
    std::string message = HOSErrorMessage::kCatchException;
    // kCatchException holds "%s" exactly once, so find succeeds. Its two characters are swapped
    // for `what` as plain text, not through printf, so a '%' in `what` stays as it is: "oops"
    // gives "Catch exception - oops".
    message.replace(message.find("%s"), 2, what);
    return HOSClientError(HOSClientErrorCodeExceptionCaught, std::move(message));
}

platform::ErrorPtr HOSCancelledTransportError(const platform::Error& transportError) {
    return platform::Error::make(HOSClientErrorDomain, HOSClientErrorCodeTaskCancelled, transportError.userInfo());
}

platform::ErrorPtr HOSNetworkError(const platform::Error& transportError) {
    platform::Dictionary info = transportError.userInfo();
    // Written into the copy, so the transport error keeps its own user info; a code of -1001 is
    // stored as the string "-1001".
    info.set(HOSOriginErrorCodeKey, std::to_string(transportError.code()));
    return platform::Error::make(HOSClientErrorDomain, HOSClientErrorCodeNetworkError, std::move(info));
}

platform::ErrorPtr HOSFileError(int posixError, const std::string& path) {
    // The message is the system's text for the code, as strerror gives it.
    return platform::fileError(posixError, path, {},
                                      platform::Dictionary{{HOSErrorMessageKey, platform::Value(std::strerror(posixError))}});
}

}  // namespace pellix
