// The platform's socket stream pair against real loopback peers: a TCP
// server in the test, `openssl s_server` for TLS.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "TransportTestUtil.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/ServerTrust.h"
#include "platform/SocketInputStream.h"
#include "platform/SocketOutputStream.h"

using namespace pellix;
using namespace pellix::platform;
using namespace std::chrono_literals;
using pellix::test::TCPServer;
using pellix::test::Waiter;

namespace {

// Records every event of both streams; reads what arrives into `received`
// and keeps writing `toSend` as room appears.
class Recorder : public SocketStreamDelegate {
public:
    // The waiter's mutex guards every field of the recorder. Each callback takes it, records the
    // event and notifies, so a test thread can waitFor a predicate on these fields, and it must
    // hold the same lock when it reads them directly.
    Waiter waiter;
    // Events of both streams in the order they were delivered, tagged 'i' for the input and 'o'
    // for the output; count() scans this list.
    std::vector<std::pair<char, StreamEvent>> events;  // 'i' / 'o'
    Bytes received;
    // Bytes the output still has to send. pump() writes from offset `sent`, which only grows, so a
    // later has-space event resumes where a short write stopped.
    Bytes toSend;
    std::size_t sent = 0;
    ErrorPtr error;
    // When false, HasBytesAvailable is still recorded but nothing is read, so the bytes stay in
    // the stream. It is atomic because tests flip it without taking the waiter's lock.
    std::atomic<bool> readInHandler{true};
    // Events delivered off the main thread, or outside the main queue.
    int offMain = 0;

    void stream(SocketInputStream& stream, StreamEvent event) override {
        std::lock_guard lock(waiter.mutex());
        events.emplace_back('i', event);
        // Counts an event as off main when the thread is not the main run loop's or the main queue
        // is not current. Only the main-loop tests expect this to stay at 0; a pair on its own
        // serial queue raises it on every event.
        offMain += !RunLoop::isMainThread() || !DispatchQueue::main()->isCurrent();
        if (event == StreamEvent::HasBytesAvailable && readInHandler) {
            // One read of at most 1,000 bytes per event. With megabytes arriving, the stream's
            // buffer fills and reading has to resume on later has-bytes events.
            std::uint8_t buf[1000];
            auto n = stream.read(buf, sizeof buf);
            // A read of 0 (nothing waiting) or below 0 (failure) adds nothing.
            if (n > 0) received.insert(received.end(), buf, buf + n);
        }
        // Only the last error is kept, whichever stream reported it.
        if (event == StreamEvent::ErrorOccurred) error = stream.streamError();
        waiter.notify();
    }
    void stream(SocketOutputStream& stream, StreamEvent event) override {
        std::lock_guard lock(waiter.mutex());
        events.emplace_back('o', event);
        offMain += !RunLoop::isMainThread() || !DispatchQueue::main()->isCurrent();
        if (event == StreamEvent::HasSpaceAvailable) pump(stream);
        if (event == StreamEvent::ErrorOccurred) error = stream.streamError();
        waiter.notify();
    }
    // Writes until everything is sent or a write returns 0 or less (buffer full or failure). It is
    // called with the waiter's lock held, from the has-space callback.
    void pump(SocketOutputStream& stream) {
        while (sent < toSend.size()) {
            auto n = stream.write(toSend.data() + sent, toSend.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    int count(char side, StreamEvent event) {
        int n = 0;
        for (auto& [s, e] : events) n += (s == side && e == event);
        return n;
    }
};

// A stream pair delivered on its own serial queue. open() is separate from the constructor, so a
// test can fill toSend first and the first has-space event finds data to pump.
struct Pair {
    SocketStreamPair streams;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial("test.streams");

    // TLS settings are applied to the input stream only, and a refusal fails the test but the pair
    // is still built.
    Pair(const std::string& host, std::uint32_t port, const std::optional<TLSSettings>& tls = std::nullopt)
        : streams(SocketStreamPair::create(host, port)) {
        if (tls) {
            EXPECT_TRUE(streams.input->setTLSSettings(*tls));
        }
        streams.input->setDelegate(recorder);
        streams.output->setDelegate(recorder);
        streams.input->scheduleInQueue(queue);
        streams.output->scheduleInQueue(queue);
    }
    void open() {
        streams.input->open();
        streams.output->open();
    }
    // Closes both streams on their own serial queue, after any callback already running there has
    // finished.
    ~Pair() {
        queue->sync([&] {
            streams.input->close();
            streams.output->close();
        });
    }
};

// The bytes are not periodic at 256: i=1 gives 7, i=251 gives (1757+1)&0xff = 222. A chunk that is
// lost, doubled or shifted by a multiple of 256 therefore shows up in the comparison.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
    return b;
}

// Reads `n` bytes from `fd` into `all`; false when the peer ends first.
bool receiveAll(int fd, std::size_t n, Bytes& all) {
    // recv returns 0 when the peer closes and below 0 on failure. Both end the loop with false,
    // leaving in `all` whatever had arrived.
    std::uint8_t buf[65536];
    while (all.size() < n) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return false;
        all.insert(all.end(), buf, buf + got);
    }
    return true;
}

TEST(SocketStreamPair, EchoesMegabytesInOrderThroughBothBuffers) {
    // The server reads everything before echoing, so the client's output
    // buffer fills and must resume on has-space events.
    const Bytes payload = pattern(3 * 1024 * 1024 + 17);
    TCPServer server([&](int fd) {
        Bytes all;
        if (!receiveAll(fd, payload.size(), all)) return;
        ::send(fd, all.data(), all.size(), MSG_NOSIGNAL);
    });
    Pair pair("127.0.0.1", server.port());
    pair.recorder->toSend = payload;
    pair.open();
    auto& r = *pair.recorder;
    // Stops early on any error and allows 20 seconds for the megabytes to make the round trip.
    ASSERT_TRUE(r.waiter.waitFor([&] { return r.received.size() >= payload.size() || r.error; }, 20s));
    // The server closes after echoing: the end comes once all was read.
    ASSERT_TRUE(r.waiter.waitFor([&] { return r.count('i', StreamEvent::EndEncountered) == 1; }));
    std::lock_guard lock(r.waiter.mutex());
    EXPECT_FALSE(r.error);
    // The buffers are compared with == inside EXPECT_TRUE, so a failure does not print both 3 MiB
    // buffers.
    EXPECT_TRUE(r.received == payload);
    EXPECT_EQ(r.count('i', StreamEvent::OpenCompleted), 1);
    EXPECT_EQ(r.count('o', StreamEvent::OpenCompleted), 1);
    // More than one has-space event: the one after opening, and at least one after the full output
    // buffer drained.
    EXPECT_GT(r.count('o', StreamEvent::HasSpaceAvailable), 1);
    EXPECT_EQ(pair.streams.input->streamStatus(), InputStream::Status::AtEnd);
    EXPECT_EQ(r.count('i', StreamEvent::ErrorOccurred), 0);
}

TEST(SocketStreamPair, HandlerThatDoesNotReadIsToldAgainOnlyWhenNewBytesCome) {
    // `step` lets the test release the server: 1 sends the second three bytes, and 2 lets the
    // server return once the checks are done.
    std::atomic<int> step{0};
    TCPServer server([&](int fd) {
        ::send(fd, "abc", 3, MSG_NOSIGNAL);
        while (step < 1) std::this_thread::sleep_for(5ms);
        ::send(fd, "def", 3, MSG_NOSIGNAL);
        while (step < 2) std::this_thread::sleep_for(5ms);
    });
    Pair pair("127.0.0.1", server.port());
    auto& r = *pair.recorder;
    r.readInHandler = false;
    pair.open();
    ASSERT_TRUE(r.waiter.waitFor([&] { return r.count('i', StreamEvent::HasBytesAvailable) == 1; }));
    // After 100 ms, a 0 ms wait still sees exactly one event: unread bytes alone bring no repeat.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(r.waiter.waitFor([&] { return r.count('i', StreamEvent::HasBytesAvailable) == 1; }, 0ms));
    EXPECT_TRUE(pair.streams.input->hasBytesAvailable());
    step = 1;
    // New bytes from the peer bring a second event even though the first bytes were never read.
    ASSERT_TRUE(r.waiter.waitFor([&] { return r.count('i', StreamEvent::HasBytesAvailable) == 2; }));
    std::uint8_t buf[16];
    // Both sends come back in one read into the 16-byte buffer: 3 + 3 = 6.
    EXPECT_EQ(pair.streams.input->read(buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, buf + 6), "abcdef");
    EXPECT_EQ(pair.streams.input->read(buf, sizeof buf), 0);  // nothing waits, not the end
    EXPECT_EQ(pair.streams.input->streamStatus(), InputStream::Status::Open);
    // Releases the server thread, which was looping until step reached 2.
    step = 2;
}

TEST(SocketStreamPair, ConnectFailuresReachBothStreamsOnce) {
    struct Case {
        std::string host;
        std::uint32_t port;
        std::string domain;
        std::int64_t code;
    };
    // A port from freePort that nothing listens on, so the connect is refused.
    int closedPort = pellix::test::freePort();
    for (const Case& c : {Case{"127.0.0.1", static_cast<std::uint32_t>(closedPort), "NSPOSIXErrorDomain", ECONNREFUSED},
                          Case{"127.0.0.1", 70000, "kCFErrorDomainCFNetwork", 2}}) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        Pair pair(c.host, c.port);
        pair.open();
        auto& r = *pair.recorder;
        ASSERT_TRUE(r.waiter.waitFor([&] {
            return r.count('i', StreamEvent::ErrorOccurred) == 1 && r.count('o', StreamEvent::ErrorOccurred) == 1;
        }));
        // After a 50 ms pause there must still be exactly two events, one error per stream, with
        // no OpenCompleted or anything else.
        std::this_thread::sleep_for(50ms);
        std::lock_guard lock(r.waiter.mutex());
        EXPECT_EQ(r.events.size(), 2u);
        // r.error holds whichever stream's error came last; both streams are expected to carry the
        // same domain and code.
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->domain(), c.domain);
        EXPECT_EQ(r.error->code(), c.code);
        EXPECT_EQ(pair.streams.output->streamStatus(), OutputStream::Status::Error);
        std::uint8_t b = 0;
        // Once failed, both write and read return -1.
        EXPECT_EQ(pair.streams.output->write(&b, 1), -1);
        EXPECT_EQ(pair.streams.input->read(&b, 1), -1);
    }
}

TEST(SocketStreamPair, CloseDeliversNothingMoreAndStillSendsWhatWasWritten) {
    Waiter serverSide;
    std::string got;
    // Guarded by serverSide's mutex and set when the server's recv loop ends, which happens on the
    // client's close (0) or a failure.
    bool done = false;
    TCPServer server([&](int fd) {
        char buf[256];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            std::lock_guard lock(serverSide.mutex());
            got.append(buf, buf + n);
        }
        std::lock_guard lock(serverSide.mutex());
        done = true;
        serverSide.notify();
    });
    Pair pair("127.0.0.1", server.port());
    pair.open();
    auto& r = *pair.recorder;
    // Waits for space so the write below is taken at once.
    ASSERT_TRUE(r.waiter.waitFor([&] { return r.count('o', StreamEvent::HasSpaceAvailable) >= 1; }));
    // The write and both closes run in one block on the streams' queue, so no callback can run
    // between them.
    pair.queue->sync([&] {
        const std::string bye = "last words";
        // 10 is the length of "last words"; the whole string is taken.
        EXPECT_EQ(pair.streams.output->write(reinterpret_cast<const std::uint8_t*>(bye.data()), bye.size()), 10);
        pair.streams.output->close();
        pair.streams.input->close();
    });
    // The server reads the full text before it sees the end, so a close right after a write still
    // sends what was written.
    ASSERT_TRUE(serverSide.waitFor([&] { return done; }));
    EXPECT_EQ(got, "last words");
    std::size_t before;
    {
        std::lock_guard lock(r.waiter.mutex());
        before = r.events.size();
    }
    // An empty sync lets everything queued before it run. An unchanged event count then shows that
    // the close delivered nothing more.
    pair.queue->sync([] {});
    std::lock_guard lock(r.waiter.mutex());
    EXPECT_EQ(r.events.size(), before);
    EXPECT_EQ(pair.streams.input->streamStatus(), InputStream::Status::Closed);
}

TEST(SocketStreamPair, EventsCanBeScheduledOnTheMainRunLoop) {
    TCPServer server([](int fd) { ::send(fd, "hi", 2, MSG_NOSIGNAL); });
    auto streams = SocketStreamPair::create("localhost", static_cast<std::uint32_t>(server.port()));
    auto recorder = std::make_shared<Recorder>();
    streams.input->setDelegate(recorder);
    // Only the input is set up and opened, and it is scheduled on the main run loop instead of a
    // queue.
    streams.input->scheduleInRunLoop(RunLoop::main());
    streams.input->open();
    bool onMain = false;
    // runUntil drives the main loop from this thread for up to 10 seconds; the predicate records
    // whether it runs on the main thread.
    ASSERT_TRUE(RunLoop::main()->runUntil(
        [&] {
            std::lock_guard lock(recorder->waiter.mutex());
            onMain = RunLoop::isMainThread();
            return recorder->count('i', StreamEvent::EndEncountered) == 1;
        },
        10));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(std::string(recorder->received.begin(), recorder->received.end()), "hi");
    streams.input->close();
}

// A pair on the main queue with inline delivery, as the MQTT transport has
// it: the main loop's thread reads the socket and runs what it finds, and the
// writer hears of space only after a short write. Each case's peer does one
// thing to it; every event must still come on the main thread, as the main
// queue's.
struct MainLoopPair {
    SocketStreamPair streams;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    explicit MainLoopPair(int port, const std::optional<TLSSettings>& tls = std::nullopt)
        : streams(SocketStreamPair::create(tls ? "localhost" : "127.0.0.1", static_cast<std::uint32_t>(port))) {
        if (tls) {
            EXPECT_TRUE(streams.input->setTLSSettings(*tls));
        }
        streams.input->setDelegate(recorder);
        streams.output->setDelegate(recorder);
        // Both streams are on the main queue with InlineWhenIdle delivery.
        streams.input->scheduleInQueue(DispatchQueue::main(), SocketDelivery::InlineWhenIdle);
        streams.output->scheduleInQueue(DispatchQueue::main(), SocketDelivery::InlineWhenIdle);
        // From here on, HasSpaceAvailable comes after the open and afterwards only once a write
        // the stream accepted in part has drained.
        streams.output->setSpaceEventsAfterShortWritesOnly(true);
        // Opened in the constructor, so tests set toSend afterwards, under the waiter's lock and
        // before pumping the loop.
        streams.input->open();
        streams.output->open();
    }
    // Closes directly, on the thread that drives the main loop, then turns the loop for 20 ms.
    ~MainLoopPair() {
        streams.input->close();
        streams.output->close();
        // Events queued before the close find the streams closed.
        RunLoop::main()->runUntil([] { return false; }, 0.02);
    }
    // Turns the main loop for up to `seconds`, testing `done` under the recorder's lock, and
    // returns whether it became true in time.
    bool pumpUntil(const std::function<bool(Recorder&)>& done, double seconds = 20) {
        return RunLoop::main()->runUntil(
            [&] {
                std::lock_guard lock(recorder->waiter.mutex());
                return done(*recorder);
            },
            seconds);
    }
};

// Megabytes both ways, the server echoing only once it has read them all
// and then closing: the writer's buffer fills (space comes after its short
// writes), the reader takes 1,000 bytes an event so its buffer fills and
// reading pauses and resumes, and the end comes once, after the last byte.
TEST(SocketStreamPairOnTheMainLoop, MegabytesComeBackInOrderAndTheEndOnceAfterTheLastByte) {
    const Bytes payload = pattern(3 * 1024 * 1024 + 17);
    TCPServer server([&](int fd) {
        Bytes all;
        if (!receiveAll(fd, payload.size(), all)) return;
        // send may take only part of what it is given, so the echo loops until every byte is out,
        // and stops on failure.
        for (std::size_t at = 0; at < all.size();) {
            ssize_t n = ::send(fd, all.data() + at, all.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    });
    MainLoopPair pair(server.port());
    {
        std::lock_guard lock(pair.recorder->waiter.mutex());
        pair.recorder->toSend = payload;
    }
    ASSERT_TRUE(pair.pumpUntil([](Recorder& r) { return r.count('i', StreamEvent::EndEncountered) == 1 || r.error; }));
    // Another 50 ms of the loop, so any event arriving after the end is recorded before the
    // checks.
    RunLoop::main()->runUntil([] { return false; }, 0.05);
    std::lock_guard lock(pair.recorder->waiter.mutex());
    auto& r = *pair.recorder;
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.received == payload) << r.received.size() << " of " << payload.size();
    EXPECT_EQ(r.count('i', StreamEvent::EndEncountered), 1);
    EXPECT_EQ(r.count('i', StreamEvent::OpenCompleted), 1);
    EXPECT_GT(r.count('o', StreamEvent::HasSpaceAvailable), 1);  // the open's, then after short writes
    EXPECT_EQ(r.offMain, 0);
    // Each stream: opened first; the input's end is its last event.
    std::vector<StreamEvent> in, out;
    // Splits the events by stream and keeps their order.
    for (auto& [side, event] : r.events) (side == 'i' ? in : out).push_back(event);
    ASSERT_FALSE(in.empty());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(in.front(), StreamEvent::OpenCompleted);
    EXPECT_EQ(out.front(), StreamEvent::OpenCompleted);
    EXPECT_EQ(in.back(), StreamEvent::EndEncountered);
    EXPECT_EQ(pair.streams.input->streamStatus(), InputStream::Status::AtEnd);
}

// Writes the socket takes whole bring no space event after the open's; one
// the stream's buffer refuses in part brings one once the rest has gone, and
// every byte taken reaches the peer.
TEST(SocketStreamPairOnTheMainLoop, SpaceIsToldOnlyAfterAShortWrite) {
    // Until `drain` is set the server holds the connection without reading, so the client's socket
    // and stream buffers fill.
    std::atomic<bool> drain{false};
    std::atomic<std::size_t> got{0};
    TCPServer server([&](int fd) {
        std::uint8_t buf[65536];
        for (;;) {
            if (!drain) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            got += static_cast<std::size_t>(n);
        }
    });
    MainLoopPair pair(server.port());
    // Waits for the one has-space event that comes after the open.
    ASSERT_TRUE(pair.pumpUntil([](Recorder& r) { return r.count('o', StreamEvent::HasSpaceAvailable) == 1; }));
    const Bytes small = pattern(100);
    // Five 100-byte writes, each taken whole.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pair.streams.output->write(small.data(), small.size()), 100);
    // 100 ms of the loop with no new space event, because none of those writes was short.
    RunLoop::main()->runUntil([] { return false; }, 0.1);
    {
        std::lock_guard lock(pair.recorder->waiter.mutex());
        EXPECT_EQ(pair.recorder->count('o', StreamEvent::HasSpaceAvailable), 1);
    }
    // Written until the stream refuses part of a write while nobody reads.
    const Bytes big = pattern(1024 * 1024);
    std::size_t taken = 0;
    int before = 0;
    // Writes 1 MiB at a time until one write is accepted only in part. A negative return fails at
    // once, and the 1 GiB cap stops a socket that never fills.
    for (bool shortWrite = false; !shortWrite;) {
        const auto n = pair.streams.output->write(big.data(), big.size());
        ASSERT_GE(n, 0);
        taken += static_cast<std::size_t>(n);
        shortWrite = static_cast<std::size_t>(n) < big.size();
        ASSERT_LT(taken, 1024u * 1024 * 1024) << "the socket never filled";
    }
    {
        std::lock_guard lock(pair.recorder->waiter.mutex());
        before = pair.recorder->count('o', StreamEvent::HasSpaceAvailable);
    }
    drain = true;
    ASSERT_TRUE(pair.pumpUntil([&](Recorder& r) { return r.count('o', StreamEvent::HasSpaceAvailable) > before; }));
    // Every byte taken must reach the peer: the 5 × 100 small bytes plus `taken`.
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return got == 500 + taken; }, 20)) << got << " of " << 500 + taken;
    std::lock_guard lock(pair.recorder->waiter.mutex());
    EXPECT_EQ(pair.recorder->offMain, 0);
}

// A connection the peer resets while the loop reads: what came before the
// reset is read, an error comes on each stream at most once and nothing after
// it, and the loop goes quiet instead of spinning on the socket.
TEST(SocketStreamPairOnTheMainLoop, AResetIsOneErrorPerStreamAndTheLoopGoesQuiet) {
    TCPServer server([](int fd) {
        ::send(fd, "x", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(100ms);
        // A zero linger time makes the close that follows abort the connection with a reset
        // instead of a normal end.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    MainLoopPair pair(server.port());
    // Waits until the reset has shown up as an error or an end.
    ASSERT_TRUE(pair.pumpUntil([](Recorder& r) {
        return r.count('i', StreamEvent::ErrorOccurred) + r.count('i', StreamEvent::EndEncountered) >= 1 &&
               r.count('o', StreamEvent::ErrorOccurred) + r.count('i', StreamEvent::EndEncountered) >= 1;
    }));
    // A loop still watching a failed socket would turn without pause.
    int turns = 0;
    // Each runOnce waits at most 50 ms, so a quiet loop makes about 200 / 50 = 4 turns in the
    // window. A loop spinning on the socket would pass 50.
    for (auto end = std::chrono::steady_clock::now() + 200ms; std::chrono::steady_clock::now() < end; ++turns) {
        RunLoop::main()->runOnce(0.05);
    }
    EXPECT_LT(turns, 50);
    std::lock_guard lock(pair.recorder->waiter.mutex());
    auto& r = *pair.recorder;
    EXPECT_EQ(std::string(r.received.begin(), r.received.end()), "x");
    EXPECT_LE(r.count('i', StreamEvent::ErrorOccurred), 1);
    EXPECT_LE(r.count('o', StreamEvent::ErrorOccurred), 1);
    // `failed` is set only after the check, so the error event itself passes, and any event that
    // follows it on the same stream fails.
    for (char side : {'i', 'o'}) {
        bool failed = false;
        for (auto& [s, e] : r.events) {
            if (s != side) continue;
            EXPECT_FALSE(failed) << side << ": an event after the error";
            failed = failed || e == StreamEvent::ErrorOccurred;
        }
    }
    EXPECT_EQ(r.offMain, 0);
}

// ---- TLS -------------------------------------------------------------------

class SocketStreamPairTLS : public ::testing::Test {
protected:
    // The certificates are built once for the whole suite and shared by every case.
    static void SetUpTestSuite() { certs_ = new pellix::test::TestCerts(); }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    // Points the default trust at the test CA's certificate, so servers signed by it are trusted;
    // TearDown removes the variable.
    void SetUp() override { ::setenv("SSL_CERT_FILE", certs_->ca.cert.c_str(), 1); }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    // Opens a pair, sends a line, and returns the error or the echoed text.
    static std::pair<ErrorPtr, std::string> exchange(const pellix::test::TestCerts::Pair& serverPair,
                                                     const std::string& host, TLSSettings tls) {
        // Only the chained pair gets true, found by comparing the address of the pair with
        // certs_->chained.
        pellix::test::TLSEchoServer server(serverPair, &serverPair == &certs_->chained);
        Pair pair(host, static_cast<std::uint32_t>(server.port()), tls);
        // Sends "pellix\n"; the cases below expect the first six bytes back as "xillep".
        pair.recorder->toSend = {'p', 'e', 'l', 'l', 'i', 'x', '\n'};
        pair.open();
        auto& r = *pair.recorder;
        // Waits up to 10 seconds for six bytes or an error, and returns what is there even if the
        // wait ran out.
        r.waiter.waitFor([&] { return r.received.size() >= 6 || r.error; }, 10s);
        std::lock_guard lock(r.waiter.mutex());
        return {r.error, std::string(r.received.begin(), r.received.end())};
    }

    static pellix::test::TestCerts* certs_;
};

pellix::test::TestCerts* SocketStreamPairTLS::certs_ = nullptr;

TEST_F(SocketStreamPairTLS, TrustedServerByNameAndByAddress) {
    // Trust holds whether the server is reached by name or by address.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto [error, text] = exchange(certs_->leaf, host, TLSSettings{});
        EXPECT_FALSE(error) << (error ? error->description() : "");
        EXPECT_EQ(text.substr(0, 6), "xillep");
    }
    // A chain the server completes with its intermediate.
    auto [error, text] = exchange(certs_->chained, "localhost", TLSSettings{});
    EXPECT_FALSE(error) << (error ? error->description() : "");
}

// A TLS peer that goes away while we write is an error for the writer. The
// write must not raise SIGPIPE: a host that keeps the signal's default action
// (most do; the tests ignore it) would end there.
TEST_F(SocketStreamPairTLS, APeerGoneMidWriteIsAnErrorNotASignal) {
    // Installs the default SIGPIPE action and saves the one before it. Restore puts that back when
    // the scope ends, including on an ASSERT's early return.
    struct sigaction keep{}, before{};
    keep.sa_handler = SIG_DFL;
    sigemptyset(&keep.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &keep, &before), 0);
    struct Restore {
        struct sigaction action;
        ~Restore() { ::sigaction(SIGPIPE, &action, nullptr); }
    } restore{before};

    // Held in an optional so the server can be destroyed in the middle of the test.
    auto server = std::make_optional<pellix::test::TLSEchoServer>(certs_->leaf);
    Pair pair("localhost", static_cast<std::uint32_t>(server->port()), TLSSettings{});
    pair.recorder->toSend = {'p', 'e', 'l', 'l', 'i', 'x', '\n'};
    pair.open();
    auto& r = *pair.recorder;
    ASSERT_TRUE(r.waiter.waitFor([&] { return r.received.size() >= 6 || r.error; }));
    // Destroys the server after one full exchange, while the client's streams stay open.
    server.reset();

    const Bytes chunk = pattern(16 * 1024);
    bool failed = false;
    // Up to 1000 writes of 16 KiB with 2 ms pauses. A negative write or a recorded error ends the
    // loop; under the default action a SIGPIPE would end the process instead.
    for (int i = 0; i < 1000 && !failed; ++i) {
        // The write runs on the streams' queue, not alongside their callbacks.
        pair.queue->sync([&] { failed = pair.streams.output->write(chunk.data(), chunk.size()) < 0; });
        std::lock_guard lock(r.waiter.mutex());
        failed = failed || r.error;
        if (!failed) std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(failed) << "the writes to a peer that has gone never failed";
}

// A TLS pair asked to be read on the main loop is read by the reactor as
// before; its events still come on the main thread.
TEST_F(SocketStreamPairTLS, OnTheMainQueueWithInlineDeliveryEventsStillComeOnTheMainThread) {
    pellix::test::TLSEchoServer server(certs_->leaf);
    MainLoopPair pair(server.port(), TLSSettings{});
    {
        std::lock_guard lock(pair.recorder->waiter.mutex());
        pair.recorder->toSend = {'p', 'e', 'l', 'l', 'i', 'x', '\n'};
    }
    ASSERT_TRUE(pair.pumpUntil([](Recorder& r) { return r.received.size() >= 6 || r.error; }));
    std::lock_guard lock(pair.recorder->waiter.mutex());
    EXPECT_FALSE(pair.recorder->error);
    EXPECT_EQ(std::string(pair.recorder->received.begin(), pair.recorder->received.begin() + 6), "xillep");
    EXPECT_EQ(pair.recorder->offMain, 0);
}

TEST_F(SocketStreamPairTLS, UntrustedServersAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        pellix::test::TestCerts::Pair pair;
        std::int64_t code;
    };
    // Each kind of refusal is expected with its own code in the OSStatus domain, and with nothing
    // echoed.
    for (const Case& c : {Case{"host mismatch", certs_->wrongHost, -9843}, Case{"expired", certs_->expired, -9814},
                          Case{"self-signed", certs_->selfSigned, -9813}}) {
        SCOPED_TRACE(c.name);
        auto [error, text] = exchange(c.pair, "localhost", TLSSettings{});
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "NSOSStatusErrorDomain");
        EXPECT_EQ(error->code(), c.code);
        EXPECT_TRUE(text.empty());
    }
    // Without SSL_CERT_FILE our test CA is unknown.
    ::unsetenv("SSL_CERT_FILE");
    auto [error, text] = exchange(certs_->leaf, "localhost", TLSSettings{});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -9812);
}

TEST_F(SocketStreamPairTLS, PeerNameAndTrustEvaluatorReplaceTheDefaultChecks) {
    // The name check uses peerName rather than the connected host, so the wrongHost certificate
    // passes over 127.0.0.1.
    TLSSettings named;
    named.peerName = "wrong.example";
    EXPECT_FALSE(exchange(certs_->wrongHost, "127.0.0.1", named).first);

    for (bool verdict : {true, false}) {
        SCOPED_TRACE(verdict);
        std::vector<Bytes> seen;
        std::string seenHost;
        TLSSettings hook;
        // The evaluator receives the server's chain as DER bytes and the host, and its return
        // value decides in place of the default checks.
        hook.trustEvaluator = [&](const ServerTrust& trust) {
            seen = trust.certificateChain();
            seenHost = trust.host();
            return verdict;
        };
        auto [error, text] = exchange(certs_->selfSigned, "localhost", hook);
        // A self-signed server sends a chain of exactly one certificate.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(std::string(seen[0].begin(), seen[0].end()), pellix::test::TestCerts::der(certs_->selfSigned.cert));
        EXPECT_EQ(seenHost, "localhost");
        if (verdict) {
            EXPECT_FALSE(error);
        } else {
            ASSERT_TRUE(error);
            // A false verdict is an error with a code of its own.
            EXPECT_EQ(error->code(), -9807);
        }
    }
}

TEST(SocketStreamPairSettings, RefusedSettingsChangeNothing) {
    auto streams = SocketStreamPair::create("127.0.0.1", 1);
    TLSSettings bad;
    // An unknown security level string is refused.
    bad.level = "kCFStreamSocketSecurityLevelBogus";
    EXPECT_FALSE(streams.input->setTLSSettings(bad));
    TLSSettings notIdentity;
    // A certificates item given as plain bytes rather than an identity is refused, and so is an
    // empty identity pointer below.
    notIdentity.certificates = std::vector<TLSCertificateItem>{Bytes{1, 2, 3}};
    EXPECT_FALSE(streams.output->setTLSSettings(notIdentity));
    TLSSettings nullIdentity;
    nullIdentity.certificates = std::vector<TLSCertificateItem>{std::shared_ptr<const TLSIdentity>()};
    EXPECT_FALSE(streams.output->setTLSSettings(nullIdentity));
    // Empty settings are accepted by the same stream after its refusals.
    EXPECT_TRUE(streams.output->setTLSSettings(TLSSettings{}));
}

}  // namespace
