/*
 * Builds a POSIX-domain error for a failed file, with its text and path in the user info, and
 * recognizes such an error by domain and stored path.
 */
#include "platform/FileError.h"

#include <cstring>

namespace pellix::platform {

ErrorPtr fileError(int posixError, const std::string& path, const std::string& what, Dictionary extra) {
    std::string text = std::strerror(posixError);
    // With `what` "open", the description is "open: " plus the system text.
    extra.set(Error::kLocalizedDescriptionKey, what.empty() ? text : what + ": " + text);
    extra.set(kFilePathErrorKey, path);
    return Error::make(kPOSIXErrorDomain, posixError, std::move(extra));
}

bool isFileError(const Error& error, const std::string& path) {
    if (error.domain() != kPOSIXErrorDomain) return false;
    const Value* p = error.userInfo().find(kFilePathErrorKey);
    // A missing or non-string path entry never matches.
    return p && p->isString() && p->asString() == path;
}

}  // namespace pellix::platform
