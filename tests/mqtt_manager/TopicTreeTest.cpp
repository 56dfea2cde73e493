// The session manager's tree of wanted filters against MQTT's matching rules,
// written out here one filter at a time as the rules state them: a table of
// the cases the rules name, then many random filters and topics over a small
// alphabet (empty levels, '$' topics, wildcards, shared subscriptions),
// added to and removed from one tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "MQTTClient/MQTTTopicTreePrivate.h"

using namespace pellix;

namespace {

// Splits on every '/' and keeps empty levels, so "a//c" gives "a", "", "c", "/" gives two empty
// levels, and "" gives one empty level, never none; the loop ends at the first pass that finds no
// slash.
std::vector<std::string_view> levels(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto slash = text.find('/');
        out.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        text.remove_prefix(slash + 1);
    }
}

// One filter against one topic, level by level.
bool ruleMatches(std::string_view filter, std::string_view topic) {
    // The group name runs from just after "$share/" (7 characters) to the next slash and is
    // dropped with it. "$share/g" has no slash after its group, so it matches nothing; "$share//d"
    // has an empty group and leaves "d".
    if (filter.starts_with("$share/")) {
        const auto slash = filter.find('/', 7);
        if (slash == std::string_view::npos) return false;
        filter.remove_prefix(slash + 1);
    }
    // This runs after the share prefix is gone, so "$share/g/#" still misses "$SYS/x". The check
    // is on the first character, so "+a" against "$a" is also refused.
    if (topic.starts_with('$') && (filter.starts_with('+') || filter.starts_with('#'))) return false;
    const auto f = levels(filter);
    const auto t = levels(topic);
    for (std::size_t i = 0; i < f.size(); ++i) {
        // '#' is checked before the topic's length, so "b/#" matches "b": level 0 matches, then
        // '#' is the last filter level. A '#' that is not last makes the whole filter match
        // nothing, so "a/#/b" misses even the literal topic "a/#/b".
        if (f[i] == "#") return i + 1 == f.size();
        // '+' takes any one level, the empty one included. Every other level must be equal byte
        // for byte, so "a+" is a literal and "E/f" misses "e/f".
        if (i >= t.size() || (f[i] != "+" && f[i] != t[i])) return false;
    }
    // Every filter level has been used; any topic levels left over mean no match, so "e/f" misses
    // "e/f/g".
    return f.size() == t.size();
}

TEST(MQTTTopicTree, MatchesAsTheRulesSay) {
    const struct {
        const char* filter;
        const char* topic;
        bool matches;
    } cases[] = {
        {"a/+/c", "a/1/c", true},       {"a/+/c", "a//c", true},        {"a/+/c", "a/1/2/c", false},
        {"a/+/c", "a/c", false},        {"b/#", "b", true},             {"b/#", "b/1/2", true},
        {"b/#", "b/", true},            {"b/#", "bb", false},           {"+/x", "y/x", true},
        {"+/x", "x", false},            {"+/x", "$SYS/x", false},       {"$SYS/+", "$SYS/x", true},
        {"#", "$SYS/b", false},         {"#", "a", true},               {"#", "", true},
        {"#", "/", true},               {"+", "", true},                {"+", "/", false},
        {"+/+", "/", true},             {"/+", "/a", true},             {"/#", "a", false},
        {"$share/g/d/+", "d/1", true},  {"$share/g/d/+", "d", false},   {"$share/g", "g", false},
        {"$share//d", "d", true},       {"$share/g/#", "$SYS/x", false}, {"e/f", "e/f", true},
        {"e/f", "e/f/g", false},        {"e/f", "E/f", false},          {"a/#/b", "a/x/b", false},
        {"a/#/b", "a/#/b", false},      {"a+/b", "a+/b", true},         {"a+/b", "ax/b", false},
        {"+a", "$a", false},            {"$a", "$a", true},             {"", "", true},
        {"", "a", false},               {"a//", "a//", true},           {"a/+/#", "a/b", true},
        {"a/+/#", "a", false},          {"+/#", "a", true},             {"+/#", "$a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("filter '") + c.filter + "', topic '" + c.topic + "'");
        // The reference is checked against the table first, so a later mismatch points at the tree
        // and not at ruleMatches.
        ASSERT_EQ(ruleMatches(c.filter, c.topic), c.matches) << "the table itself";
        // A fresh tree for each case, so each case starts from nothing.
        MQTTTopicTree tree;
        tree.add(c.filter);
        EXPECT_EQ(tree.matches(c.topic), c.matches);
        // Beside filters that match nothing here, and after they go.
        tree.add("zz/+/zz");
        tree.add("zz/#");
        // The same filter is added a second time, so the removal that follows must take off one
        // count and not the whole filter.
        tree.add(c.filter);
        EXPECT_EQ(tree.matches(c.topic), c.matches);
        tree.remove(c.filter);
        tree.remove("zz/#");
        EXPECT_EQ(tree.matches(c.topic), c.matches) << "added twice, removed once";
        tree.remove(c.filter);
        EXPECT_FALSE(tree.matches(c.topic)) << "removed";
        // After this last removal the tree must hold nothing, so every node the case added has to
        // have gone.
        tree.remove("zz/+/zz");
        EXPECT_TRUE(tree.empty());
    }
}

// A random text of 1 to 4 levels; filters may hold wildcards anywhere, as a
// caller may give them.
std::string randomText(std::mt19937& rng, bool filter) {
    // Topics get no wildcards. The filter list holds '+' and '#' twice each, to weight them, and
    // "a+" holds a '+' that is not a level of its own.
    static const char* const topicLevels[] = {"a", "b", "", "$s", "c"};
    static const char* const filterLevels[] = {"a", "b", "", "$s", "c", "+", "+", "#", "#", "a+"};
    std::string out;
    // One filter in eight gets a share prefix. Without "g", the first random level becomes the
    // group name, and a single level then gives a filter that ruleMatches says matches nothing.
    if (filter && rng() % 8 == 0) out = rng() % 2 ? "$share/g/" : "$share/";
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
        if (i > 0) out += '/';
        out += filter ? filterLevels[rng() % std::size(filterLevels)] : topicLevels[rng() % std::size(topicLevels)];
    }
    return out;
}

TEST(MQTTTopicTree, AgreesWithTheRulesOverRandomFiltersAddedAndRemoved) {
    // The seed is fixed, so every run checks the same filters and topics and a failing round can
    // be repeated.
    std::mt19937 rng(105);
    std::vector<std::string> topics;
    // The same 300 topics are checked in every round.
    for (int i = 0; i < 300; ++i) topics.push_back(randomText(rng, false));
    for (int round = 0; round < 200; ++round) {
        MQTTTopicTree tree;
        std::vector<std::string> held;
        // Between 1 and 12 filters; the same text may come up more than once, and each copy is
        // added on its own.
        const int n = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) {
            held.push_back(randomText(rng, true));
            tree.add(held.back());
        }
        // Some go again, one count at a time.
        for (int i = 0; i < n / 2; ++i) {
            // held has one entry for each add, so erasing one entry mirrors one remove. A filter
            // held twice stays matched after one of its copies goes.
            const auto at = held.begin() + static_cast<std::ptrdiff_t>(rng() % held.size());
            tree.remove(*at);
            held.erase(at);
        }
        // Removing a filter that was never added must change nothing, and the checks below would
        // see it if it did.
        tree.remove("never/added");
        for (const auto& topic : topics) {
            // The expected answer is whether any filter still held matches the topic by the
            // reference rules.
            const bool expected =
                std::any_of(held.begin(), held.end(), [&](const auto& f) { return ruleMatches(f, topic); });
            ASSERT_EQ(tree.matches(topic), expected) << "topic '" << topic << "' in round " << round;
        }
        // Every remaining count is removed, one by one, so the tree must end empty.
        for (const auto& f : held) tree.remove(f);
        EXPECT_TRUE(tree.empty());
    }
}

}  // namespace
