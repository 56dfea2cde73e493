#include "platform/HTTPURLResponse.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <unordered_map>

namespace pellix::platform {

namespace {

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

HTTPURLResponse::HTTPURLResponse(URL url, int statusCode, std::string httpVersion, HeaderFields headerFields)
    : url_(std::move(url)), statusCode_(statusCode), httpVersion_(std::move(httpVersion)) {
    // Fields sent again are found by their lower-cased name: a search of
    // the fields kept so far for each one made a head of many fields cost
    // the square of their number.
    std::unordered_map<std::string, std::size_t> seen;
    seen.reserve(headerFields.size());
    headers_.reserve(headerFields.size());
    for (auto& [name, value] : headerFields) {
        auto [at, fresh] = seen.try_emplace(lower(name), headers_.size());
        if (fresh) {
            headers_.emplace_back(std::move(name), std::move(value));
        } else {
            std::string& joined = headers_[at->second].second;
            joined += ", ";
            joined += value;
        }
    }
    headers_.shrink_to_fit();
    if (auto type = valueForHTTPHeaderField("Content-Type")) {
        std::string_view t = *type;
        auto semi = t.find(';');
        std::string media = lower(trim(t.substr(0, semi)));
        if (!media.empty()) mimeType_ = media;
        while (semi != std::string_view::npos) {
            t = t.substr(semi + 1);
            semi = t.find(';');
            std::string_view param = t.substr(0, semi);
            auto eq = param.find('=');
            if (eq == std::string_view::npos) continue;
            if (lower(trim(param.substr(0, eq))) != "charset") continue;
            std::string v = trim(param.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            if (!v.empty()) textEncoding_ = lower(v);
        }
    }
    // A reply sent in chunks is framed by its chunks: a Content-Length beside
    // them says nothing about the body and is not taken as its length.
    auto length = valueForHTTPHeaderField("Transfer-Encoding") ? std::nullopt : valueForHTTPHeaderField("Content-Length");
    if (length) {
        std::string v = trim(*length);
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc() && p == v.data() + v.size() && n >= 0 && !v.empty()) expectedLength_ = n;
    }
}

std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(std::string_view name) const {
    for (const auto& [n, v] : headers_)
        if (sameName(n, name)) return v;
    return std::nullopt;
}

}  // namespace pellix::platform
