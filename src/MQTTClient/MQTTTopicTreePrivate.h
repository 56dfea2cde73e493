// MQTTTopicTree: a set of topic filters held as a tree of topic levels, so
// that a message's topic is matched against all of them at once in time
// that follows the topic's depth (and the '+' branches on its way), not the
// number of filters. A broker matches the same way; the session manager
// uses it to tell whether a wanted filter matches a message.
//
// Matching follows MQTT's rules: '+' stands for exactly one level (an empty
// one too), a '#' that is the last level stands for its parent and every
// level below, a topic that starts with '$' is matched by no filter whose
// first level is a wildcard, and a shared subscription "$share/name/filter"
// matches as its filter does. A filter that can match nothing (a '#' before
// the last level, "$share/name" without a filter) is held by no node.
//
// Filters are counted: one added twice goes after being removed twice, and
// "a/b" and "$share/g/a/b" share a node. Not synchronised: one thread at a
// time (the manager's queue).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pellix {

class MQTTTopicTree {
public:
    void add(std::string_view filter);
    // Removes one count of a filter added before (others: nothing).
    void remove(std::string_view filter);
    // Whether any filter held matches `topic`.
    bool matches(std::string_view topic) const;
    bool empty() const { return root_.filters == 0; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Node {
        // Levels by their text ("+x" is a level like any other), and '+'.
        std::unordered_map<std::string, std::unique_ptr<Node>, Hash, std::equal_to<>> children;
        std::unique_ptr<Node> plus;
        // Filters that end here, and those that end in a '#' below here.
        std::size_t ending = 0, hashes = 0;
        // Filters through or at this node, so an empty branch goes.
        std::size_t filters = 0;
    };

    // The filter's part that matches, or nothing when it can match nothing.
    static bool matchable(std::string_view& filter);
    static bool matchesFrom(const Node& node, std::string_view topic, std::size_t pos, bool dollar);

    Node root_;
};

}  // namespace pellix
