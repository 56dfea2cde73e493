// LocalMosquitto: a mosquitto for one benchmark program, on a free loopback
// port, with persistence off and, unless started with FieldLimits, no
// per-client flight or queue limits; its folder is removed when it stops.
// FieldLimits keeps mosquitto's own defaults (20 messages in flight and 1,000
// queued per client, beyond which it drops what it would send), as a broker
// in the field runs: only the listener and anonymous access are set. Not
// thread-safe: start and stop it from main().
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "MQTTClient/MQTTLog.h"

extern char** environ;

namespace pellix::bench {

class LocalMosquitto {
public:
    ~LocalMosquitto() { stop(); }

    enum Limits { NoLimits, FieldLimits };

    // Starts the broker and waits (up to 5 s) until it accepts connections.
    bool start(Limits limits = NoLimits) {
        char tmpl[] = "/tmp/pellix-bench-mqtt-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir_ = tmpl;
        port_ = freePort();
        const std::string conf = dir_ + "/mosquitto.conf";
        std::ofstream out(conf);
        out << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
            << "log_type error\nuser root\n";
        if (limits == NoLimits) out << "max_inflight_messages 0\nmax_queued_messages 0\n";
        out.close();
        std::vector<std::string> args{"mosquitto", "-c", conf};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "mosquitto", nullptr, nullptr, argv.data(), environ) != 0) return false;
        for (int i = 0; i < 500; ++i) {
            if (portOpen(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        dir_.clear();
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    static int freePort() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return ntohs(addr.sin_port);
    }

    static bool portOpen(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_;
};

// The main() of a benchmark program run against `broker`: benchmark's flags
// read, SIGPIPE ignored (a peer's closed connection is an error the client
// reports, not a signal that ends the run), the client's log quiet, and the
// broker started before `run` and stopped after it. `run` runs the
// benchmarks with whatever they share around them; what it returns is the
// program's status.
inline int runAgainst(LocalMosquitto& broker, int argc, char** argv, LocalMosquitto::Limits limits,
                      const std::function<int()>& run = [] {
                          benchmark::RunSpecifiedBenchmarks();
                          return 0;
                      }) {
    benchmark::Initialize(&argc, argv);
    signal(SIGPIPE, SIG_IGN);
    MQTTLog::setLogLevel(0);
    if (!broker.start(limits)) {
        std::fprintf(stderr, "cannot start mosquitto\n");
        return 1;
    }
    const int status = run();
    broker.stop();
    benchmark::Shutdown();
    return status;
}

}  // namespace pellix::bench
