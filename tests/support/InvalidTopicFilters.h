// Topic filters that break MQTT's rules, each of a different rule: a broker
// closes the connection on a SUBSCRIBE or UNSUBSCRIBE carrying one, so the
// client refuses them before anything is sent (the session and the manager
// tests share the table).
#pragma once

#include <string>
#include <vector>

namespace pellix::test {

struct InvalidTopicFilter {
    std::string name;
    std::string filter;
};

inline std::vector<InvalidTopicFilter> invalidTopicFilters() {
    using namespace std::string_literals;
    return {
        {"'#' not on the last level", "bad/#/x"},
        {"'#' not alone in its level", "bad/x#"},
        {"'+' not alone in its level", "bad/+x/y"},
        {"empty", ""},
        {"a NUL", "bad/\0/x"s},
        {"invalid UTF-8", "bad/\xC3\x28"},
        {"a UTF-16 surrogate", "bad/\xED\xA0\x80"},
        {"longer than 65,535 bytes", "bad/" + std::string(65532, 'x')},
        {"$share/ without a share name", "$share//bad/x"},
        {"$share/ without a filter", "$share/group"},
        {"$share/ with an empty filter", "$share/group/"},
        {"a share name with '+'", "$share/gr+oup/bad/x"},
        {"a share name that is '#'", "$share/#/bad/x"},
    };
}

}  // namespace pellix::test
