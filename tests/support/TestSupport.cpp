/*
 * Shared test helpers: build paths, temporary folders, a temporary effective user, free-port
 * search, file I/O, child processes with captured output, reruns in private network namespaces,
 * and readers of /proc/self. A Process forks with stdout and stderr redirected to files in its own
 * TempDir, so output() and waitForLine() read those files while the child still runs. Several
 * helpers rerun this same test binary with a gtest filter, so one test can run in a child under
 * another environment or namespaces.
 */
#include "support/TestSupport.h"

#include "SipEngineSDK/media/GstCallMedia.h"
#include "SipEngineSDK/media/GstSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pellix::test {

std::string sourceDir() {
    if (const char* s = std::getenv("PELLIX_SOURCE_DIR")) return s;
    return PELLIX_SOURCE_DIR;
}

std::string buildDir() {
    if (const char* s = std::getenv("PELLIX_BUILD_DIR")) return s;
    return PELLIX_BUILD_DIR;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp replaces the six X with a unique suffix and creates
    // the folder.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pellix-test-XXXXXX";
    // mkdtemp writes into its argument, so it needs a writable NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

ActingAs::ActingAs(unsigned id) {
    // Only root can switch; for other users nothing changes, switched_ stays false and the
    // destructor leaves identity alone.
    if (::geteuid() != 0) return;
    // The group goes first: once the effective user is not root, the group could no longer be
    // changed.
    if (::setegid(id) == 0 && ::seteuid(id) == 0) {
        switched_ = true;
        return;
    }
    ADD_FAILURE() << "cannot act as user " << id << ": " << std::strerror(errno);
    // If setegid worked but seteuid failed, the group is put back to root; if even that fails, the
    // process aborts rather than run with a mixed identity.
    if (::setegid(0) != 0) std::abort();
}

ActingAs::~ActingAs() {
    // Restores the user before the group, the reverse of the switch, since only root may set the
    // group back.
    if (switched_ && (::seteuid(0) != 0 || ::setegid(0) != 0)) std::abort();
}

namespace {

// Whether a socket of `type` could bind this port of 127.0.0.1 now.
bool loopbackPortFree(int type, int port) {
    // The socket is closed right after bind, so the answer holds only for that moment.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

// The lowest port the kernel hands out on its own.
int ephemeralLow() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // A low bound of 12000 or less, or an unreadable file, gives 32768. This keeps the pick range
    // below, from 10000 to low - run - 8, non-empty for small runs.
    return range >> low && low > 12000 ? low : 32768;
}

}  // namespace

bool udpPortFree(int port) { return loopbackPortFree(SOCK_DGRAM, port); }

// Looks for `run` consecutive ports below the kernel's ephemeral range, each free for both UDP and
// TCP. For example, with low 32768 and run 4, the start is drawn from 10000 to 32756, so the run
// ends by 32759.
int freePortBelowEphemeral(int run) {
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(10000, ephemeralLow() - run - 8);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int port = pick(random);
        bool free = true;
        // Stops testing at the first port of the run that is taken.
        for (int i = 0; free && i < run; ++i) free = udpPortFree(port + i) && loopbackPortFree(SOCK_STREAM, port + i);
        if (free) return port;
    }
    // After 500 misses it returns one kernel-chosen port, which does not promise `run` free ports
    // after it.
    return freePort();
}

// Binding port 0 lets the kernel choose a port; the socket is then closed, so the port is only
// likely to stay free.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

int listenLoopback(int& port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // port is an out parameter; the returned listening descriptor belongs to the caller.
    port = ntohs(addr.sin_port);
    return fd;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // Streams the whole file buffer, so binary bytes and embedded NULs are kept.
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Checked again after writing, since the open can succeed and the write still fail.
    if (!out) throw std::runtime_error("short write to " + path);
}

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string workdir) {
    outPath_ = dir_.file("stdout");
    errPath_ = dir_.file("stderr");
    // Starts from this process's environment and drops every variable that `env` names; env's
    // entries are then appended, so they override and add.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto key = kv.substr(0, kv.find('='));
        if (!env.count(key)) envStrings.push_back(kv);
    }
    for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // These char* arrays point into argv and envStrings, which stay alive until the child calls
    // exec.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Taken before fork so the child can tell whether its parent has already gone.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // The peer ends with the test program however that ends (a crash or
        // a kill included), not only through stop(): the kernel kills it
        // when the thread that forked it goes. A parent already gone before
        // this line would never send the signal.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // 125 marks this case, apart from a failed chdir (126) and a failed exec (127).
        if (::getppid() != parent) _exit(125);
        // Opened with O_TRUNC in the child, so each start writes to fresh files.
        int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) _exit(126);
        // execvp searches PATH in the current environ, so the merged environment also decides
        // where the program is found.
        environ = envp.data();
        ::execvp(args[0], args.data());
        _exit(127);
    }
}

Process::~Process() { stop(); }

// Non-blocking; once the child is reaped, the status is kept in status_ for later calls and for
// wait().
bool Process::running() {
    if (reaped_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        // A normal exit gives its exit code; death by a signal gives the negated signal number,
        // e.g. SIGKILL gives -9.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return false;
    }
    return true;
}

// An unreadable file gives empty text instead of an exception.
std::string Process::output() const {
    try { return readFile(outPath_); } catch (...) { return {}; }
}

std::string Process::errorOutput() const {
    try { return readFile(errPath_); } catch (...) { return {}; }
}

std::optional<std::string> Process::waitForLine(const std::string& regex, std::chrono::milliseconds timeout,
                                                bool fromStderr) {
    // Rereads all the output each turn and returns the first matching line's first capture group,
    // or the whole match when there is none. For example, 'port (\d+)' on 'listening on port 5000'
    // gives '5000'.
    std::regex re(regex);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::istringstream lines(fromStderr ? errorOutput() : output());
        std::string line;
        while (std::getline(lines, line)) {
            std::smatch m;
            if (std::regex_search(line, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
        }
        // Ends when the deadline passes, or when the child has exited, but only after one last
        // scan of its complete output.
        if (!running() || std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Signals both the process group made by setpgid and the child itself, then waits up to 150 × 20
// ms = 3 s before SIGKILL.
void Process::stop() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 150 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (running()) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        // wait() blocks until the killed child is reaped, so no zombie is left.
        wait();
    }
}

int Process::wait() {
    if (!reaped_) {
        int st = 0;
        // Retries only when a signal interrupted waitpid.
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    return status_;
}

// Connects a fresh socket every 20 ms until one connect succeeds; address must be a dotted IPv4
// string for inet_pton.
bool waitForPort(int port, std::chrono::milliseconds timeout, const std::string& address) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int run(const std::string& command) {
    int st = std::system(command.c_str());
    // A shell that could not run, or that died by a signal, maps to -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Makes two probes first, unshare with the flags running true, then a veth pair in a new
// namespace, so a test can skip with a reason when either is refused. Only then does it rerun this
// binary under unshare -rn with the filter, as root of a new user namespace with its own network
// namespace.
NamespaceRun runSelfInPrivateNetworkNamespace(const std::string& gtestFilter, std::map<std::string, std::string> env,
                                              std::vector<std::string> extraUnshareFlags) {
    NamespaceRun result;
    std::string flags = "-rn";
    for (const auto& f : extraUnshareFlags) flags += " " + f;
    if (run("unshare " + flags + " true >/dev/null 2>&1") != 0) {
        result.skipReason = "network namespaces are not permitted here (unshare " + flags + " failed)";
        return result;
    }
    if (run("unshare -rn ip link add probe0 type veth peer name probe1 >/dev/null 2>&1") != 0) {
        result.skipReason = "veth links cannot be made in a private namespace here";
        return result;
    }
    // readlink does not add a NUL, so the buffer is zeroed and one byte is kept free.
    char self[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    std::vector<std::string> argv = {"unshare", "-rn"};
    argv.insert(argv.end(), extraUnshareFlags.begin(), extraUnshareFlags.end());
    argv.push_back(self);
    argv.push_back("--gtest_filter=" + gtestFilter);
    Process child(argv, std::move(env));
    result.status = child.wait();
    // stdout and stderr are joined, stdout first.
    result.output = child.output() + child.errorOutput();
    return result;
}


namespace {

// "0100007F:0035" (udp, tcp) or its 32-digit IPv6 form (udp6, tcp6), as
// /proc prints an address and port: each 32-bit word of the address as it
// lies in memory.
bool parseProcAddress(const std::string& text, std::uint32_t& address, int& port) {
    const auto colon = text.find(':');
    // Accepts exactly 8 or 32 hex digits, a colon and 4 port digits; the caller skips anything
    // else.
    if ((colon != 8 && colon != 32) || text.size() != colon + 5) return false;
    std::uint32_t words[4] = {};
    for (std::size_t i = 0; i < colon / 8; ++i)
        words[i] = static_cast<std::uint32_t>(std::stoul(text.substr(i * 8, 8), nullptr, 16));
    // ::ffff:a.b.c.d: the words 0, 0, 0000ffff (in memory) and the address.
    address = colon == 8 ? words[0] : words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) ? words[3] : 0;
    port = std::stoi(text.substr(colon + 1), nullptr, 16);
    return true;
}

}  // namespace

// Collects the socket inodes behind this process's descriptors and keeps only the rows of
// /proc/self/net/<table> with one of those inodes.
std::vector<OwnSocket> ownSockets(const std::string& table) {
    std::set<std::string> own;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(fds)) {
            char target[128] = {};
            std::string path = std::string("/proc/self/fd/") + e->d_name;
            auto n = ::readlink(path.c_str(), target, sizeof target - 1);
            std::string t(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            // substr(8, size - 9) strips "socket:[" and the closing "]", leaving the inode number.
            if (t.rfind("socket:[", 0) == 0) own.insert(t.substr(8, t.size() - 9));
        }
        ::closedir(fds);
    }
    std::vector<OwnSocket> out;
    std::ifstream sockets("/proc/self/net/" + table);
    std::string line;
    // Skips the column header line.
    std::getline(sockets, line);
    while (std::getline(sockets, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
        in >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        OwnSocket s;
        if (!own.count(inode) || !parseProcAddress(local, s.address, s.port) ||
            !parseProcAddress(remote, s.remoteAddress, s.remotePort))
            continue;
        s.inode = inode;
        // The state column is hex, e.g. 0A gives 10.
        s.state = std::stoi(st, nullptr, 16);
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<OwnUdpSocket> ownUdpSockets() { return ownSockets("udp"); }

void expectPassesInChild(const std::string& name, std::map<std::string, std::string> env,
                         std::chrono::seconds bound) {
    // /proc/self/exe names this binary, so the child runs only the named test, with env merged
    // into its environment.
    Process child({"/proc/self/exe", "--gtest_filter=" + name}, std::move(env));
    const auto end = std::chrono::steady_clock::now() + bound;
    while (child.running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The ASSERT returns at once if the child still runs; the Process destructor then stops it.
    ASSERT_FALSE(child.running()) << "the child did not finish\n" << child.output() << child.errorOutput();
    EXPECT_EQ(child.wait(), 0) << child.output() << child.errorOutput();
    // Also looks for gtest's OK line, since a filter that matches no test still exits 0.
    EXPECT_NE(child.output().find("[       OK ] " + name), std::string::npos) << child.output() << child.errorOutput();
}

int openDescriptorCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(d))
            if (entry->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    // The directory's own descriptor was open while it was read.
    return n - 1;
}

std::int64_t statusBytes(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size())) * 1024;
    return 0;
}

std::vector<MemoryMapping> memoryMappings() {
    std::vector<MemoryMapping> found;
    std::ifstream in("/proc/self/maps");
    std::string line;
    while (std::getline(in, line)) {
        const auto dash = line.find('-'), space = line.find(' ');
        // Skips lines that lack a start-end range followed by the permissions.
        if (dash == std::string::npos || space == std::string::npos || dash > space || space + 2 >= line.size()) continue;
        found.push_back({std::stoull(line.substr(0, dash), nullptr, 16),
                         std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16),
                         line.compare(space + 1, 2, "rw") == 0});
    }
    return found;
}

std::size_t threadCount() {
    std::size_t n = 0;
    // Each entry of /proc/self/task is one thread of this process.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Returns only after GStreamer warm-up is done and pending call-media teardowns have finished.
void awaitLibraryStarts() {
    client::media::warmGstreamer();
    client::media::awaitGstreamerWarmUp();
    client::media::awaitCallMediaTeardowns();
}

}  // namespace pellix::test
