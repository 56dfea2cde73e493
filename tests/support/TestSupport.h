// Helpers shared by the test programs: temporary folders, free loopback
// ports and child processes (the real peers the tests start and stop).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellix::test {

// Root of the source tree and of the build tree, for fixtures and peers.
std::string sourceDir();
std::string buildDir();

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Run as root, the whole process (every thread of it, the library's
// included, as the system's setuid calls have it) acts as user and group
// `id` while this lives, so that a file's permissions bite; otherwise, or
// where the switch is refused, it stays this process's own user
// (`switched()` says which). A process that cannot become root again
// aborts: every later test would run as the other user.
class ActingAs {
public:
    explicit ActingAs(unsigned id);
    ~ActingAs();
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;
    bool switched() const { return switched_; }

private:
    bool switched_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// Whether a UDP port on 127.0.0.1 can be bound right now (a peer told to
// listen there has not bound it yet, or has let it go).
bool udpPortFree(int port);
// A port of 127.0.0.1, and the `run - 1` after it, free a moment ago for both
// UDP and TCP, below the kernel's own range of ports: no connection another
// test opens, nor a socket bound to port 0, is given one of these between the
// look and the bind of the program they are meant for. For peers that bind
// more than the port they are given (the SIP engine binds TCP on its UDP
// port, sipp its RTP ports after the one it is told).
int freePortBelowEphemeral(int run = 1);

// The sockets of one of /proc's tables ("udp", "tcp", "udp6", "tcp6") that
// this process holds: those whose inode one of its descriptors names, so
// another program's socket on the same address never counts. Addresses are
// IPv4 addresses in network order, as /proc prints them (127.0.0.1 is
// 0x0100007F); in the IPv6 tables an address that maps an IPv4 one gives
// that, any other 0. `state` is /proc's "st" (TCP: 1 established, 10
// listening).
struct OwnSocket {
    std::string inode;
    std::uint32_t address = 0;
    int port = 0;
    std::uint32_t remoteAddress = 0;
    int remotePort = 0;
    int state = 0;
};
std::vector<OwnSocket> ownSockets(const std::string& table);
// The IPv4 UDP ones.
using OwnUdpSocket = OwnSocket;
std::vector<OwnUdpSocket> ownUdpSockets();

// A listening socket on 127.0.0.1 at a port the kernel picks (stored in
// `port`); throws std::runtime_error when it cannot listen.
int listenLoopback(int& port, int backlog = 16);

// Reads and writes whole files; throw std::runtime_error on failure.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// A child process with its stdout and stderr captured into files. The
// destructor sends SIGTERM, then SIGKILL after a grace period, and reaps it.
// The child leads a process group of its own and is killed by the kernel
// when the thread that started it ends, so a peer never outlives its test
// program: start peers from the test's own thread (or one that lives as
// long as the peer), not from a short-lived helper thread.
class Process {
public:
    // argv[0] is looked up in PATH. Extra environment entries are added to ours.
    explicit Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                     std::string workdir = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    bool running();
    // Waits until the captured stdout (or stderr) holds a line matching the
    // ECMAScript regex; returns its first capture group, or the whole line.
    std::optional<std::string> waitForLine(const std::string& regex,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(15),
                                           bool fromStderr = false);
    std::string output() const;      // stdout so far
    std::string errorOutput() const; // stderr so far
    void stop();                     // terminate and reap now
    int wait();                      // wait for exit; the exit status, or -signal

private:
    int pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::string outPath_, errPath_;
    TempDir dir_;
};

// Starts a peer given a port of its own (`start(port)`, with a port from
// freePortBelowEphemeral()) and returns it once it has bound that port
// (`bound(port)`) and stayed up for `settle` after (it binds its media ports
// then), or once it has ended. A port free when picked can be taken by
// another program's peer before ours binds it; ours then ends at once, saying
// "Unable to bind" (in `said(peer)`), and is started again on a fresh port.
template <class Peer>
std::unique_ptr<Peer> startOnFreePort(const std::function<std::unique_ptr<Peer>(int port)>& start,
                                      const std::function<bool(int port)>& bound,
                                      const std::function<std::string(Peer&)>& said,
                                      std::chrono::milliseconds settle = std::chrono::milliseconds(30)) {
    using namespace std::chrono;
    std::unique_ptr<Peer> peer;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = freePortBelowEphemeral();
        peer = start(port);
        const auto deadline = steady_clock::now() + seconds(30);
        while (!bound(port) && peer->running() && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(5));
        const auto settled = steady_clock::now() + settle;
        while (peer->running() && steady_clock::now() < settled) std::this_thread::sleep_for(milliseconds(5));
        if (peer->running() || said(*peer).find("Unable to bind") == std::string::npos) break;
    }
    return peer;
}

// Runs the test `name` ("Suite.Test") of this very program in a child
// process, with `env` added to its environment, and expects it to finish
// within `bound` and pass.
void expectPassesInChild(const std::string& name, std::map<std::string, std::string> env,
                         std::chrono::seconds bound = std::chrono::seconds(150));

// The descriptors this process holds open, and its threads, now.
int openDescriptorCount();
std::size_t threadCount();

// A size of this process's /proc/self/status ("VmRSS:", "VmSize:"), in
// bytes; 0 when it has no such field.
std::int64_t statusBytes(const std::string& field);
// Its resident memory now.
inline std::int64_t residentBytes() { return statusBytes("VmRSS:"); }

// The address ranges this process maps now, in order, from /proc/self/maps.
struct MemoryMapping {
    std::uintptr_t start = 0, end = 0;
    bool readWrite = false;  // readable and writable
};
std::vector<MemoryMapping> memoryMappings();

// Waits for what the library starts once per process on threads of its own
// and keeps (GStreamer's start and the loading of a call's elements, begun
// here if no engine has begun it) and for the teardown of every call media
// already let go. A test that counts descriptors or threads takes its
// baseline after this: a one-time start still under way would otherwise be
// counted as a leak of the test's own work.
void awaitLibraryStarts();

// Waits until something accepts TCP connections on address:port.
bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(15),
                 const std::string& address = "127.0.0.1");

// Runs a shell command and returns its exit status; output goes to the test log.
int run(const std::string& command);

// Re-runs this test program inside a private network namespace of its own
// (`unshare -rn`, as root of a new user namespace, plus `extraUnshareFlags`
// such as "-m" for a private mount namespace), running only the tests that
// `gtestFilter` selects, with `env` added to the environment. No route or
// packet of the child ever reaches the host's network.
struct NamespaceRun {
    std::string skipReason;  // non-empty: namespaces (or veth links) are not permitted here
    int status = -1;         // the child's exit status
    std::string output;      // its stdout and stderr
    bool passed() const { return status == 0 && output.find("[  PASSED  ]") != std::string::npos; }
};
NamespaceRun runSelfInPrivateNetworkNamespace(const std::string& gtestFilter, std::map<std::string, std::string> env,
                                              std::vector<std::string> extraUnshareFlags = {});

}  // namespace pellix::test
