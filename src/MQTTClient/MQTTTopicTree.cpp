/*
 * Holds counted MQTT topic filters as a tree with one node per level, so matching a topic walks
 * its levels rather than scanning every filter. add and remove first pass each filter through
 * matchable, which strips a "$share/name/" prefix and rejects a '#' that is not last. add raises
 * counts along the path, remove lowers them and prunes emptied branches, and matches recurses
 * through matchesFrom, trying the exact child before the '+' branch.
 */
#include "MQTTClient/MQTTTopicTreePrivate.h"

#include <vector>

namespace pellix {

namespace {

// Every level of `text` in turn, empty ones too ("a//b" has three).
template <typename Fn>
void forEachLevel(std::string_view text, Fn&& fn) {
    for (;;) {
        const auto slash = text.find('/');
        const bool last = slash == std::string_view::npos;
        // With slash at npos, substr takes the whole rest, so the last level needs no special
        // length; an empty text still yields one empty level.
        fn(text.substr(0, slash), last);
        if (last) return;
        text.remove_prefix(slash + 1);
    }
}

}  // namespace

bool MQTTTopicTree::matchable(std::string_view& filter) {
    if (filter.starts_with("$share/")) {
        // Searching from 7 skips "$share/", so the slash found ends the group name: "$share/g/a/b"
        // leaves "a/b".
        const auto slash = filter.find('/', 7);
        if (slash == std::string_view::npos) return false;
        filter.remove_prefix(slash + 1);
    }
    bool ok = true;
    // A '#' anywhere but last, as in "a/#/b", makes the filter unmatchable.
    forEachLevel(filter, [&](std::string_view level, bool last) { ok = ok && (level != "#" || last); });
    return ok;
}

void MQTTTopicTree::add(std::string_view filter) {
    if (!matchable(filter)) return;
    Node* node = &root_;
    ++node->filters;
    forEachLevel(filter, [&](std::string_view level, bool last) {
        if (level == "#") {
            // A '#' is counted on the node above it rather than as a child, so "a/#" sets hashes
            // on node a and matchable guarantees nothing follows.
            ++node->hashes;
            return;
        }
        std::unique_ptr<Node>* child;
        if (level == "+") {
            child = &node->plus;
        } else {
            auto it = node->children.find(level);
            if (it == node->children.end()) it = node->children.emplace(std::string(level), nullptr).first;
            child = &it->second;
        }
        if (!*child) *child = std::make_unique<Node>();
        node = child->get();
        ++node->filters;
        if (last) ++node->ending;
    });
}

void MQTTTopicTree::remove(std::string_view filter) {
    if (!matchable(filter)) return;
    std::vector<std::string_view> levels;
    forEachLevel(filter, [&](std::string_view level, bool) { levels.push_back(level); });
    const bool hash = levels.back() == "#";
    if (hash) levels.pop_back();
    // The path first: a filter that was never added changes no count.
    std::vector<Node*> path{&root_};
    for (const auto level : levels) {
        Node* node = path.back();
        Node* next = nullptr;
        if (level == "+") {
            next = node->plus.get();
        } else if (auto it = node->children.find(level); it != node->children.end()) {
            next = it->second.get();
        }
        if (!next) return;
        path.push_back(next);
    }
    std::size_t& count = hash ? path.back()->hashes : path.back()->ending;
    // Zero means this exact filter was never added (only "a/b/c" passes through "a/b"), so no
    // count is lowered.
    if (count == 0) return;
    --count;
    for (Node* node : path) --node->filters;
    // Branches left empty go, from the leaf up.
    for (std::size_t depth = levels.size(); depth > 0 && path[depth]->filters == 0; --depth) {
        Node& parent = *path[depth - 1];
        if (levels[depth - 1] == "+") parent.plus.reset();
        else parent.children.erase(parent.children.find(levels[depth - 1]));
    }
}

bool MQTTTopicTree::matches(std::string_view topic) const {
    return root_.filters != 0 && matchesFrom(root_, topic, 0, topic.starts_with('$'));
}

// `pos` is where the topic's next level starts (0: its first level), npos
// once every level has been taken. A '$' topic's first level is matched by
// no wildcard.
bool MQTTTopicTree::matchesFrom(const Node& node, std::string_view topic, std::size_t pos, bool dollar) {
    // Only a '$' topic's first level bars wildcards: "$SYS/x" is missed by "#" and "+/x" but still
    // matched by "$SYS/#".
    const bool wildcards = pos != 0 || !dollar;
    // Tested before the end check so that "a/#" matches topic "a" itself, at node a with pos npos.
    if (node.hashes != 0 && wildcards) return true;
    if (pos == std::string_view::npos) return node.ending != 0;
    const auto slash = topic.find('/', pos);
    const auto level = topic.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    // next is npos after the last level, which the next call reads as every level taken.
    const auto next = slash == std::string_view::npos ? slash : slash + 1;
    if (auto it = node.children.find(level); it != node.children.end() && matchesFrom(*it->second, topic, next, dollar))
        return true;
    return node.plus && wildcards && matchesFrom(*node.plus, topic, next, dollar);
}

}  // namespace pellix
