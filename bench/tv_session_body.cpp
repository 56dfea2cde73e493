// What a large body costs in memory through TVHTTPSessionManager: a GET of
// 512 MiB from the local HTTPS peer (tests/peers/https/server.js) with the raw
// response serializer, so the body reaches the success block, the task's
// completion record and the completion notification whole. Beside it, in
// turn within each iteration (the side that goes first alternating), the same
// GET through curl_get_to_memory_reference (reference/curl_get_to_memory.cpp:
// libcurl collecting the body in one buffer sized from Content-Length).
//
// Counters: the body's size; each side's peak resident-memory growth over its
// starting figure (ours: the kernel's high-water mark of this process, reset
// before the request and read once the notification has been delivered;
// the reference's: its own, past its start-up), the same over the body
// ("peak_x_body": the goal is 1.25 at most), and each side's MB/s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "LoggedPeer.h"
#include "TVNetworking/TVHTTPResponseSerializer.h"
#include "TVNetworking/TVHTTPSessionManager.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

extern char** environ;

using namespace pellix;

namespace {

constexpr std::int64_t kBody = std::int64_t{512} << 20;

std::string gDir, gCert, gBase;
pid_t gServer = -1;

double statusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string name = field;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return std::stod(line.substr(name.size())) * 1024;
    return 0;
}

int run(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool startServer() {
    char tmpl[] = "/tmp/pellix-bench-body-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    gDir = tmpl;
    gCert = gDir + "/cert.pem";
    const std::string key = gDir + "/key.pem";
    if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             key, "-out", gCert, "-subj", "/CN=localhost", "-days", "2", "-addext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost"}) != 0)
        return false;
    // The manager's default trust handling reads the same anchor as libcurl.
    setenv("SSL_CERT_FILE", gCert.c_str(), 1);
    const std::string log = gDir + "/server.out";
    gServer = bench::spawnWithLog(
        {"node", bench::sourceDir() + "/tests/peers/https/server.js", "--port", "0", "--cert", gCert, "--key", key},
        log);
    if (gServer < 0) return false;
    if (auto m = bench::waitForLogLine(log, std::regex("listening (\\d+)"), 200)) {
        gBase = "https://127.0.0.1:" + (*m)[1];
        return true;
    }
    return false;
}

void stopServer() {
    if (gServer > 0) {
        kill(gServer, SIGTERM);
        waitpid(gServer, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
}

struct Side {
    bool ok = false;
    double seconds = 0, growth = 0;
};

// One GET through the manager; the growth is read once the success block and
// the notification have both seen the body, while all its holders live.
Side ours(TVHTTPSessionManager& manager) {
    Side side;
    TVURLSessionTaskPtr task;
    bool notified = false, finished = false;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        TVNetworkingTaskDidCompleteNotification, nullptr, nullptr, [&](const platform::Notification& n) {
            if (task && n.objectIdentity() == task.get()) notified = true;
        });
    TVResponseObject object;
    const double base = statusBytes("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto start = std::chrono::steady_clock::now();
    task = manager.GET(
        "bytes/" + std::to_string(kBody), platform::Value(),
        [&](const TVURLSessionTaskPtr&, const TVResponseObject& o) {
            object = o;
            side.ok = o.value() && o.value()->isBytes() && o.value()->asBytes().size() == kBody;
            finished = true;
        },
        [&](const TVURLSessionTaskPtr&, const platform::ErrorPtr&) { finished = true; });
    platform::RunLoop::main()->runUntil([&] { return finished && notified; }, 600);
    side.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    side.growth = statusBytes("VmHWM:") - base;
    platform::NotificationCenter::defaultCenter().removeObserver(token);
    return side;
}

Side reference() {
    const std::string out = gDir + "/reference.txt";
    Side side;
    side.ok = run({PELLIX_BENCH_CURL_GET_TO_MEMORY, gBase + "/bytes/" + std::to_string(kBody), gCert}, out) == 0;
    std::ifstream in(out);
    std::string word;
    double bytes = 0, before = 0, peak = 0;
    if (!(in >> word >> side.seconds >> bytes >> bytes >> before >> peak) || word != "span") side.ok = false;
    side.growth = peak - before;
    return side;
}

void BM_Paired_512MiBBodyPeakMemory(benchmark::State& state) {
    auto manager = TVHTTPSessionManager::create(*platform::URL::parse(gBase));
    manager->setResponseSerializer(TVHTTPResponseSerializer::serializer());
    double oursSeconds = 0, refSeconds = 0, oursGrowth = 0, refGrowth = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const bool runOurs = (side == 0) == oursFirst;
            const Side s = runOurs ? ours(*manager) : reference();
            if (!s.ok) state.SkipWithError(runOurs ? "the manager's GET failed" : "the reference failed");
            (runOurs ? oursSeconds : refSeconds) += s.seconds;
            double& growth = runOurs ? oursGrowth : refGrowth;
            growth = std::max(growth, s.growth);
        }
        oursFirst = !oursFirst;
    }
    manager->invalidateSessionCancelingTasks(true);
    const auto n = static_cast<double>(state.iterations());
    state.counters["body_MB"] = static_cast<double>(kBody) / 1e6;
    state.counters["peak+MB"] = oursGrowth / 1e6;
    state.counters["peak_x_body"] = oursGrowth / static_cast<double>(kBody);
    state.counters["ref_peak+MB"] = refGrowth / 1e6;
    state.counters["ref_peak_x_body"] = refGrowth / static_cast<double>(kBody);
    state.counters["MB/s"] = static_cast<double>(kBody) * n / oursSeconds / 1e6;
    state.counters["ref_MB/s"] = static_cast<double>(kBody) * n / refSeconds / 1e6;
}

BENCHMARK(BM_Paired_512MiBBodyPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!startServer()) {
        std::fprintf(stderr, "cannot start the HTTPS peer\n");
        stopServer();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    stopServer();
    benchmark::Shutdown();
    return 0;
}
