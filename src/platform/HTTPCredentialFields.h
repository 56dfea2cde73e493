// HTTPCredentialFields: the request header fields that carry a credential
// of the origin (scheme, host and port) a request is sent to. This is the one
// list of them: the URL session drops every one of them from a request that
// a redirect sends to another origin, and whoever adds a field that carries
// a key or a token names it here, so that it stays with its origin too.
//
// Names are matched without regard to case. Stateless; safe from any thread.
#pragma once

#include <strings.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/URLRequest.h"

namespace pellix::platform {

// The key a Wi-Fi door opening sends to the door unit.
inline constexpr std::string_view kDoorKeyHeaderField = "pellix";
// The object store's short-lived security token.
inline constexpr std::string_view kStorageSecurityTokenHeaderField = "x-hos-security-token";

inline constexpr std::array<std::string_view, 5> kCredentialHeaderFields = {
    "Authorization", "Proxy-Authorization", "Cookie", kDoorKeyHeaderField, kStorageSecurityTokenHeaderField};

inline bool isCredentialHeaderField(std::string_view name) {
    for (std::string_view field : kCredentialHeaderFields)
        if (field.size() == name.size() && strncasecmp(field.data(), name.data(), name.size()) == 0) return true;
    return false;
}

// Removes every credential field from `request`.
inline void removeCredentialHeaderFields(URLRequest& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.allHTTPHeaderFields())
        if (isCredentialHeaderField(name)) names.push_back(name);
    for (const auto& name : names) request.setValue(std::nullopt, name);
}

// Whether `a` and `b` have the same origin: scheme, host and port.
inline bool isSameOrigin(const URL& a, const URL& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.effectivePort() == b.effectivePort();
}

}  // namespace pellix::platform
