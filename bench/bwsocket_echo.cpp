// Echo through the local Node `ws` server (tests/peers/ws/server.js, path
// /echo): 256 MiB as 1 MiB binary messages, 100,000 small text messages
// with 64 unanswered, and 1,000 sequential round trips of a small message
// (the last two with the delegate on a serial queue, and on the main queue,
// the default), from BWWebSocket and, in the same
// iteration, from Node's own `ws` client (echo_client.js) with the same
// window of unanswered messages. The small messages go through a native
// echo server too (bench/reference/ws_echo_server.cpp): the Node server is
// the slower end of that row under either client, so there the row measures
// the server, and against the native one the clients. Both sides measure
// from the open socket to the last echo (Node's start-up is outside its
// figures): wall time, the process's CPU time and its wake-ups (voluntary
// context switches). Counters: each side's time and rate, the quotients
// ours / Node of time and CPU, the process's resident memory (it should stay
// flat), the server's share of a CPU while ours ran ("server_busy") and its
// CPU under our load over its CPU under Node's ("server_cpu_ratio").
// Skipped when the peer's packages are not installed.
//
// Warm peers: before its measured span, each side sends a warm-up load of
// the same kind over the same connection (kWarm* messages per row), so that
// Node's JIT has compiled its client's paths (and the server's) before the
// clock starts, as ours has its code compiled ahead; a cold Node spent most
// of its time in the first thousand round trips compiling. The warm-up's
// time, CPU and wake-ups count on neither side.
#include "LoggedPeer.h"
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BWSocket/BWWebSocket.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

namespace {

using pellix::BWWebSocket;
using pellix::platform::Bytes;
using pellix::platform::Value;

std::string peerDir() { return pellix::bench::sourceDir() + "/tests/peers/ws"; }
const std::string kPeerDir = peerDir();
constexpr int kWindow = 4;
constexpr int kSmallWindow = 64;

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A server, started once for the whole run; its output goes to a file, so
// that no thread of this process reads it (its CPU and wake-ups would count
// against our client). The Node server (the peer of the tests) logs every
// message; the native one (bench/reference/ws_echo_server.cpp) logs nothing
// and echoes a read's frames in one write, which makes it far cheaper a
// message (its share of a CPU shows in server_busy).
struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string log;
    Server(const std::string& name, const std::vector<std::string>& argv) {
        if (access((kPeerDir + "/node_modules/ws").c_str(), F_OK) != 0) return;  // Node's client is the yardstick
        const auto file = "bwsocket_echo_" + name + "_" + std::to_string(getpid()) + ".log";
        log = (std::filesystem::temp_directory_path() / file).string();
        pid = pellix::bench::spawnWithLog(argv, log);
        if (pid <= 0) return;
        if (auto m = pellix::bench::waitForLogLine(log, std::regex("listening (\\d+)"), 200)) port = std::stoi((*m)[1]);
    }
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!log.empty()) std::filesystem::remove(log);
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/echo"; }
};

Server& nodeServer() {
    static Server s("node", {"node", kPeerDir + "/server.js"});
    return s;
}
Server& nativeServer() {
    static Server s("native", {PELLIX_BENCH_WS_ECHO_SERVER});
    return s;
}

class EchoLoad : public pellix::BWWebSocketDelegate {
public:
    EchoLoad(Value message, int window) : message_(std::move(message)), window_(window) {}
    void webSocket(BWWebSocket& socket, const Value&) override {
        std::lock_guard lock(mutex_);
        if (++received_ == total_) {
            cv_.notify_all();
            return;
        }
        fill(socket);
    }
    void webSocketDidOpen(BWWebSocket& socket) override {
        std::lock_guard lock(mutex_);
        opened_ = true;
        cv_.notify_all();
        (void)socket;
    }
    void webSocket(BWWebSocket&, pellix::platform::ErrorPtr) override {
        std::lock_guard lock(mutex_);
        failed_ = true;
        cv_.notify_all();
    }
    // Starts a load of `total` messages (the counts start afresh).
    void start(BWWebSocket& socket, int total) {
        std::lock_guard lock(mutex_);
        total_ = total;
        sent_ = received_ = 0;
        fill(socket);
    }
    bool waitOpen() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return opened_ || failed_; }) && !failed_;
    }
    bool waitDone() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(300), [&] { return received_ == total_ || failed_; }) && !failed_;
    }

private:
    void fill(BWWebSocket& socket) {
        while (sent_ < total_ && sent_ - received_ < window_) {
            socket.send(message_);
            ++sent_;
        }
    }
    Value message_;
    int total_ = 0, window_;
    int sent_ = 0, received_ = 0;
    bool opened_ = false, failed_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
};

// What one side spent on one load, from the open socket to the last echo:
// wall seconds, the process's CPU seconds (user and system, every thread)
// and its voluntary context switches (each one a thread that went to sleep
// and had to be woken). seconds <= 0: the load failed.
struct Cost {
    double seconds = -1;
    double cpu = 0;
    double switches = 0;
    double serverCpu = 0;  // the server's CPU seconds over the span
};

struct Usage {
    double cpu;
    double switches;
    static Usage now() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
        return {secs(u.ru_utime) + secs(u.ru_stime), static_cast<double>(u.ru_nvcsw)};
    }
};

// Which queue our delegate runs on.
enum class DelegateQueue { Serial, Main };

// BWWebSocket's cost for the load, after `warm` messages unmeasured.
Cost ours(const Server& server, const Value& message, int count, int window, int warm,
          DelegateQueue where = DelegateQueue::Serial) {
    auto load = std::make_shared<EchoLoad>(message, window);
    auto socket = BWWebSocket::create(*pellix::platform::URL::parse(server.url()));
    socket->setMaxMessageSize(64u << 20);
    socket->setDelegateDispatchQueue(where == DelegateQueue::Main ? pellix::platform::DispatchQueue::main()
                                                                  : pellix::platform::DispatchQueue::serial("bench.echo"));
    socket->setDelegate(load);
    socket->open();
    if (!load->waitOpen()) return {};
    if (warm > 0) {
        load->start(*socket, warm);
        if (!load->waitDone()) return {};
    }
    const auto start = std::chrono::steady_clock::now();
    const Usage before = Usage::now();
    const double serverBefore = pellix::bench::processCPUSeconds(server.pid);
    load->start(*socket, count);
    if (!load->waitDone()) return {};
    const Usage after = Usage::now();
    Cost cost;
    cost.serverCpu = pellix::bench::processCPUSeconds(server.pid) - serverBefore;
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.cpu = after.cpu - before.cpu;
    cost.switches = after.switches - before.switches;
    socket->close();
    return cost;
}

// The cost of Node's client for the same load, as it measures it itself,
// after `warm` messages unmeasured.
Cost node(const Server& server, const char* kind, int count, std::size_t size, int window, int warm) {
    const std::string command = "node " + kPeerDir + "/echo_client.js " + server.url() + " " + std::to_string(count) +
                                " " + std::to_string(size) + " " + kind + " " + std::to_string(window) + " " +
                                std::to_string(warm);
    FILE* p = popen(command.c_str(), "r");
    if (!p) return {};
    Cost cost;
    char line[128];
    double serverBefore = 0;
    while (fgets(line, sizeof line, p)) {
        // The client prints "start" as its span begins and "seconds" as it
        // ends; the server's CPU is read at each (a pipe's delay off both).
        if (std::string_view(line) == "start\n") serverBefore = pellix::bench::processCPUSeconds(server.pid);
        if (std::sscanf(line, "seconds %lf", &cost.seconds) == 1)
            cost.serverCpu = pellix::bench::processCPUSeconds(server.pid) - serverBefore;
        std::sscanf(line, "cpu %lf", &cost.cpu);
        std::sscanf(line, "switches %lf", &cost.switches);
    }
    pclose(p);
    return cost;
}

// Both sides within each iteration, in alternating order, so that a change
// of the machine's load falls on both alike. Counters: each side's wall time
// per iteration, its rate, and the quotients ours / Node of the wall time
// ("ratio") and of the CPU time ("cpu_ratio"); lower is better.
template <typename Ours, typename Node>
void paired(benchmark::State& state, const Server& server, double units, const char* unit, Ours&& ours, Node&& node) {
    if (server.port == 0) return state.SkipWithError("tests/peers/ws not installed, or the server did not start");
    Cost oursTotal{0, 0, 0}, nodeTotal{0, 0, 0};
    bool oursFirst = true;
    for (auto _ : state) {
        Cost o, n;
        if (oursFirst) {
            o = ours();
            n = node();
        } else {
            n = node();
            o = ours();
        }
        oursFirst = !oursFirst;
        if (o.seconds <= 0 || n.seconds <= 0) return state.SkipWithError(o.seconds <= 0 ? "ours failed" : "node failed");
        state.SetIterationTime(o.seconds);
        for (auto [total, one] : {std::pair{&oursTotal, &o}, std::pair{&nodeTotal, &n}}) {
            total->seconds += one->seconds;
            total->cpu += one->cpu;
            total->switches += one->switches;
            total->serverCpu += one->serverCpu;
        }
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = oursTotal.seconds / iterations * 1e3;
    state.counters["node_ms"] = nodeTotal.seconds / iterations * 1e3;
    state.counters[std::string("ours_") + unit] = units * iterations / oursTotal.seconds;
    state.counters[std::string("node_") + unit] = units * iterations / nodeTotal.seconds;
    state.counters["ratio"] = oursTotal.seconds / nodeTotal.seconds;
    state.counters["cpu_ratio"] = nodeTotal.cpu > 0 ? oursTotal.cpu / nodeTotal.cpu : 0;
    state.counters["rss_MiB"] = residentMiB();
    state.counters["ours_cpu_ms"] = oursTotal.cpu / iterations * 1e3;
    state.counters["node_cpu_ms"] = nodeTotal.cpu / iterations * 1e3;
    state.counters["ours_switches"] = oursTotal.switches / iterations;
    state.counters["node_switches"] = nodeTotal.switches / iterations;
    // The server's share of a CPU while ours ran: near 1, the server set the
    // pace, not the client.
    state.counters["server_busy"] = oursTotal.serverCpu / oursTotal.seconds;
    // The server's CPU under our traffic over its CPU under Node's: where
    // server_busy is near 1, ratio follows this one.
    state.counters["server_cpu_ratio"] = nodeTotal.serverCpu > 0 ? oursTotal.serverCpu / nodeTotal.serverCpu : 0;
}

constexpr int kBigCount = 256;
constexpr std::size_t kBig = 1u << 20;
constexpr int kSmallCount = 100000;
constexpr std::size_t kSmall = 32;
constexpr int kRoundTrips = 1000;
// Warm-up loads (messages), sent before each side's measured span.
constexpr int kWarmBig = 16;
constexpr int kWarmSmall = 20000;
constexpr int kWarmRoundTrips = 3000;

void BM_Echo_1MiBBinary(benchmark::State& state) {
    const Value message{Bytes(kBig, 7)};
    const Server& server = nodeServer();
    paired(state, server, kBigCount, "MiB/s", [&] { return ours(server, message, kBigCount, kWindow, kWarmBig); },
           [&] { return node(server, "binary", kBigCount, kBig, kWindow, kWarmBig); });
}
// 100,000 small text messages, 64 unanswered, with our delegate on a serial
// queue of its own, or on the main queue driven by the library's main-loop
// thread (which then reads the socket itself).
void smallText(benchmark::State& state, const Server& server, DelegateQueue where) {
    const Value message{std::string(kSmall, 'x')};
    if (where == DelegateQueue::Main) pellix::platform::RunLoop::startMainLoopThread();
    paired(state, server, kSmallCount, "msgs/s",
           [&] { return ours(server, message, kSmallCount, kSmallWindow, kWarmSmall, where); },
           [&] { return node(server, "text", kSmallCount, kSmall, kSmallWindow, kWarmSmall); });
    if (where == DelegateQueue::Main) pellix::platform::RunLoop::stopMainLoopThread();
}
// Against the Node server, which is busy a whole CPU under either client
// (server_busy): ratio is its cost a message under our traffic against under
// Node's (server_cpu_ratio), and the clients' own cost shows in cpu_ratio.
// Held to one CPU, the server costs the same a message under either client
// to within a few per cent. Its own pace swings from run to run (here from
// about 14 to 24 µs a message), and a slow spell costs more under the client
// that then sleeps between answers, so single runs spread about ±10 % around
// the middle.
void BM_Echo_SmallText(benchmark::State& state) { smallText(state, nodeServer(), DelegateQueue::Serial); }
void BM_Echo_SmallText_MainQueue(benchmark::State& state) { smallText(state, nodeServer(), DelegateQueue::Main); }
// Against the native server: ratio is mostly the clients' own pace. From the
// main queue each message goes out in a write of its own, under either
// client, and the server then spends most of a CPU on the answers
// (server_busy), so that row spreads more.
void BM_Echo_SmallText_NativeServer(benchmark::State& state) {
    smallText(state, nativeServer(), DelegateQueue::Serial);
}
void BM_Echo_SmallText_MainQueue_NativeServer(benchmark::State& state) {
    smallText(state, nativeServer(), DelegateQueue::Main);
}
// 1,000 sequential round trips of a small text message: each is sent from
// the callback that received the previous echo (one outstanding). Our
// delegate runs on a serial queue of its own, or on the main queue driven by
// the library's main-loop thread. ratio is the time per round trip, ours /
// Node's, cpu_ratio the CPU time; the per-round-trip counters give each
// side's time, CPU and wake-ups (voluntary context switches, all threads).
void sequentialRoundTrips(benchmark::State& state, DelegateQueue where) {
    const Value message{std::string(kSmall, 'x')};
    const Server& server = nodeServer();
    paired(state, server, kRoundTrips, "rt/s",
           [&] { return ours(server, message, kRoundTrips, 1, kWarmRoundTrips, where); },
           [&] { return node(server, "text", kRoundTrips, kSmall, 1, kWarmRoundTrips); });
    if (!state.counters.count("ours_ms")) return;
    for (const char* side : {"ours", "node"}) {
        const std::string s = side;
        state.counters[s + "_us_per_rt"] = state.counters[s + "_ms"] * 1e3 / kRoundTrips;
        state.counters[s + "_cpu_us_per_rt"] = state.counters[s + "_cpu_ms"] * 1e3 / kRoundTrips;
        state.counters[s + "_wakeups_per_rt"] = state.counters[s + "_switches"] / kRoundTrips;
        for (const char* gone : {"_ms", "_cpu_ms", "_switches", "_rt/s"}) state.counters.erase(s + gone);
    }
    state.counters.erase("rss_MiB");
}
void BM_Echo_SequentialRoundTrips(benchmark::State& state) { sequentialRoundTrips(state, DelegateQueue::Serial); }
void BM_Echo_SequentialRoundTrips_MainQueue(benchmark::State& state) {
    pellix::platform::RunLoop::startMainLoopThread();
    sequentialRoundTrips(state, DelegateQueue::Main);
    pellix::platform::RunLoop::stopMainLoopThread();
}

}  // namespace

BENCHMARK(BM_Echo_1MiBBinary)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo_SmallText)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo_SmallText_MainQueue)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo_SmallText_NativeServer)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo_SmallText_MainQueue_NativeServer)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo_SequentialRoundTrips)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo_SequentialRoundTrips_MainQueue)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
