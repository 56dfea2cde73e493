// A topic filter that breaks MQTT's rules is refused by the session itself,
// before anything is sent: a broker would close the connection on the
// request carrying it, and every other request and message with it.
// Against mosquitto, whose log tells whether such a request reached it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MQTTClient/MQTTLog.h"
#include "SessionTestKit.h"
#include "support/InvalidTopicFilters.h"

namespace pellix::test {
namespace {

class SessionTopicFilter : public ::testing::Test {
protected:
    void SetUp() override { MQTTLog::setLogLevel(0); }

    Broker broker;
};

TEST_F(SessionTopicFilter, ValidFiltersPass) {
    for (const std::string& good : std::vector<std::string>{"a", "a/+/c", "a/#", "#", "+", "+/+", "/", "a//b", "$SYS/#", "t/\xE4\xB8\xAD",
                                                            "$share/g/a/#", "$share/g/+", "$share", std::string(65535, 'x')}) {
        EXPECT_EQ(MQTTSession::topicFilterProblem(good), std::nullopt) << good.substr(0, 40);
        EXPECT_FALSE(MQTTSession::topicFilterError(good)) << good.substr(0, 40);
    }
}

// Each invalid filter alone, beside a valid one in one request, and in an
// unsubscribe: each call answers 0, its handler hears
// MQTTSessionErrorInvalidTopicFilter once the call has returned, and nothing
// goes out. The connection stays the one it was, and a valid filter
// subscribed after them all gets its messages.
TEST_F(SessionTopicFilter, AnInvalidFilterIsRefusedBeforeAnythingIsSent) {
    for (const std::uint8_t level : {4, 5}) {
        SCOPED_TRACE("level " + std::to_string(level));
        const std::string id = "filters-" + std::to_string(level);
        const std::string ok = id + "/ok";
        auto session = makeSession(broker.port(), id, level);
        auto recorder = std::make_shared<Recorder>();
        session->setDelegate(recorder);
        connectAndWait(session);
        for (const auto& bad : invalidTopicFilters()) {
            SCOPED_TRACE(bad.name);
            std::vector<platform::ErrorPtr> errors;
            bool inCall = true;
            const auto subscribed = [&](platform::ErrorPtr error, const std::optional<platform::Array>& granted) {
                EXPECT_FALSE(inCall);
                EXPECT_FALSE(granted);
                errors.push_back(error);
            };
            EXPECT_EQ(session->subscribeToTopic(bad.filter, 1, subscribed), 0);
            EXPECT_EQ(session->subscribeToTopics({{ok, platform::Value(1)}, {bad.filter, platform::Value(1)}},
                                                 subscribed),
                      0);
            EXPECT_EQ(session->unsubscribeTopics({ok, bad.filter}, [&](platform::ErrorPtr error) {
                EXPECT_FALSE(inCall);
                errors.push_back(error);
            }), 0);
            inCall = false;
            ASSERT_TRUE(pump([&] { return errors.size() == 3; }));
            for (const auto& error : errors) {
                ASSERT_TRUE(error);
                EXPECT_EQ(error->code(), MQTTSessionErrorInvalidTopicFilter);
                EXPECT_NE(error->localizedDescription().find("Invalid topic filter"), std::string::npos);
            }
            EXPECT_FALSE(session->subscribeAndWaitToTopic(bad.filter, 1, 5));
        }
        bool granted = false;
        session->subscribeToTopic(ok, 1, [&](platform::ErrorPtr error, const std::optional<platform::Array>&) {
            EXPECT_FALSE(error);
            granted = true;
        });
        ASSERT_TRUE(pump([&] { return granted; }));
        session->publishData(bytes("m"), ok, false, 1);
        ASSERT_TRUE(pump([&] { return recorder->count(ok) == 1; }));

        // One SUBSCRIBE went out, the valid one's, and no UNSUBSCRIBE, on the
        // one connection there was.
        const auto sent = recorder->sent();
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Packet& p) { return p.type == MQTTSubscribe; }), 1);
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Packet& p) { return p.type == MQTTUnsubscribe; }),
                  0);
        EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
        EXPECT_EQ(recorder->closedCount(), 0);
        EXPECT_EQ(broker.count({"New client connected", id}), 1);
        EXPECT_EQ(broker.count({"Received SUBSCRIBE from " + id}), 1);
        EXPECT_EQ(broker.count({"nvalid"}), 0);
        session->closeAndWait(5);
    }
}

}  // namespace
}  // namespace pellix::test
