// Helpers of the API-record tests: JSON literals, the log capture (the
// test support's) and a generic walk over a record's field table (own and
// inherited fields).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JSON.h"
#include "platform/Value.h"
#include "support/LogCapture.h"

namespace pellix::test {

inline platform::Value json(std::string_view text) {
    auto v = platform::JSON::parse(text);
    if (!v) throw std::runtime_error("bad JSON in test: " + std::string(text));
    return *v;
}

inline platform::Dictionary jsonObject(std::string_view text) { return json(text).asDictionary(); }

// Every field of the record's table chain, nearest class first.
template <class Base, class Fn>
void forEachField(const Base& record, Fn&& fn) {
    for (auto* t = &record.fieldTable(); t; t = t->parent()) {
        for (const auto& f : t->ownFields()) fn(f);
    }
}

inline std::vector<std::string> keysOf(const platform::Dictionary& d) {
    std::vector<std::string> out;
    for (const auto& [k, v] : d) out.push_back(k);
    return out;
}

}  // namespace pellix::test
