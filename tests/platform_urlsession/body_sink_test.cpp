// A body sink supplied for a data task: the engine thread writes the body
// into it, no didReceiveData comes for those bytes, and a sink that asks is
// told of them on the delegate queue, every byte once, before the task's
// completion.
#include <mutex>
#include <new>

#include "SessionFixture.h"
#include "platform/URLError.h"
#include "platform/URLSessionBodySink.h"

namespace pellix::platform::urltest {
namespace {

// Keeps every byte written to it and, when reports_ is set, records each didWrite along with
// whether the recorder had yet counted a completion for taskIdentifier. The mutex guards body_ and
// told_, because the engine thread writes, the delegate queue reports, and the test thread reads.
class CollectingSink : public URLSessionBodySink {
public:
    struct Told {
        std::int64_t length, total;
        // True when the recorder counted no completion for the task at the moment of the report;
        // the test expects it for every report.
        bool beforeCompletion;
    };

    CollectingSink(bool reports, std::shared_ptr<Recorder> recorder)
        : reports_(reports), recorder_(std::move(recorder)) {}

    // Appends under the lock and returns a null error, so the transfer goes on after each write.
    ErrorPtr write(const std::uint8_t* data, std::size_t length) override {
        std::lock_guard lock(mutex_);
        body_.insert(body_.end(), data, data + length);
        return nullptr;
    }
    bool reportsProgress() const override { return reports_; }
    void didWrite(std::int64_t length, std::int64_t total) override {
        std::lock_guard lock(mutex_);
        // The completion count is read here, on the delegate queue, so a report that came after
        // the task's completion would be stored as false.
        told_.push_back({length, total, recorder_->completions(taskIdentifier) == 0});
    }

    // Set by the test after the task exists and before it resumes; didWrite reads it to ask the
    // recorder about this task.
    std::uint64_t taskIdentifier = 0;
    // Returns a copy taken under the lock, so the test can compare it while writes may still be
    // coming.
    Bytes body() {
        std::lock_guard lock(mutex_);
        return body_;
    }
    std::vector<Told> told() {
        std::lock_guard lock(mutex_);
        return told_;
    }

private:
    const bool reports_;
    const std::shared_ptr<Recorder> recorder_;
    std::mutex mutex_;
    Bytes body_;
    std::vector<Told> told_;
};

TEST(BodySink, TakesTheBodyAndIsToldOfItBeforeTheCompletionWhenItAsks) {
    Peer peer(certs().leaf, /*plain=*/true);
    constexpr std::size_t kSize = 3000000;  // many rounds of the engine
    Bytes expected(kSize);
    // The peer's /bytes body, as the other tests here check it: byte i is i % 251.
    for (std::size_t i = 0; i < kSize; ++i) expected[i] = static_cast<std::uint8_t>(i % 251);
    // Runs once with a silent sink and once with a reporting one, each with its own session.
    for (bool reports : {false, true}) {
        SCOPED_TRACE(reports ? "reports progress" : "silent");
        SessionUnderTest s;
        auto sink = std::make_shared<CollectingSink>(reports, s.delegate);
        auto task = s.session->dataTaskWithURL(peer.url("/bytes/" + std::to_string(kSize)));
        sink->taskIdentifier = task->taskIdentifier();
        writeBodyInto(*task, sink);
        task->resume();
        ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
        ASSERT_FALSE(s.delegate->error(task->taskIdentifier()));
        EXPECT_TRUE(sink->body() == expected);
        EXPECT_EQ(task->countOfBytesReceived(), static_cast<std::int64_t>(kSize));
        // The bytes went only to the sink, so the delegate recorded an empty body.
        EXPECT_EQ(s.delegate->body(task->taskIdentifier()), "");
        const auto told = sink->told();
        if (!reports) {
            EXPECT_TRUE(told.empty());
            continue;
        }
        // Each report's total must equal the running sum of lengths: reports of 16384 and 16384
        // must carry totals 16384 and 32768. No byte is told twice or skipped, and the last total
        // equals kSize.
        std::int64_t sum = 0;
        for (const auto& t : told) {
            EXPECT_GT(t.length, 0);
            sum += t.length;
            EXPECT_EQ(t.total, sum);
            EXPECT_TRUE(t.beforeCompletion);
        }
        EXPECT_EQ(sum, static_cast<std::int64_t>(kSize));
    }
}

// Whatever a sink throws ends its task with an error at once, never the
// process: memory that ran out says so, anything else is an unknown error,
// with the exception's text where it has one.
TEST(BodySink, WhateverItThrowsEndsTheTaskWithAnError) {
    // Calls the case's thrower on the first write; the return is reached only if the thrower
    // returns.
    class ThrowingSink : public URLSessionBodySink {
    public:
        explicit ThrowingSink(std::function<void()> thrower) : thrower_(std::move(thrower)) {}
        ErrorPtr write(const std::uint8_t*, std::size_t) override {
            thrower_();
            return nullptr;
        }

    private:
        const std::function<void()> thrower_;
    };
    Peer peer(certs().leaf, /*plain=*/true);
    constexpr std::int64_t kSize = 3000000;
    struct Case {
        const char* name;
        std::function<void()> thrower;
        int code;
        const char* reason;
    };
    // Each case pairs what is thrown with the expected code and reason text: a std::exception
    // keeps its what() text, a thrown int gets a fixed text, and bad_alloc gets its own code.
    const std::vector<Case> cases = {
        {"std::exception", [] { throw std::runtime_error("the disk is gone"); }, URLError::Unknown, "the disk is gone"},
        {"int", [] { throw 7; }, URLError::Unknown, "no std::exception"},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, URLError::DataLengthExceedsMaximum, "not enough memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionUnderTest s;
        auto task = s.session->dataTaskWithURL(peer.url("/bytes/" + std::to_string(kSize)));
        writeBodyInto(*task, std::make_shared<ThrowingSink>(c.thrower));
        task->resume();
        ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
        auto error = s.delegate->error(task->taskIdentifier());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), URLError::kDomain);
        EXPECT_EQ(error->code(), c.code) << error->description();
        const Value* reason = error->userInfo().find(Error::kLocalizedFailureReasonErrorKey);
        ASSERT_TRUE(reason);
        EXPECT_NE(reason->description().find(c.reason), std::string::npos) << reason->description();
        // Fewer than kSize bytes shows the task ended at the throw, not after the whole body had
        // come.
        EXPECT_LT(task->countOfBytesReceived(), kSize);
    }
}

}  // namespace
}  // namespace pellix::platform::urltest
