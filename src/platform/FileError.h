// FileError: the platform's error for a file that failed, shared by whoever
// reads or writes a file for the library (the URL session's upload bodies,
// the storage client's uploads).
//
// Stateless; safe from any thread.
#pragma once

#include <string>

#include "platform/Error.h"

namespace pellix::platform {

inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kFilePathErrorKey = "NSFilePath";

// An error of the file at `path`: kPOSIXErrorDomain, `posixError` as its
// code, the error's text (after `what` when given) as localized description,
// and the path under kFilePathErrorKey. `extra` entries are added.
ErrorPtr fileError(int posixError, const std::string& path, const std::string& what = {}, Dictionary extra = {});

// Whether `error` is a file error (fileError) about the file at `path`.
bool isFileError(const Error& error, const std::string& path);

}  // namespace pellix::platform
