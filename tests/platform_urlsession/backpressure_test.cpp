// Every request ends: a compressed answer that inflates to many times its
// size, read at any pace, and a transfer held back because its reader is
// behind still ends by its body, its error or its time-out.
#include <algorithm>
#include <cstring>

#include "SessionFixture.h"
#include "platform/URLError.h"

namespace pellix::platform::urltest {
namespace {

constexpr std::int64_t kMiB = 1 << 20;

// Whether the bytes are all zero; memcmp in blocks, which stays quick in the
// sanitizer builds where a loop over every byte does not.
bool allZeroBytes(const Bytes& d) {
    static const std::vector<std::uint8_t> zeros(64 << 10, 0);
    for (std::size_t at = 0; at < d.size(); at += zeros.size()) {
        std::size_t n = std::min(zeros.size(), d.size() - at);
        if (std::memcmp(d.data() + at, zeros.data(), n) != 0) return false;
    }
    return true;
}

enum class Reader { CompletionHandler, Delegate, SlowDelegate };

struct Inflation {
    const char* name;
    std::int64_t size;  // bytes after inflation; about a thousandth of it travels
    Reader reader;
};

class CompressedReply : public ::testing::TestWithParam<Inflation> {};

// Inflated bytes pile up faster than any reader takes them, so the transfer
// pauses and goes on many times; the bytes a resume hands over can fill the
// queue again at once, and the transfer must still go on after that.
TEST_P(CompressedReply, EndsWithItsWholeBody) {
    const Inflation& c = GetParam();
    Peer peer(certs().leaf);
    // Declared before the session, whose callbacks may still use them as it ends.
    std::atomic<std::int64_t> received{0};
    std::atomic<bool> allZero{true};
    std::atomic<bool> handled{false};
    ErrorPtr error;
    SessionUnderTest s;
    s.delegate->keepBodies = false;
    auto count = [&](const Bytes& d) {
        received += static_cast<std::int64_t>(d.size());
        if (!allZeroBytes(d)) allZero = false;
    };
    s.delegate->onData = [&](const auto&, const Bytes& d) {
        count(d);
        if (c.reader == Reader::SlowDelegate) std::this_thread::sleep_for(1ms);
    };
    URL url = peer.url("/gzip/" + std::to_string(c.size));
    // Inflating 48 MiB takes about a second here, ten under the address
    // sanitizer beside a loaded machine's work: the wait allows for more.
    constexpr auto kEnds = 90s;
    std::uint64_t id;
    if (c.reader == Reader::CompletionHandler) {
        auto task = s.session->dataTaskWithURL(url, [&](std::optional<Bytes> body, auto, ErrorPtr e) {
            error = e;
            if (body) count(*body);
            handled = true;
        });
        id = task->taskIdentifier();
        task->resume();
        ASSERT_TRUE(eventually([&] { return handled.load(); }, kEnds)) << "the request never ended";
    } else {
        auto task = s.session->dataTaskWithURL(url);
        id = task->taskIdentifier();
        task->resume();
        ASSERT_TRUE(s.delegate->waitComplete(id, kEnds)) << "the request never ended";
        error = s.delegate->error(id);
    }
    ASSERT_FALSE(error) << error->description();
    EXPECT_EQ(received.load(), c.size);
    EXPECT_TRUE(allZero.load());
}

INSTANTIATE_TEST_SUITE_P(
    Readers, CompressedReply,
    ::testing::Values(Inflation{"Small", 64 << 10, Reader::Delegate},
                      Inflation{"EightMiBHandler", 8 * kMiB, Reader::CompletionHandler},
                      Inflation{"FortyEightMiBHandler", 48 * kMiB, Reader::CompletionHandler},
                      Inflation{"ThirtyTwoMiBDelegate", 32 * kMiB, Reader::Delegate},
                      Inflation{"ThirtyTwoMiBSlowDelegate", 32 * kMiB, Reader::SlowDelegate}),
    [](const auto& info) { return std::string(info.param.name); });

// A transfer paused because its reader is behind keeps its time-out: a
// reader that takes nothing for longer than the request's time-out ends the
// request with it, as a silent server would.
TEST(Backpressure, StuckReaderEndsTheRequestWithItsTimeout) {
    Peer peer(certs().leaf);
    std::atomic<bool> released{false};
    SessionUnderTest s;
    s.delegate->keepBodies = false;
    // The first delivery holds the delegate queue until the task has ended
    // (or a bound passes, which the test then reports).
    s.delegate->onData = [&](const auto& task, const Bytes&) {
        if (released.exchange(true)) return;
        eventually([&] { return task->state() == URLSessionTask::State::Completed; }, 10s);
    };
    URLRequest request(peer.url("/bytes/" + std::to_string(32 * kMiB)));
    request.setTimeoutInterval(0.5);
    auto started = std::chrono::steady_clock::now();
    auto task = s.session->dataTaskWithRequest(request);
    task->resume();
    ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier(), 20s));
    auto error = s.delegate->error(task->taskIdentifier());
    ASSERT_TRUE(error) << "the stuck reader let the request go on for ever";
    EXPECT_EQ(error->code(), static_cast<int>(URLError::TimedOut));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

}  // namespace
}  // namespace pellix::platform::urltest
