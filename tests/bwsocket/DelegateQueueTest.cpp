// Where BWWebSocket's callbacks run while the socket layer's I/O thread may
// run the socket's own steps itself: always on the queue the host chose,
// never on the I/O thread, whichever queue it is and whenever it was set;
// replies sent from the callbacks go out in order. Against the Node `ws`
// echo peer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "BWSocket/BWWebSocket.h"
#include "WsPeer.h"
#include "platform/DispatchQueue.h"
#include "platform/OperationQueue.h"
#include "platform/RunLoop.h"
#include "platform/SocketReactor.h"

namespace pellix {
namespace {

using namespace std::chrono_literals;
using test::WsPeer;

constexpr int kMessages = 40;

// Echoes come back as "m<i>"; the first kMessages are answered from the
// callback with "r<i>", whose echoes are recorded too. Each callback notes
// whether it ran where the host wanted it.
class Echoer : public BWWebSocketDelegate {
public:
    explicit Echoer(std::function<bool()> onChosenQueue) : onChosenQueue_(std::move(onChosenQueue)) {}

    void webSocketDidOpen(BWWebSocket&) override {
        check();
        opened = true;
    }
    void webSocket(BWWebSocket& socket, const platform::Value& message) override {
        check();
        const std::string text = message.asString();
        if (text[0] == 'm') socket.send(platform::Value("r" + text.substr(1)));
        std::lock_guard lock(mutex_);
        received_.push_back(text);
        if (received_.size() == 2 * kMessages) done = true;
    }
    void webSocket(BWWebSocket&, platform::ErrorPtr) override { failed = true; }

    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    std::atomic<bool> opened{false}, done{false}, failed{false};
    std::atomic<int> misplaced{0};

private:
    void check() {
        if (!onChosenQueue_() || platform::SocketReactor::shared().isReactorThread()) ++misplaced;
    }
    std::function<bool()> onChosenQueue_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

TEST(BWWebSocketDelegateQueue, CallbacksRunOnTheChosenQueueAndRepliesKeepTheirOrder) {
    SKIP_WITHOUT_WS_PEER();
    WsPeer peer;
    struct Case {
        const char* name;
        bool main;  // the test thread pumps the main queue
        // Places the delegate before open(); `late` after it, before any message.
        std::function<std::function<bool()>(BWWebSocket&)> place;
        std::function<void(BWWebSocket&)> late;
    };
    const std::vector<Case> cases{
        {"serial queue", false,
         [](BWWebSocket& s) {
             auto q = platform::DispatchQueue::serial("bwsocket.test.chosen");
             s.setDelegateDispatchQueue(q);
             return std::function<bool()>([q] { return q->isCurrent(); });
         },
         nullptr},
        {"main queue", true,
         [](BWWebSocket& s) {
             s.setDelegateDispatchQueue(platform::DispatchQueue::main());
             return std::function<bool()>([] { return platform::DispatchQueue::main()->isCurrent(); });
         },
         nullptr},
        {"operation queue", false,
         [](BWWebSocket& s) {
             auto q = platform::OperationQueue::create();
             q->setMaxConcurrentOperationCount(1);
             s.setDelegateOperationQueue(q);
             return std::function<bool()>([] { return !platform::SocketReactor::shared().isReactorThread(); });
         },
         nullptr},
        // Opened with the main queue (the open callback goes there), then
        // moved to a serial queue: the socket chose how its events travel at
        // open(), for the main queue.
        {"serial queue set after open", false,
         [](BWWebSocket& s) {
             s.setDelegateDispatchQueue(platform::DispatchQueue::main());
             return std::function<bool()>();
         },
         [](BWWebSocket&) {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto socket = BWWebSocket::create(peer.url("/echo"));
        auto onChosen = k.place(*socket);
        std::shared_ptr<platform::DispatchQueue> lateQueue;
        if (k.late) {
            lateQueue = platform::DispatchQueue::serial("bwsocket.test.late");
            onChosen = [lateQueue] { return lateQueue->isCurrent() || platform::DispatchQueue::main()->isCurrent(); };
        }
        auto echoer = std::make_shared<Echoer>(onChosen);
        socket->setDelegate(echoer);
        socket->open();
        if (k.late) {
            // The open callback goes to the main queue the socket had then.
            platform::RunLoop::main()->runUntil([&] { return echoer->opened.load() || echoer->failed.load(); }, 10);
            socket->setDelegateDispatchQueue(lateQueue);
        }
        const auto wait = [&](const std::function<bool()>& done) {
            if (k.main) return platform::RunLoop::main()->runUntil(done, 20) || done();
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
            return done();
        };
        ASSERT_TRUE(wait([&] { return echoer->opened.load() || echoer->failed.load(); }));
        ASSERT_FALSE(echoer->failed.load());
        for (int i = 0; i < kMessages; ++i) socket->send(platform::Value("m" + std::to_string(i)));
        ASSERT_TRUE(wait([&] { return echoer->done.load() || echoer->failed.load(); }));
        EXPECT_FALSE(echoer->failed.load());
        EXPECT_EQ(echoer->misplaced.load(), 0) << "callbacks ran off the chosen queue";

        // Each kind in the order sent; each reply after its own message.
        std::vector<std::string> ms, rs;
        const auto received = echoer->received();
        for (const auto& text : received) (text[0] == 'm' ? ms : rs).push_back(text.substr(1));
        ASSERT_EQ(ms.size(), static_cast<std::size_t>(kMessages));
        ASSERT_EQ(rs.size(), static_cast<std::size_t>(kMessages));
        for (int i = 0; i < kMessages; ++i) {
            EXPECT_EQ(ms[static_cast<std::size_t>(i)], std::to_string(i));
            EXPECT_EQ(rs[static_cast<std::size_t>(i)], std::to_string(i));
        }
        socket->close();
        if (k.main) platform::RunLoop::main()->runUntil([] { return false; }, 0.05);
    }
}

}  // namespace
}  // namespace pellix
