// Descriptors watched by a run loop: their handlers run in the loop's turns on
// the driving thread, the loop's fd() tells a host about them, and a watch
// ends cleanly from anywhere, its own handler included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"

using namespace pellix::platform;

namespace {

// A readable source: `watched` goes to the loop, a write to `ring` makes it
// readable, `drain` empties it again.
struct Fds {
    int watched = -1;
    int ring = -1;
    std::vector<int> all;  // closed at the end
};

struct Source {
    const char* name;
    std::function<Fds()> open;
    std::function<void(const Fds&)> drain;
};

void ring(int fd) {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

void drainBytes(const Fds& f) {
    char buf[256];
    while (::read(f.watched, buf, sizeof buf) > 0) {
    }
}

Fds openPipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    return {p[0], p[1], {p[0], p[1]}};
}

void closeAll(const Fds& f) {
    for (int fd : f.all) ::close(fd);
}

const std::vector<Source>& sources() {
    static const std::vector<Source> all{
        {"pipe", openPipe, drainBytes},
        {"eventfd",
         [] {
             const int e = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
             return Fds{e, e, {e}};
         },
         drainBytes},
        {"datagram socket pair",
         [] {
             int s[2];
             EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s), 0);
             return Fds{s[0], s[1], {s[0], s[1]}};
         },
         drainBytes},
        // An event set of one's own with an edge-triggered member, as the SIP
        // engine's doorbell is: reporting the member empties it.
        {"event set",
         [] {
             const int set = ::epoll_create1(EPOLL_CLOEXEC);
             const int e = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
             epoll_event ev{};
             ev.events = EPOLLIN | EPOLLET;
             ev.data.fd = e;
             EXPECT_EQ(::epoll_ctl(set, EPOLL_CTL_ADD, e, &ev), 0);
             return Fds{set, e, {set, e}};
         },
         [](const Fds& f) {
             epoll_event ev[4];
             while (::epoll_wait(f.watched, ev, 4, 0) > 0) {
             }
         }},
    };
    return all;
}

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

}  // namespace

TEST(RunLoopWatch, ReadableDescriptorRunsItsHandlerOnTheDrivingThreadAfterTheTurnsBlocks) {
    auto loop = RunLoop::main();
    for (const auto& source : sources()) {
        SCOPED_TRACE(source.name);
        loop->runOnce(0);
        const Fds f = source.open();
        std::vector<std::string> seen;  // driving thread only
        std::thread::id ranOn;
        std::atomic<RunLoop::WatchId> id{0};
        // Watched, made readable and given a block by another thread.
        std::thread other([&] {
            id = loop->watch(f.watched, [&] {
                ranOn = std::this_thread::get_id();
                source.drain(f);
                seen.push_back("handler");
            });
            ring(f.ring);
            loop->perform([&] { seen.push_back("block"); });
        });
        other.join();
        ASSERT_NE(id.load(), 0u);
        EXPECT_TRUE(seen.empty()) << "nothing runs until the loop is driven";

        EXPECT_EQ(loop->runOnce(5.0), 2u);
        EXPECT_EQ(seen, (std::vector<std::string>{"block", "handler"}));
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        EXPECT_EQ(loop->runOnce(0), 0u) << "drained: not called again";

        ring(f.ring);
        EXPECT_EQ(loop->runOnce(5.0), 1u) << "readable again: called again";
        EXPECT_EQ(seen.size(), 3u);
        loop->unwatch(id);
        closeAll(f);
    }
}

TEST(RunLoopWatch, ReadableWatchOnAThreadsOwnLoopRunsOnThatThread) {
    const Fds f = openPipe();
    std::atomic<bool> ran{false};
    std::thread::id ranOn, driver;
    std::thread th([&] {
        driver = std::this_thread::get_id();
        auto loop = RunLoop::current();
        const auto id = loop->watch(f.watched, [&] {
            ranOn = std::this_thread::get_id();
            drainBytes(f);
            ran = true;
        });
        ring(f.ring);
        EXPECT_TRUE(loop->runUntil([&] { return ran.load(); }, 20.0));
        loop->unwatch(id);
    });
    th.join();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(ranOn, driver);
    closeAll(f);
}

TEST(RunLoopWatch, HostSeesTheLoopFdReadableWhenOnlyAWatchedDescriptorIs) {
    auto loop = RunLoop::main();
    loop->runOnce(0);
    const Fds f = openPipe();
    int calls = 0;
    const auto id = loop->watch(f.watched, [&] {
        drainBytes(f);
        ++calls;
    });
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(readable(loop->fd(), 0)) << "not readable without work";

    std::thread writer([&] { ring(f.ring); });
    writer.join();
    ASSERT_TRUE(readable(loop->fd(), 5000));
    EXPECT_EQ(loop->pendingCount(), 0u) << "no block posted: only the descriptor is ready";
    EXPECT_EQ(loop->runOnce(0), 1u);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(readable(loop->fd(), 0)) << "drained";

    loop->unwatch(id);
    ring(f.ring);
    EXPECT_FALSE(readable(loop->fd(), 0)) << "an ended watch no longer makes the loop readable";
    closeAll(f);
}

TEST(RunLoopWatch, HandlerUnwatchesItselfAndAnotherReadyOne) {
    auto loop = RunLoop::main();
    loop->runOnce(0);
    const Fds a = openPipe(), b = openPipe();
    RunLoop::WatchId ids[2] = {0, 0};
    int calls[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        // Whichever runs first ends both, and leaves its data unread.
        ids[i] = loop->watch(i == 0 ? a.watched : b.watched, [&, i] {
            ++calls[i];
            loop->unwatch(ids[0]);
            loop->unwatch(ids[1]);
        });
        ASSERT_NE(ids[i], 0u);
    }
    ring(a.ring);
    ring(b.ring);
    EXPECT_EQ(loop->runOnce(5.0), 1u);
    EXPECT_EQ(calls[0] + calls[1], 1) << "the other watch, ready in the same turn, ended first";
    EXPECT_EQ(loop->runOnce(0), 0u) << "still readable, but no longer watched";
    EXPECT_FALSE(readable(loop->fd(), 0));

    // The same descriptors can be watched again.
    int again = 0;
    const auto id = loop->watch(a.watched, [&] {
        drainBytes(a);
        ++again;
    });
    ASSERT_NE(id, 0u);
    EXPECT_NE(id, ids[0]);
    EXPECT_EQ(loop->runOnce(5.0), 1u);
    EXPECT_EQ(again, 1);
    loop->unwatch(id);
    closeAll(a);
    closeAll(b);
}

TEST(RunLoopWatch, UnwatchStopsTheHandlerAndReleasesIt) {
    auto loop = RunLoop::main();
    loop->runOnce(0);
    struct Case {
        const char* name;
        bool fromAnotherThread;
        bool fromABlock;  // in the same turn, before the ready watch's handler
    };
    for (const Case& c : {Case{"driving thread", false, false}, Case{"another thread", true, false},
                          Case{"a block of the turn", false, true}}) {
        SCOPED_TRACE(c.name);
        const Fds f = openPipe();
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> watched = held;
        int calls = 0;
        const auto id = loop->watch(f.watched, [&calls, held] { ++calls; });
        held.reset();
        ASSERT_NE(id, 0u);
        ring(f.ring);
        if (c.fromABlock) {
            ASSERT_TRUE(readable(loop->fd(), 5000));
            loop->perform([&] { loop->unwatch(id); });
            EXPECT_EQ(loop->runOnce(0), 1u) << "the block only";
        } else if (c.fromAnotherThread) {
            std::thread([&] { loop->unwatch(id); }).join();
        } else {
            loop->unwatch(id);
        }
        EXPECT_TRUE(watched.expired()) << "the handler is released";
        EXPECT_EQ(loop->runOnce(0), 0u);
        EXPECT_EQ(calls, 0);
        loop->unwatch(id);  // a second time: nothing
        closeAll(f);
    }
}

TEST(RunLoopWatch, WatchAddedFromAnotherThreadWakesTheWaitingLoop) {
    auto loop = RunLoop::main();
    struct Case {
        const char* name;
        // Waits for the loop's work (long enough never to run out here) and runs it.
        std::function<std::size_t()> waitAndRun;
    };
    const std::vector<Case> cases{
        {"the loop waits in runOnce", [&] { return loop->runOnce(600.0); }},
        {"a host polls fd()", [&] { return readable(loop->fd(), 600 * 1000) ? loop->runOnce(0) : 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loop->runOnce(0);
        const Fds f = openPipe();
        ring(f.ring);  // already readable: only the watch is missing
        std::atomic<int> calls{0};
        std::atomic<RunLoop::WatchId> id{0};
        std::thread other([&] {
            // Most likely while the loop already waits; either way it must be seen.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            id = loop->watch(f.watched, [&] {
                drainBytes(f);
                ++calls;
            });
        });
        EXPECT_EQ(c.waitAndRun(), 1u);
        other.join();
        EXPECT_EQ(calls.load(), 1);
        loop->unwatch(id);
        closeAll(f);
    }
}

TEST(RunLoopWatch, NestedTurnInsideAHandlerSetsItsDescriptorAside) {
    auto loop = RunLoop::main();
    loop->runOnce(0);
    const Fds f = openPipe();
    int calls = 0;
    bool nestedBlockRan = false;
    const auto id = loop->watch(f.watched, [&] {
        if (++calls > 1) return drainBytes(f);
        // The first call spins the loop with its descriptor still readable.
        EXPECT_EQ(loop->runOnce(0), 0u);
        EXPECT_FALSE(readable(loop->fd(), 0)) << "a nested wait would spin";
        loop->perform([&] { nestedBlockRan = true; });
        EXPECT_EQ(loop->runOnce(5.0), 1u) << "the nested turn runs other work";
        EXPECT_EQ(calls, 1) << "but not this handler again";
    });
    ASSERT_NE(id, 0u);
    ring(f.ring);
    EXPECT_EQ(loop->runOnce(5.0), 1u);
    EXPECT_TRUE(nestedBlockRan);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(loop->runOnce(5.0), 1u) << "back in the set once the handler returned";
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(loop->runOnce(0), 0u);
    loop->unwatch(id);
    closeAll(f);
}

TEST(RunLoopWatch, DescriptorsThatCannotBeWatchedAreRefused) {
    auto loop = RunLoop::main();
    loop->runOnce(0);
    const Fds watchedAlready = openPipe();
    const auto first = loop->watch(watchedAlready.watched, [] {});
    ASSERT_NE(first, 0u);
    char path[] = "/tmp/pellix-runloop-watch-XXXXXX";
    const int file = ::mkostemp(path, O_CLOEXEC);
    ASSERT_GE(file, 0);
    ::unlink(path);
    int closed = ::dup(file);
    ::close(closed);

    struct Case {
        const char* name;
        int fd;
        bool withHandler;
    };
    for (const Case& c : {Case{"negative", -1, true}, Case{"closed", closed, true},
                          Case{"regular file", file, true}, Case{"already watched here", watchedAlready.watched, true},
                          Case{"the loop's own fd()", loop->fd(), true},
                          Case{"no handler", watchedAlready.ring, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loop->watch(c.fd, c.withHandler ? RunLoop::Block([] {}) : RunLoop::Block()), 0u);
    }
    loop->unwatch(0);
    loop->unwatch(first + 1000);

    // The loop still works, the first watch included.
    int calls = 0;
    loop->unwatch(first);
    const auto id = loop->watch(watchedAlready.watched, [&] {
        drainBytes(watchedAlready);
        ++calls;
    });
    ASSERT_NE(id, 0u);
    loop->perform([] {});
    ring(watchedAlready.ring);
    EXPECT_EQ(loop->runOnce(5.0), 2u);
    EXPECT_EQ(calls, 1);
    loop->unwatch(id);
    ::close(file);
    closeAll(watchedAlready);
}

TEST(RunLoopWatch, DescriptorClosedWithoutUnwatchLeavesItsNumberFree) {
    auto loop = RunLoop::main();
    loop->runOnce(0);
    Fds old = openPipe();
    int oldCalls = 0;
    const auto oldId = loop->watch(old.watched, [&] { ++oldCalls; });
    ASSERT_NE(oldId, 0u);
    const int number = old.watched;
    ::close(number);  // a careless owner: closed while watched

    // A new descriptor under the same number, watched afresh.
    Fds fresh = openPipe();
    if (fresh.watched != number) {  // the lowest free number is usually it already
        ASSERT_EQ(::dup3(fresh.watched, number, O_CLOEXEC), number);
        ::close(fresh.watched);
        fresh.watched = number;
    }
    int calls = 0;
    const auto id = loop->watch(number, [&] {
        drainBytes(fresh);
        ++calls;
    });
    ASSERT_NE(id, 0u);
    loop->unwatch(oldId);  // late: must not end the new watch

    ring(fresh.ring);
    EXPECT_EQ(loop->runOnce(5.0), 1u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(oldCalls, 0);
    loop->unwatch(id);
    ::close(number);
    ::close(old.ring);
    ::close(fresh.ring);
}

// A turn that a watched descriptor alone woke: a block its handler posts
// runs in the next turn, and the loop then goes quiet instead of turning on.
TEST(RunLoopWatch, ABlockPostedByAHandlerRunsNextAndTheLoopThenGoesQuiet) {
    auto loop = RunLoop::main();
    loop->runOnce(0);
    const Fds f = openPipe();
    int blocks = 0;
    const auto id = loop->watch(f.watched, [&] {
        drainBytes(f);
        loop->perform([&] { ++blocks; });
    });
    ASSERT_NE(id, 0u);
    ring(f.ring);
    EXPECT_EQ(loop->runOnce(5.0), 1u);
    EXPECT_EQ(blocks, 0);
    EXPECT_TRUE(readable(loop->fd(), 0)) << "the block posted in the turn leaves the loop readable";
    EXPECT_EQ(loop->runOnce(5.0), 1u);
    EXPECT_EQ(blocks, 1);
    int turns = 0;
    while (readable(loop->fd(), 0) && turns < 10) {
        loop->runOnce(0);
        ++turns;
    }
    EXPECT_LE(turns, 1) << "an empty turn at most, then quiet";
    EXPECT_FALSE(readable(loop->fd(), 50));
    loop->unwatch(id);
    closeAll(f);
}

// Exclusive watches of one descriptor by the loop and, after it, by another
// event set: while the loop's thread waits in the loop, what arrives wakes it
// alone; while that thread is busy, the other set's waiter takes it.
TEST(RunLoopWatch, AnExclusiveWatchWakesTheWaitingLoopAloneAndLeavesABusyOnesToTheNext) {
    const Fds f = openPipe();
    std::atomic<int> handled{0};
    std::atomic<bool> busy{false};
    std::atomic<bool> stop{false};
    std::shared_ptr<RunLoop> loop;
    std::atomic<RunLoop::WatchId> id{0};
    std::thread driver([&] {
        loop = RunLoop::current();
        id = loop->watch(
            f.watched,
            [&] {
                drainBytes(f);
                ++handled;
            },
            true);
        while (!stop) {
            if (busy) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            loop->runOnce(0.02);
        }
        loop->unwatch(id);
    });
    while (id.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int other = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ASSERT_EQ(::epoll_ctl(other, EPOLL_CTL_ADD, f.watched, &ev), 0);
    std::atomic<int> otherWoken{0};
    std::atomic<bool> otherStop{false};
    std::thread otherWaiter([&] {
        while (!otherStop) {
            epoll_event got[1];
            if (::epoll_wait(other, got, 1, 20) > 0) {
                ++otherWoken;
                drainBytes(f);
            }
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 20; ++i) {
        ring(f.ring);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (handled.load() + otherWoken.load() < i + 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int byLoop = handled.load();
    EXPECT_EQ(byLoop + otherWoken.load(), 20);
    // The loop's thread turns with short waits, so now and then an arrival
    // finds it between two; most find it waiting.
    EXPECT_GE(byLoop, 15) << "the waiting loop's thread was passed over";

    busy = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int before = otherWoken.load();
    ring(f.ring);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (otherWoken.load() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(otherWoken.load(), before + 1) << "a busy loop kept what arrived from the other waiter";

    stop = true;
    busy = false;
    driver.join();
    otherStop = true;
    otherWaiter.join();
    ::close(other);
    closeAll(f);
}
