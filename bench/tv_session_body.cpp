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

#include "BenchProcess.h"
#include "TVNetworking/TVHTTPResponseSerializer.h"
#include "TVNetworking/TVHTTPSessionManager.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

extern char** environ;

using namespace pellix;

namespace {

constexpr std::int64_t kBody = std::int64_t{512} << 20;

bench::LocalHttpsPeer gHttps;
using bench::run;
using bench::statusBytes;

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
    bench::resetPeakMemory();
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
    const std::string out = gHttps.dir + "/reference.txt";
    Side side;
    side.ok = run({PELLIX_BENCH_CURL_GET_TO_MEMORY, gHttps.base + "/bytes/" + std::to_string(kBody), gHttps.cert}, out) == 0;
    std::ifstream in(out);
    std::string word;
    double bytes = 0, before = 0, peak = 0;
    if (!(in >> word >> side.seconds >> bytes >> bytes >> before >> peak) || word != "span") side.ok = false;
    side.growth = peak - before;
    return side;
}

void BM_Paired_512MiBBodyPeakMemory(benchmark::State& state) {
    auto manager = TVHTTPSessionManager::create(*platform::URL::parse(gHttps.base));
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
    if (!gHttps.start("pellix-bench-body")) {
        std::fprintf(stderr, "cannot start the HTTPS peer\n");
        gHttps.stop();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    gHttps.stop();
    benchmark::Shutdown();
    return 0;
}
