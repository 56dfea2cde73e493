// How a socket stream pair hands its events to a queue: run by the thread
// that found them (the reactor, or the main loop's thread reading the
// socket) while it can take the queue (SocketDelivery::InlineWhenIdle) yet
// still as one of the queue's blocks, queued behind the queue's own blocks
// otherwise, in the order they were raised; and one space event for a run of
// writes that drain before it arrives. Against a loopback echo peer of the
// test's own.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/SocketInputStream.h"
#include "platform/SocketOutputStream.h"
#include "platform/SocketReactor.h"
#include "support/TestSupport.h"

using namespace pellix::platform;
using namespace std::chrono_literals;

namespace {

// Accepts one client on a thread of its own and hands its socket, in the
// sockets' default settings, to `serve`, which returns when the client goes
// or `stopping()` turns true (when the peer is destroyed).
class OneClientPeer {
public:
    explicit OneClientPeer(std::function<void(OneClientPeer&, int fd)> serve) : serve_(std::move(serve)) {
        listen_ = pellix::test::listenLoopback(port_, 4);
        thread_ = std::thread([this] { run(); });
    }
    ~OneClientPeer() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
        ::close(listen_);
    }
    int port() const { return port_; }
    bool stopping() const { return stop_; }
    // Waits up to 20 ms for `fd` to be readable.
    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 20) > 0;
    }

private:
    void run() {
        int fd = -1;
        while (!stop_ && fd < 0)
            if (readable(listen_)) fd = ::accept(listen_, nullptr, nullptr);
        fd_ = fd;
        if (fd >= 0) serve_(*this, fd);
    }

    std::function<void(OneClientPeer&, int)> serve_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<int> fd_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends back every byte as it comes, counting in `echoed` (when given) what
// the socket took.
class Echo : public OneClientPeer {
public:
    explicit Echo(std::atomic<std::size_t>* echoed = nullptr)
        : OneClientPeer([echoed](OneClientPeer& peer, int fd) { echo(peer, fd, echoed); }) {}

private:
    static void echo(OneClientPeer& peer, int fd, std::atomic<std::size_t>* echoed) {
        std::uint8_t buf[65536];
        while (!peer.stopping()) {
            if (!readable(fd)) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                const ssize_t m = ::send(fd, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
                if (m <= 0) break;
                off += m;
                if (echoed) *echoed += static_cast<std::size_t>(m);
            }
        }
    }
};

// One delivered event and where it ran.
struct Seen {
    char side;  // 'i' / 'o'
    StreamEvent event;
    bool onReactor;   // on the reactor thread
    bool onMain;      // on the main thread
    bool holdsQueue;  // as a block of the scheduled queue
    int marker;       // the test's marker count when it ran
};

// Records every event; reads what arrives into `received` and writes
// `toSend` as room appears.
class Recorder : public SocketStreamDelegate {
public:
    explicit Recorder(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}
    // Run once, in the next space event's handler (set it on the thread the
    // events run on, or before they start).
    std::function<void(SocketOutputStream&)> onSpace;

    void stream(SocketInputStream& stream, StreamEvent event) override {
        std::lock_guard lock(mutex_);
        seen_.push_back({'i', event, SocketReactor::shared().isReactorThread(), RunLoop::isMainThread(),
                         queue_->isCurrent(), marker_});
        if (event == StreamEvent::HasBytesAvailable) {
            std::uint8_t buf[16384];
            for (std::int64_t n; (n = stream.read(buf, sizeof buf)) > 0;) received_.insert(received_.end(), buf, buf + n);
        }
        cv_.notify_all();
    }
    void stream(SocketOutputStream& stream, StreamEvent event) override {
        std::function<void(SocketOutputStream&)> hook;
        {
            std::lock_guard lock(mutex_);
            seen_.push_back({'o', event, SocketReactor::shared().isReactorThread(), RunLoop::isMainThread(),
                             queue_->isCurrent(), marker_});
            if (event == StreamEvent::HasSpaceAvailable) {
                pump(stream);
                hook = std::exchange(onSpace, nullptr);
            }
            cv_.notify_all();
        }
        if (hook) hook(stream);
    }
    // Writes what is left of toSend as far as the stream takes it.
    void pump(SocketOutputStream& stream) {
        while (sent_ < toSend_.size()) {
            const auto n = stream.write(toSend_.data() + sent_, toSend_.size() - sent_);
            if (n <= 0) break;
            sent_ += static_cast<std::size_t>(n);
        }
    }
    void send(Bytes bytes) {
        std::lock_guard lock(mutex_);
        toSend_.insert(toSend_.end(), bytes.begin(), bytes.end());
    }
    void mark() {
        std::lock_guard lock(mutex_);
        ++marker_;
    }
    bool waitFor(const std::function<bool(const std::vector<Seen>&, const Bytes&)>& done) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 20s, [&] { return done(seen_, received_); });
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    Bytes received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    std::shared_ptr<DispatchQueue> queue_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
    Bytes received_;
    Bytes toSend_;
    std::size_t sent_ = 0;
    int marker_ = 0;
};

struct Pair {
    std::shared_ptr<DispatchQueue> queue;
    SocketStreamPair streams;
    std::shared_ptr<Recorder> recorder;

    // inputOnceOpen: the output opens the pair, and the input is scheduled
    // and opened once the connection is up.
    Pair(int port, SocketDelivery delivery, std::shared_ptr<RunLoop> readLoop = nullptr,
         std::shared_ptr<DispatchQueue> on = nullptr, LoopReading reading = LoopReading::Shared,
         bool inputOnceOpen = false)
        : queue(on ? std::move(on) : DispatchQueue::serial("test.delivery")),
          streams(SocketStreamPair::create("127.0.0.1", static_cast<std::uint32_t>(port))),
          recorder(std::make_shared<Recorder>(queue)) {
        streams.input->setDelegate(recorder);
        streams.output->setDelegate(recorder);
        const auto scheduleInput = [&] {
            streams.input->scheduleInQueue(queue, delivery, readLoop);
            streams.input->setLoopReading(reading);
        };
        if (!inputOnceOpen) scheduleInput();
        streams.output->scheduleInQueue(queue, delivery);
        if (!inputOnceOpen) streams.input->open();
        streams.output->open();
        if (!inputOnceOpen) return;
        const bool opened = waitOpen();
        EXPECT_TRUE(opened);
        scheduleInput();
        streams.input->open();
        // The reactor hands the reading over on its own thread, and the new
        // registration then reports the socket writable once, on which the
        // reactor reads what waits, as after any space event. Two blocks
        // posted one after the other: the report, ready before the second
        // block's wake-up, has been handled once that block has run.
        for (int round = 0; round < 2; ++round) {
            std::promise<void> passed;
            SocketReactor::shared().post([&] { passed.set_value(); });
            passed.get_future().wait();
        }
    }
    ~Pair() {
        queue->sync([&] {
            streams.input->close();
            streams.output->close();
        });
    }
    bool waitOpen() {
        return recorder->waitFor([](const std::vector<Seen>& seen, const Bytes&) {
            for (const auto& s : seen)
                if (s.side == 'o' && s.event == StreamEvent::HasSpaceAvailable) return true;
            return false;
        });
    }
    bool waitReceived(std::size_t n) {
        return recorder->waitFor([n](const std::vector<Seen>&, const Bytes& r) { return r.size() >= n; });
    }
};

Bytes pattern(std::size_t n, std::size_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed + i / 251) & 0xff);
    return b;
}

// Waits for the peer to have echoed `size` bytes, which on loopback are then
// in our socket, and checks that none of them was read: no input event, and
// nothing in the stream's buffer.
void expectEchoLeftInTheSocket(Pair& pair, const std::atomic<std::size_t>& echoed, std::size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (echoed.load() < size && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(echoed.load(), size);
    std::this_thread::sleep_for(50ms);  // a reactor that read would have raised the event by now
    EXPECT_FALSE(pair.streams.input->hasBytesAvailable());
    for (const auto& s : pair.recorder->seen())
        EXPECT_FALSE(s.side == 'i' && s.event == StreamEvent::HasBytesAvailable) << "read by the reactor";
}

// The main loop driven by the library's own thread for the length of a case.
struct MainLoopThread {
    MainLoopThread() { RunLoop::startMainLoopThread(); }
    ~MainLoopThread() { RunLoop::stopMainLoopThread(); }
};

// The finder of the input's events: the reactor, or the main loop's thread,
// which then reads the socket itself.
TEST(SocketEventDelivery, InlineEventsRunOnTheFindersThreadAsTheQueuesBlockAndWaitBehindABusyQueue) {
    for (const bool onLoop : {false, true}) {
        SCOPED_TRACE(onLoop ? "read on the main loop's thread" : "read on the reactor");
        std::optional<MainLoopThread> loop;
        if (onLoop) loop.emplace();
        Echo echo;
        Pair pair(echo.port(), SocketDelivery::InlineWhenIdle, onLoop ? RunLoop::main() : nullptr);
        ASSERT_TRUE(pair.waitOpen());
        // Writes that go whole raise no space event, which could still
        // occupy the queue when their echo comes back.
        pair.streams.output->setSpaceEventsAfterShortWritesOnly(true);

        // Idle queue: the echo's bytes are handed over by the finder's thread
        // itself. Exchanges written from this thread, until one was (on a
        // machine whose cores are all busy, the loop's thread may be off its
        // core, not waiting, when many an echo comes, and the reactor takes
        // those).
        const auto foundInline = [&] {
            for (const auto& s : pair.recorder->seen())
                if (s.side == 'i' && s.event == StreamEvent::HasBytesAvailable && (onLoop ? s.onMain : s.onReactor))
                    return true;
            return false;
        };
        Bytes first;
        for (int i = 0; i < 20 || (i < 400 && !foundInline()); ++i) {
            const Bytes piece = pattern(10, static_cast<std::size_t>(i));
            ASSERT_EQ(pair.streams.output->write(piece.data(), piece.size()), 10);
            first.insert(first.end(), piece.begin(), piece.end());
            ASSERT_TRUE(pair.waitReceived(first.size()));
        }

        // Busy queue: the next bytes arrive while one of the queue's blocks runs;
        // their event waits behind it instead of running beside it.
        const Bytes second = pattern(200, 3);
        std::promise<void> release;
        auto released = release.get_future().share();
        pair.queue->async([&, released] {
            pair.recorder->send(second);
            pair.recorder->pump(*pair.streams.output);
            released.wait();
            pair.recorder->mark();
        });
        // The echo is in the stream's buffer (so its event has been raised)
        // before the block lets the queue go.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!pair.streams.input->hasBytesAvailable() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(pair.streams.input->hasBytesAvailable());
        release.set_value();
        ASSERT_TRUE(pair.waitReceived(first.size() + second.size()));

        Bytes all = first;
        all.insert(all.end(), second.begin(), second.end());
        EXPECT_EQ(pair.recorder->received(), all);
        bool inlineSeen = false, afterBlock = false;
        for (const auto& s : pair.recorder->seen()) {
            EXPECT_TRUE(s.holdsQueue) << "an event ran outside the queue";
            if (s.side == 'i' && s.event == StreamEvent::HasBytesAvailable) {
                if (s.marker == 0 && (onLoop ? s.onMain : s.onReactor)) inlineSeen = true;
                if (s.marker == 1) afterBlock = true;
            }
        }
        EXPECT_TRUE(inlineSeen) << "no event ran on the finder's thread while the queue was idle";
        EXPECT_TRUE(afterBlock) << "the second echo's event did not wait for the block holding the queue";
    }
}

// A pair given the main loop as its reader is still read while nobody turns
// that loop: the reactor reads what the loop's thread, not waiting in it,
// does not, and runs the events on the idle queue.
TEST(SocketEventDelivery, ReadingNeverWaitsForTheReadingLoopToTurn) {
    Echo echo;
    Pair pair(echo.port(), SocketDelivery::InlineWhenIdle, RunLoop::main());
    ASSERT_TRUE(pair.waitOpen());
    const Bytes payload = pattern(600 * 1024, 5);  // past the input buffer: reading pauses and resumes
    pair.queue->async([&] {
        pair.recorder->send(payload);
        pair.recorder->pump(*pair.streams.output);
    });
    ASSERT_TRUE(pair.waitReceived(payload.size()));
    EXPECT_EQ(pair.recorder->received(), payload);
    for (const auto& s : pair.recorder->seen()) {
        EXPECT_TRUE(s.holdsQueue);
        EXPECT_FALSE(s.onMain) << "the main loop ran an event while nobody turned it";
    }
}

// Asked to, the loop's thread alone reads: what comes while nobody turns the
// loop stays in the socket (no event, nothing in the stream's buffer), and
// the loop's thread reads it all once it turns, running the events as the
// queue's blocks. So too when the output opened the pair before the input
// was scheduled, which a connect on other threads makes a race: the loop
// takes up reading then.
TEST(SocketEventDelivery, ReadByTheLoopAloneWhatComesWaitsInTheSocketUntilTheLoopTurns) {
    for (const bool inputOnceOpen : {false, true}) {
        SCOPED_TRACE(inputOnceOpen ? "input scheduled once the pair was open" : "input scheduled with the output");
        std::atomic<std::size_t> echoed{0};
        Echo echo(&echoed);
        Pair pair(echo.port(), SocketDelivery::InlineWhenIdle, RunLoop::main(), nullptr, LoopReading::LoopAlone,
                  inputOnceOpen);
        ASSERT_TRUE(pair.waitOpen());
        const Bytes payload = pattern(64 * 1024, 9);
        pair.queue->async([&] {
            pair.recorder->send(payload);
            pair.recorder->pump(*pair.streams.output);
        });
        expectEchoLeftInTheSocket(pair, echoed, payload.size());
        if (HasFatalFailure()) return;

        ASSERT_TRUE(
            RunLoop::main()->runUntil([&] { return pair.recorder->received().size() >= payload.size(); }, 20));
        EXPECT_EQ(pair.recorder->received(), payload);
        for (const auto& s : pair.recorder->seen()) {
            EXPECT_TRUE(s.holdsQueue);
            if (s.side == 'i' && s.event == StreamEvent::HasBytesAvailable) {
                EXPECT_TRUE(s.onMain) << "read off the loop";
            }
        }
    }
}

// Read on the queue, the queue's own blocks read the socket: what comes while
// the queue is busy stays in the socket (no event, nothing in the stream's
// buffer), and is read once the queue is free. A stream larger than every
// buffer on the way then goes round the echo whole, so reading pauses and
// resumes, and writes wait for the writable edge, with the queue reading.
TEST(SocketEventDelivery, ReadOnTheQueueWhatComesWaitsInTheSocketWhileTheQueueIsBusy) {
    std::atomic<std::size_t> echoed{0};
    Echo echo(&echoed);
    Pair pair(echo.port(), SocketDelivery::ReadOnQueue);
    ASSERT_TRUE(pair.waitOpen());
    const Bytes first = pattern(64 * 1024, 3);
    std::promise<void> release;
    pair.queue->async([&] {
        pair.recorder->send(first);
        pair.recorder->pump(*pair.streams.output);
    });
    pair.queue->async([held = release.get_future().share()] { held.wait(); });
    struct Release {
        std::promise<void>& p;
        bool done = false;
        void operator()() {
            if (!std::exchange(done, true)) p.set_value();
        }
        ~Release() { (*this)(); }
    } releaseQueue{release};
    expectEchoLeftInTheSocket(pair, echoed, first.size());
    if (HasFatalFailure()) return;
    releaseQueue();
    ASSERT_TRUE(pair.waitReceived(first.size()));

    const Bytes second = pattern(4 * 1024 * 1024, 5);
    pair.queue->async([&] {
        pair.recorder->send(second);
        pair.recorder->pump(*pair.streams.output);
    });
    ASSERT_TRUE(pair.waitReceived(first.size() + second.size()));
    Bytes all = first;
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(pair.recorder->received(), all);
    for (const auto& s : pair.recorder->seen()) EXPECT_TRUE(s.holdsQueue);
}

// On the main queue the main loop's thread reads the socket and runs what it
// finds at once, but never ahead of the pair's events still waiting in the
// main queue. Here a space event is raised inside a turn that has the
// socket's readiness in hand already (the reactor, which would otherwise read
// what comes while the loop's thread is busy, is held up meanwhile): the echo
// the turn then reads must wait for that event, raised first.
TEST(SocketEventDelivery, OnTheMainQueueAFoundEventWaitsForThePairsQueuedOnes) {
    Echo echo;
    Pair pair(echo.port(), SocketDelivery::InlineWhenIdle, nullptr, DispatchQueue::main());
    const auto pumpUntil = [&](std::size_t received) {
        return RunLoop::main()->runUntil([&] { return pair.recorder->received().size() >= received; }, 20);
    };
    ASSERT_TRUE(RunLoop::main()->runUntil(
        [&] {
            for (const auto& s : pair.recorder->seen())
                if (s.side == 'o' && s.event == StreamEvent::HasSpaceAvailable) return true;
            return false;
        },
        20));
    const Bytes a = pattern(10, 1), b = pattern(10, 2);
    pair.recorder->onSpace = [&](SocketOutputStream& out) {
        pair.recorder->mark();
        ASSERT_EQ(out.write(b.data(), b.size()), 10);  // raises a space event, queued behind this one
        std::this_thread::sleep_for(100ms);            // its echo comes while the turn goes on
    };
    std::promise<void> release, holding;
    SocketReactor::shared().post([held = release.get_future().share(), &holding] {
        holding.set_value();
        held.wait();
    });
    struct Release {
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    } releaseAtEnd{release};
    // Held before A goes: a reactor still free when A's echo came would read
    // it itself and rightly queue it ahead of the space event raised later.
    holding.get_future().wait();
    // A's space event waits in the main queue, and A's echo in the socket,
    // when the turn starts.
    ASSERT_EQ(pair.streams.output->write(a.data(), a.size()), 10);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(pumpUntil(20));
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(pair.recorder->received(), both);
    int spaceAfterB = -1, firstBytes = -1, i = 0;
    for (const auto& s : pair.recorder->seen()) {
        EXPECT_TRUE(s.onMain && s.holdsQueue) << "an event ran off the main queue";
        if (s.marker == 1 && s.side == 'o' && s.event == StreamEvent::HasSpaceAvailable && spaceAfterB < 0)
            spaceAfterB = i;
        if (s.side == 'i' && s.event == StreamEvent::HasBytesAvailable && firstBytes < 0) firstBytes = i;
        ++i;
    }
    ASSERT_GE(spaceAfterB, 0);
    ASSERT_GE(firstBytes, 0);
    EXPECT_LT(spaceAfterB, firstBytes) << "the echo found by the loop overtook the space event queued before it";
}

TEST(SocketEventDelivery, MegabytesEchoInOrderWithEventsInlineOrQueued) {
    for (const auto delivery : {SocketDelivery::InlineWhenIdle, SocketDelivery::Queued}) {
        SCOPED_TRACE(delivery == SocketDelivery::InlineWhenIdle ? "inline when idle" : "queued");
        Echo echo;
        Pair pair(echo.port(), delivery);
        ASSERT_TRUE(pair.waitOpen());
        // More than both stream buffers: the writer has to wait for space events.
        const Bytes payload = pattern(3 * 1024 * 1024 + 5);
        pair.queue->async([&] {
            pair.recorder->send(payload);
            pair.recorder->pump(*pair.streams.output);
        });
        ASSERT_TRUE(pair.waitReceived(payload.size()));
        EXPECT_EQ(pair.recorder->received(), payload);
        for (const auto& s : pair.recorder->seen()) EXPECT_TRUE(s.holdsQueue);
    }
}

TEST(SocketEventDelivery, WritesThatDrainBeforeTheirSpaceEventArrivesShareIt) {
    Echo echo;
    Pair pair(echo.port(), SocketDelivery::Queued);
    ASSERT_TRUE(pair.waitOpen());
    const auto spaceEvents = [&] {
        int n = 0;
        for (const auto& s : pair.recorder->seen()) n += s.side == 'o' && s.event == StreamEvent::HasSpaceAvailable;
        return n;
    };
    const int before = spaceEvents();
    // Small writes from one block: each goes to the socket at once, and the
    // space event the first raises is still queued behind this block.
    constexpr int kWrites = 500;
    pair.queue->sync([&] {
        const Bytes chunk = pattern(16);
        for (int i = 0; i < kWrites; ++i) ASSERT_EQ(pair.streams.output->write(chunk.data(), chunk.size()), 16);
    });
    ASSERT_TRUE(pair.waitReceived(kWrites * 16));
    pair.queue->sync([] {});
    const int after = spaceEvents() - before;
    // The writer still hears that the stream drained, once, not once a write.
    EXPECT_GE(after, 1);
    EXPECT_LE(after, 2);
}

// A peer in its sockets' default settings (Nagle's algorithm on) holds a
// small write while an earlier one is unacknowledged. After a few rounds of
// questions and answers the client's kernel delays its acknowledgements (up
// to 40 ms) to let an answer carry them; so when the peer sends two small
// writes and the handler reads the first and answers nothing, the second
// waits for that delay unless the stream acknowledges at once.
class NaglePeer : public OneClientPeer {
public:
    static constexpr int kRounds = 8;
    NaglePeer() : NaglePeer(std::make_shared<std::atomic<int>>(-1)) {}
    // Bytes the peer's socket holds back, not yet sent; -1 before the two
    // last writes.
    int unsent() const {
        const int fd = *lastWrites_;
        int n = -1;
        return fd >= 0 && ::ioctl(fd, SIOCOUTQNSD, &n) == 0 ? n : -1;
    }

private:
    // The socket, once the two last writes are made; shared with the
    // peer's thread, which starts before this object is whole.
    explicit NaglePeer(std::shared_ptr<std::atomic<int>> lastWrites)
        : OneClientPeer([lastWrites](OneClientPeer& peer, int fd) { talk(peer, fd, *lastWrites); }),
          lastWrites_(std::move(lastWrites)) {}

    static void talk(OneClientPeer& peer, int fd, std::atomic<int>& lastWrites) {
        for (int round = 0; round <= kRounds && !peer.stopping();) {
            if (!readable(fd)) continue;
            char c = 0;
            if (::recv(fd, &c, 1, 0) != 1) return;
            ++round;
            if (round <= kRounds) {
                ::send(fd, "r", 1, MSG_NOSIGNAL);
            } else {
                ::send(fd, "a", 1, MSG_NOSIGNAL);
                ::send(fd, "b", 1, MSG_NOSIGNAL);
                lastWrites = fd;
            }
        }
    }

    std::shared_ptr<std::atomic<int>> lastWrites_;
};

// Answers every "r" with a "q" in the handler that read it; answers nothing
// to anything else.
class Answerer : public SocketStreamDelegate {
public:
    std::weak_ptr<SocketOutputStream> output;
    void stream(SocketInputStream& stream, StreamEvent event) override {
        if (event != StreamEvent::HasBytesAvailable) return;
        char buf[64];
        for (std::int64_t n; (n = stream.read(reinterpret_cast<std::uint8_t*>(buf), sizeof buf)) > 0;) {
            std::lock_guard lock(mutex_);
            for (std::int64_t i = 0; i < n; ++i) {
                received_ += buf[i];
                if (buf[i] == 'r')
                    if (auto out = output.lock()) out->write(reinterpret_cast<const std::uint8_t*>("q"), 1);
            }
            cv_.notify_all();
        }
    }
    bool waitFor(char c) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 20s, [&] { return received_.find(c) != std::string::npos; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string received_;
};

// Read by a loop's thread, the acknowledgement waits for the loop's next
// turn, whose blocks may answer (callbacks on the main queue); it still goes
// once that turn ends with nothing written.
TEST(SocketEventDelivery, AHandlerThatAnswersNothingLetsANaglePeerSendItsNextWriteAtOnce) {
    for (const bool onLoop : {false, true}) {
        SCOPED_TRACE(onLoop ? "read by the main loop alone" : "read on the reactor, queued");
        std::optional<MainLoopThread> loop;
        if (onLoop) loop.emplace();
        NaglePeer peer;
        auto queue = DispatchQueue::serial("test.quickack");
        auto streams = SocketStreamPair::create("127.0.0.1", static_cast<std::uint32_t>(peer.port()));
        auto answerer = std::make_shared<Answerer>();
        answerer->output = streams.output;
        streams.input->setDelegate(answerer);
        const auto delivery = onLoop ? SocketDelivery::InlineWhenIdle : SocketDelivery::Queued;
        streams.input->scheduleInQueue(queue, delivery, onLoop ? RunLoop::main() : nullptr);
        if (onLoop) streams.input->setLoopReading(LoopReading::LoopAlone);
        streams.output->scheduleInQueue(queue, delivery);
        streams.input->open();
        streams.output->open();
        queue->async([&] { streams.output->write(reinterpret_cast<const std::uint8_t*>("q"), 1); });
        ASSERT_TRUE(answerer->waitFor('a'));
        // The block that delivered "a" is over once this one runs.
        queue->sync([] {});
        // On the loop, its acknowledgement waits for the end of the turn
        // after the one that read "a": over once a block of a later turn ran.
        if (onLoop)
            for (int turn = 0; turn < 2; ++turn) DispatchQueue::main()->sync([] {});
        // Its acknowledgement went out as the block (or turn) ended, and on
        // loopback the peer's kernel sent "b" on receiving it. Without it the
        // peer holds "b" for at least 40 ms; a little slack covers a machine
        // slow to hand the acknowledgement over.
        const auto deadline = std::chrono::steady_clock::now() + 20ms;
        while (peer.unsent() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(peer.unsent(), 0) << "the peer still holds its second write";
        EXPECT_TRUE(answerer->waitFor('b'));
        queue->sync([&] {
            streams.input->close();
            streams.output->close();
        });
    }
}

}  // namespace
