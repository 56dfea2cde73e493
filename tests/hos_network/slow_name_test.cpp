// A name look-up that takes long holds only its own request. Inside a
// private network namespace whose resolver configuration names the test's
// own name server, a request to a name that server never answers, or
// answers late, times out and is cancelled on time, and other requests of
// the same session (to a loopback address, no look-up) go on meanwhile.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DnsResponder.h"
#include "platform/URLError.h"
#include "platform/URLSession.h"
#include "support/TestSupport.h"

namespace pellix::hostest {
namespace {

using Clock = std::chrono::steady_clock;

// Seconds on the steady clock since `start`, as a double. Every time the test records and every
// `Outcome::at` shares one origin, so they can be subtracted directly.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A plain HTTP server on 127.0.0.1 that answers "ok" to every request.
class LoopbackHttp {
public:
    // The zeroed address leaves the port at 0, so the kernel picks a free port, which is read back
    // below. If socket() fails, fd_ < 0 short-circuits the bind. The serving thread starts last,
    // because serve() reads fd_.
    LoopbackHttp() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // getsockname returns the chosen port in network byte order, so ntohs converts it before
        // the test builds URLs from it.
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // serve() rechecks stop_ after each 20 ms poll, so join returns soon unless a connection is
    // being read, which can add up to 5 s per read poll. The socket is closed only after the
    // thread no longer uses it.
    ~LoopbackHttp() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;
    int port() const { return port_; }

private:
    // Serves one connection at a time. It reads until the blank line that ends the request head,
    // or until 5 s of silence, EOF or an error. Whatever was asked, it writes the same 200 reply
    // and closes.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd r{c, POLLIN, 0};
                if (::poll(&r, 1, 5000) <= 0) break;
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            // Content-Length 2 covers exactly the body "ok", and Connection: close matches the
            // server closing after every reply.
            static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            if (::write(c, reply.data(), reply.size()) < 0) {
            }
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// When a request ended, seconds after `start`, and how.
struct Outcome {
    explicit Outcome(Clock::time_point s) : start(s) {}
    const Clock::time_point start;
    // Guards done, at, error and status: the session's thread writes them and the test thread
    // reads them.
    std::mutex mutex;
    bool done = false;
    double at = 0;
    std::int64_t error = 0;  // 0: none
    // HTTP status of the response, or 0 when the completion got no response.
    int status = 0;

    // Checks done under the mutex every 5 ms until the deadline. The last check after the loop
    // catches a completion that landed during the final sleep. With wait(40), false comes back
    // only after about 40 s with no completion.
    bool wait(double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            {
                std::lock_guard lock(mutex);
                if (done) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard lock(mutex);
        return done;
    }
};

// Held by the completion too: a session's late answer never meets a test
// that has already given up.
platform::URLSession::DataCompletion completionOf(const std::shared_ptr<Outcome>& outcome) {
    // The lambda holds the shared_ptr by value, so the Outcome outlives a test that stopped
    // waiting. It ignores the body and records the end time, the error code (or 0) and the status
    // (or 0).
    return [outcome](std::optional<platform::Bytes>, std::shared_ptr<const platform::HTTPURLResponse> response,
                     platform::ErrorPtr e) {
        std::lock_guard lock(outcome->mutex);
        outcome->done = true;
        outcome->at = since(outcome->start);
        outcome->error = e ? e->code() : 0;
        outcome->status = response ? response->statusCode() : 0;
    };
}

// Discards the command's output and returns test::run's result; callers require 0.
int sh(const std::string& command) { return test::run(command + " >/dev/null 2>&1"); }

// Runs only as the child started below.
TEST(SlowNameLookupChild, Child) {
    // Without the variable that the parent test sets, this test is skipped, so an ordinary run
    // never mounts over /etc/resolv.conf.
    if (!std::getenv("PELLIX_SLOW_NAME_CHILD")) GTEST_SKIP() << "runs only inside the namespace test";
    test::TempDir dir;
    const std::string conf = dir.file("resolv.conf");
    test::writeFile(conf, "nameserver 127.0.0.1\n");
    ASSERT_EQ(sh("mount --bind " + conf + " /etc/resolv.conf"), 0);
    // Loopback starts down in a fresh network namespace; without this, neither the name server nor
    // the HTTP server can be reached.
    ASSERT_EQ(sh("ip link set lo up"), 0);
    DnsResponder dns("127.0.0.1", 53);
    LoopbackHttp http;
    const std::string port = std::to_string(http.port());
    auto url = [&](const std::string& host) { return *platform::URL::parse("http://" + host + ":" + port + "/"); };

    // Two rounds run on the same responder: one that never answers, and one that gives a name
    // error only after 8000 ms. Both outlast the 3 s time-out, so no name resolves during the
    // checks.
    const struct {
        const char* what;
        std::function<void()> set;
    } servers[] = {
        {"silent", [&] { dns.silent(); }},
        {"slow", [&] {
             dns.nameError();
             dns.delay(std::chrono::milliseconds(8000));
         }},
    };
    for (const auto& server : servers) {
        SCOPED_TRACE(server.what);
        server.set();
        // A snapshot, so the final check counts only this round's queries.
        const int queriesBefore = dns.queries();
        auto session = platform::URLSession::sessionWithConfiguration(
            platform::URLSessionConfiguration::defaultSessionConfiguration());
        const auto start = Clock::now();
        const std::string domain = std::string(server.what) + ".lookup.test";

        auto timedOut = std::make_shared<Outcome>(start), cancelled = std::make_shared<Outcome>(start),
             meanwhile = std::make_shared<Outcome>(start), after = std::make_shared<Outcome>(start);
        // The 3 is the request's time-out; the checks below expect TimedOut between 2.9 and 4.0 s
        // after start.
        session->dataTaskWithRequest(platform::URLRequest(url("timeout." + domain), 3), completionOf(timedOut))
            ->resume();
        // 60 s is far past every check, so only the cancel can end this request in time.
        auto cancelling = session->dataTaskWithRequest(platform::URLRequest(url("cancel." + domain), 60),
                                                       completionOf(cancelled));
        cancelling->resume();
        // Gives the cancel request's look-up time to be under way before it is cancelled.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Taken before cancel(), so a slow cancel call counts against the 1 s bound below.
        const double cancelAt = since(start);
        cancelling->cancel();
        // Started while both names are still being looked up.
        const double meanwhileAt = since(start);
        session->dataTaskWithRequest(platform::URLRequest(url("127.0.0.1"), 30), completionOf(meanwhile))->resume();

        // 40 s is far beyond any expected end; a hang fails the assertion instead of blocking
        // forever.
        ASSERT_TRUE(cancelled->wait(40));
        EXPECT_EQ(cancelled->error, platform::URLError::Cancelled);
        EXPECT_LT(cancelled->at - cancelAt, 1.0) << "cancelled at " << cancelAt << " s, ended at " << cancelled->at;

        ASSERT_TRUE(meanwhile->wait(40));
        EXPECT_EQ(meanwhile->error, 0);
        EXPECT_EQ(meanwhile->status, 200);
        // This request must finish within 2 s even though both names are still unresolved: the
        // silent server never answers, and the slow one answers at 8 s.
        EXPECT_LT(meanwhile->at - meanwhileAt, 2.0) << "started at " << meanwhileAt << " s, ended at " << meanwhile->at;

        ASSERT_TRUE(timedOut->wait(40));
        EXPECT_EQ(timedOut->error, platform::URLError::TimedOut);
        EXPECT_GT(timedOut->at, 2.9);
        EXPECT_LT(timedOut->at, 4.0);

        // Started once the time-out took its request away, the look-up of
        // its name still running.
        const double afterAt = since(start);
        // Starts at about 3 s, well before the slow server's 8 s answer, so it checks that an
        // abandoned look-up does not hold the session.
        session->dataTaskWithRequest(platform::URLRequest(url("127.0.0.1"), 30), completionOf(after))->resume();
        ASSERT_TRUE(after->wait(40));
        EXPECT_EQ(after->error, 0);
        EXPECT_EQ(after->status, 200);
        EXPECT_LT(after->at - afterAt, 2.0) << "started at " << afterAt << " s, ended at " << after->at;

        // The names went to the test's own server, and were still unanswered.
        EXPECT_GT(dns.queries(), queriesBefore);
        // Ends anything left before the next round changes the responder's behaviour.
        session->invalidateAndCancel();
    }
}

// Runs this binary's Child test in a private network namespace, with the variable that lets it
// run. A non-empty skipReason means the namespace could not be set up.
TEST(SlowNameLookup, HoldsOnlyItsOwnRequest) {
    auto child = test::runSelfInPrivateNetworkNamespace("SlowNameLookupChild.Child", {{"PELLIX_SLOW_NAME_CHILD", "1"}},
                                                        {"-m"});
    if (!child.skipReason.empty()) GTEST_SKIP() << child.skipReason;
    EXPECT_EQ(child.status, 0) << child.output;
    // Also checks the output, because a child that skipped its test would still exit 0.
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace pellix::hostest
