/*
 * Validates and stores the parts of a URL request. Every header setter checks names with `isToken`
 * and values with `isSafeHeaderValue` before touching `headers_`, so a refused call changes
 * nothing. Names are looked up by equal length plus a case-insensitive compare, and a match keeps
 * its first spelling and position. Body bytes and body stream exclude each other, and a connect-to
 * address is stored in URL-host form.
 */
#include "platform/URLRequest.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>

namespace pellix::platform {

// Every byte must be an ASCII letter or digit or one of the listed punctuation marks, so "GET"
// passes while "GE T", "a:b" or an empty string fail.
bool URLRequest::isToken(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (std::isalnum(c)) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    return true;
}

// Only CR, LF and NUL are refused; a tab or other control byte passes.
bool URLRequest::isSafeHeaderValue(std::string_view value) {
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

bool URLRequest::setHTTPMethod(std::string method) {
    if (!isToken(method)) return false;
    method_ = std::move(method);
    return true;
}

// All pairs are checked before `headers_` is cleared, so one bad pair leaves the old fields
// intact. Duplicate names in `fields` collapse to one entry with the later value, at the first
// one's position and spelling.
bool URLRequest::setAllHTTPHeaderFields(const HeaderFields& fields) {
    for (const auto& [name, value] : fields)
        if (!isToken(name) || !isSafeHeaderValue(value)) return false;
    headers_.clear();
    for (const auto& [name, value] : fields) setValue(value, name);
    return true;
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(std::string_view name) const {
    for (const auto& [n, v] : headers_)
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    return std::nullopt;
}

// A null value for a name that is not present still returns true.
bool URLRequest::setValue(std::optional<std::string> value, std::string_view name) {
    if (!isToken(name) || (value && !isSafeHeaderValue(*value))) return false;
    for (auto it = headers_.begin(); it != headers_.end(); ++it) {
        // Returning right after the erase matters, because the iterator is invalid once its
        // element is removed.
        if (it->first.size() == name.size() && strncasecmp(it->first.data(), name.data(), name.size()) == 0) {
            if (value)
                it->second = std::move(*value);
            else
                headers_.erase(it);
            return true;
        }
    }
    if (value) headers_.emplace_back(std::string(name), std::move(*value));
    return true;
}

// For example, an existing "gzip" plus "br" gives "gzip, br"; the checks are left to `setValue`.
bool URLRequest::addValue(const std::string& value, std::string_view name) {
    auto existing = valueForHTTPHeaderField(name);
    return setValue(existing ? *existing + ", " + value : value, name);
}

void URLRequest::setHTTPBody(std::optional<Bytes> body) {
    // `nullopt` clears the bytes without touching a body stream, because only a non-null body
    // drops the stream.
    setHTTPBody(body ? std::make_shared<const Bytes>(std::move(*body)) : nullptr);
}

void URLRequest::setHTTPBody(std::shared_ptr<const Bytes> body) {
    body_ = std::move(body);
    if (body_) bodyStream_.reset();
}

void URLRequest::setHTTPBodyStream(std::shared_ptr<InputStream> stream) {
    bodyStream_ = std::move(stream);
    if (bodyStream_) body_.reset();
}

bool URLRequest::setConnectToAddress(std::optional<std::string> address) {
    if (!address) {
        connectTo_.reset();
        return true;
    }
    std::string text = *address;
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        connectTo_ = text;
        return true;
    }
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        connectTo_ = "[" + text + "]";
        return true;
    }
    return false;
}

std::optional<Value> URLRequest::propertyForKey(std::string_view key) const {
    const Value* v = properties_.find(key);
    if (!v) return std::nullopt;
    return *v;
}

// A value of `nullopt` erases the key.
void URLRequest::setProperty(std::optional<Value> value, std::string key) {
    if (value)
        properties_.set(std::move(key), std::move(*value));
    else
        properties_.erase(key);
}

}  // namespace pellix::platform
