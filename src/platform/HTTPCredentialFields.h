// HTTPCredentialFields: the request header fields that carry a credential,
// and whose it is: the origin's (scheme, host and port) a request is sent
// to, or the proxy's it goes through. This is the one list of them: the URL
// session sends a proxy field to a proxy only, never to an origin (also not
// to one it reaches without a proxy), drops every origin field from a
// request that a redirect sends to another origin, and every proxy field
// from one a redirect sends through another proxy or past the proxy; whoever
// adds a field that carries a key or a token names it here, so that it stays
// with its holder too.
//
// Names are matched without regard to case. Stateless; safe from any thread.
#pragma once

#include <strings.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/URLRequest.h"

namespace pellix::platform {

// The key a Wi-Fi door opening sends to the door unit.
inline constexpr std::string_view kDoorKeyHeaderField = "pellix";
// The object store's short-lived security token.
inline constexpr std::string_view kStorageSecurityTokenHeaderField = "x-hos-security-token";

// Who a credential field is for.
enum class CredentialHolder { Origin, Proxy };

struct CredentialHeaderField {
    std::string_view name;
    CredentialHolder holder;
};

inline constexpr std::array<CredentialHeaderField, 5> kCredentialHeaderFields = {{
    {"Authorization", CredentialHolder::Origin},
    {"Proxy-Authorization", CredentialHolder::Proxy},
    {"Cookie", CredentialHolder::Origin},
    {kDoorKeyHeaderField, CredentialHolder::Origin},
    {kStorageSecurityTokenHeaderField, CredentialHolder::Origin},
}};

// The holder of the credential field `name`; nullopt when it carries none.
inline std::optional<CredentialHolder> credentialHolderOf(std::string_view name) {
    for (const auto& field : kCredentialHeaderFields)
        if (field.name.size() == name.size() && strncasecmp(field.name.data(), name.data(), name.size()) == 0)
            return field.holder;
    return std::nullopt;
}

inline bool isCredentialHeaderField(std::string_view name) { return credentialHolderOf(name).has_value(); }

// Whether a request that goes to another origin still keeps the field
// `name`: only a proxy's credential does, and only while the request goes
// through that same proxy (`sameProxy`).
inline bool keepsCredentialAcrossOrigins(std::string_view name, bool sameProxy) {
    auto holder = credentialHolderOf(name);
    return !holder || (*holder == CredentialHolder::Proxy && sameProxy);
}

// Removes the credential fields from `request`, for a request that goes to
// another origin: every one of them, or, when it still goes through the same
// proxy (`sameProxy`), all but the proxy's.
inline void removeCredentialHeaderFields(URLRequest& request, bool sameProxy = false) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.allHTTPHeaderFields())
        if (!keepsCredentialAcrossOrigins(name, sameProxy)) names.push_back(name);
    for (const auto& name : names) request.setValue(std::nullopt, name);
}

// Whether `a` and `b` have the same origin: scheme, host and port.
inline bool isSameOrigin(const URL& a, const URL& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.effectivePort() == b.effectivePort();
}

}  // namespace pellix::platform
