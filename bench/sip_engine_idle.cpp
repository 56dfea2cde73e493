// What an idle engine costs the host: registered over UDP with sipp's
// registrar on loopback, no call, pumped as the SDK pumps it (a 0.05 s timer
// on the thread's run loop, and the rounds the engine asks for itself). Once
// registered and settled (GStreamer's first start done), the process is
// watched for kWindow: its CPU time, scaled to a minute ("cpu_s_per_min",
// every thread of the process: the engine's, GStreamer's, the platform's),
// and its context switches a second ("wakeups_per_s", voluntary and not:
// each time one of its threads woke or was put aside). Goal: within 0.1 s a
// minute on a quiet machine, and no more with the host holding many
// descriptors of its own.
// Then, over kTraceWindow, the system calls of every thread of the process
// as strace counts them (when it is installed), per pump round
// ("syscalls_per_round"; epoll_ctl, the stat family, timerfd_settime,
// getsockopt and the failed calls each on their own) and a second. Goal:
// no epoll_ctl and no stat in a round where nothing changed. (The tracer
// slows every call it sees: the CPU figures come from the window before.)
// Argument 0: descriptors the host holds besides the engine's (10 or 1,000:
// connected TCP sockets on loopback, half of them the accepting side);
// argument 1: quiet, or 16 processes spinning beside the benchmark (their
// CPU is not counted: they are other processes).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SipBench.h"
#include "SipEngineSDK/media/GstSupport.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

using namespace sipbench;

constexpr auto kWindow = std::chrono::seconds(30);
constexpr auto kTraceWindow = std::chrono::seconds(10);

// `count` descriptors of the host's own: connected TCP pairs on loopback.
class HostDescriptors {
public:
    explicit HostDescriptors(int count) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < static_cast<rlim_t>(count) + 512) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(count) + 512);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1024);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        for (int i = 0; i + 1 < count; i += 2) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(client);
                break;
            }
            fds_.push_back(client);
            fds_.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        }
        ::close(listener);
    }
    ~HostDescriptors() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    std::size_t size() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

// `count` processes spinning while it lives, stopped by pid.
class BusyLoops {
public:
    explicit BusyLoops(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};

struct Usage {
    double cpuSeconds = 0;
    long switches = 0;
};
Usage usage() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
}

// Drives the loop as the SDK's main-loop thread does (run(), which wakes for
// nothing but its timers, posted blocks and watched descriptors) for
// `seconds`. (runUntil() would wake every 10 ms to look at its predicate.)
void runFor(pellix::platform::RunLoop& loop, double seconds) {
    auto stop = pellix::platform::Timer::scheduled(seconds, false, [&loop](pellix::platform::Timer&) { loop.stop(); });
    loop.run();
}

// Runs the loop for kWindow and reports, over it, the process's CPU time
// scaled to a minute and its context switches a second.
void measureWindow(pellix::platform::RunLoop& loop, benchmark::State& state) {
    const Usage before = usage();
    const auto start = Clock::now();
    runFor(loop, std::chrono::duration<double>(kWindow).count());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage after = usage();
    state.counters["cpu_s_per_min"] = (after.cpuSeconds - before.cpuSeconds) * 60.0 / seconds;
    state.counters["wakeups_per_s"] = static_cast<double>(after.switches - before.switches) / seconds;
}

// System calls of this process, by name, while it lives: strace attached to
// every thread (-f with -p), counting (-c). Empty when strace cannot run.
class SyscallCount {
public:
    explicit SyscallCount(const fs::path& out) : out_(out) {
        const std::string pid = std::to_string(::getpid());
        std::vector<std::string> args{"strace", "-q", "-f", "-c", "-o", out.string(), "-p", pid};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "strace", nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        // Counting once the tracer holds this thread (the others it takes
        // with it).
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && !traced()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!traced()) stop();
    }
    ~SyscallCount() { stop(); }
    bool running() const { return pid_ > 0; }
    // Stops the tracer; its table: calls and failures by system call.
    std::map<std::string, std::pair<double, double>> stop() {
        std::map<std::string, std::pair<double, double>> table;
        if (pid_ <= 0) return table;
        ::kill(pid_, SIGINT);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        // "% time  seconds  usecs/call  calls  [errors]  syscall" a line.
        std::ifstream in(out_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            if (f.size() < 5 || f.size() > 6 || f.back() == "total" || f.back() == "syscall") continue;
            try {
                const double calls = std::stod(f[3]);
                table[f.back()] = {calls, f.size() == 6 ? std::stod(f[4]) : 0.0};
            } catch (const std::exception&) {
            }
        }
        return table;
    }

private:
    static bool traced() {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10)) != 0;
        return false;
    }
    fs::path out_;
    pid_t pid_ = -1;
};

// Runs the loop for kTraceWindow under strace and reports its system calls
// per pump round (`rounds` counts them) and a second.
void countSyscalls(pellix::platform::RunLoop& loop, const int& rounds, const fs::path& dir, benchmark::State& state) {
    SyscallCount trace(dir / "strace.txt");
    if (!trace.running()) {
        std::printf("strace cannot run: no system-call counts\n");
        return;
    }
    const int first = rounds;
    const auto start = Clock::now();
    runFor(loop, std::chrono::duration<double>(kTraceWindow).count());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double n = std::max(1, rounds - first);
    double all = 0, failed = 0, stats = 0;
    const auto table = trace.stop();
    for (const auto& [name, counts] : table) {
        all += counts.first;
        failed += counts.second;
        if (name == "stat" || name == "lstat" || name == "newfstatat" || name == "statx") stats += counts.first;
    }
    const auto calls = [&](const char* name) {
        auto it = table.find(name);
        return it == table.end() ? 0.0 : it->second.first;
    };
    state.counters["syscalls_per_round"] = all / n;
    state.counters["syscalls_per_s"] = all / seconds;
    state.counters["epoll_ctl_per_round"] = calls("epoll_ctl") / n;
    state.counters["stat_per_round"] = stats / n;
    state.counters["timerfd_settime_per_round"] = calls("timerfd_settime") / n;
    state.counters["getsockopt_per_round"] = calls("getsockopt") / n;
    state.counters["failed_per_round"] = failed / n;
    std::printf("system calls over %.1f s, %d pump rounds:", seconds, rounds - first);
    for (const auto& [name, counts] : table) std::printf(" %s %.0f/%.0f", name.c_str(), counts.first, counts.second);
    std::printf(" (calls/failed)\n");
}

void BM_IdleRegisteredEngine(benchmark::State& state) {
    fs::path dir = fs::temp_directory_path() / ("pellix-sip-bench-i-" + std::to_string(getpid()));
    fs::create_directories(dir);
    { std::ofstream(dir / "registrar.xml") << kRegistrarScenario; }
    HostDescriptors host(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const int regPort = freeUdpPort();
        Sipp registrar({"-sf", (dir / "registrar.xml").string(), "-p", std::to_string(regPort), "-m", "1"}, dir);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Engine e;
        auto* profile = e.engine->GetSipProfileManager()->CreateProfile("bench");
        profile->SetUserName("1001");
        profile->SetDomain(("127.0.0.1:" + std::to_string(regPort)).c_str());
        profile->expires = 1800;
        // The registrar scenario answers REGISTERs only.
        profile->keepAlive = false;
        int rounds = 0;
        auto pump = pellix::platform::Timer::scheduled(0.05, true, [&e, &rounds](pellix::platform::Timer&) {
            e.engine->ProcessEvents();
            ++rounds;
        });
        auto loop = pellix::platform::RunLoop::current();
        e.engine->GetRegistrationManager()->Register(profile);
        if (!loop->runUntil([&] { return e.watch.registration != 0 && client::media::gstreamerReady(); }, 30.0) ||
            e.watch.registration != 1) {
            state.SkipWithError("not registered");
            pump->invalidate();
            break;
        }
        // What the start left to finish (GStreamer's threads, the first
        // timers) is done before the window opens.
        runFor(*loop, 3.0);
        BusyLoops busy(state.range(1) != 0 ? 16 : 0);
        measureWindow(*loop, state);
        countSyscalls(*loop, rounds, dir, state);
        state.counters["host_fds"] = static_cast<double>(host.size());
        e.engine->GetRegistrationManager()->Unregister(profile);
        loop->runUntil([&] { return e.watch.registration == 2; }, 5.0);
        pump->invalidate();
    }
    fs::remove_all(dir);
}
// The floor under the row above: the same 0.05 s timer on the same loop with
// no engine behind it. A run loop's timers fire on the loop's own wait, so
// each round wakes the loop's thread alone.
void BM_PumpAlone(benchmark::State& state) {
    for (auto _ : state) {
        auto pump = pellix::platform::Timer::scheduled(0.05, true, [](pellix::platform::Timer&) {});
        auto loop = pellix::platform::RunLoop::current();
        runFor(*loop, 3.0);
        measureWindow(*loop, state);
        pump->invalidate();
    }
}
BENCHMARK(BM_PumpAlone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(BM_IdleRegisteredEngine)
    ->ArgNames({"host_fds", "loaded"})
    ->Args({10, 0})
    ->Args({1000, 0})
    ->Args({10, 1})
    ->Args({1000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
