// The storage client against curl, side by side, through one object-store
// stand-in (tests/peers/hos) on loopback, CRC-64 checking on for the client:
// - a 1 GiB upload from a file (curl -T into a public-read-write bucket);
// - a 1 GiB download to memory, against curl_get_to_memory_reference
//   (reference/curl_get_to_memory.cpp), and to a file, new or over a 1 GiB
//   file that is there (against curl -o either way). The two sides of the
//   download to memory do the same work: the reference runs libcurl's easy
//   interface on one thread, sets one buffer of the announced length aside
//   and copies each block libcurl hands over into it, while a helper thread
//   faults the buffer's pages in up to 32 MiB ahead (MADV_POPULATE_WRITE),
//   each range advised huge (MADV_HUGEPAGE) just before.
//   The client's URL-session engine thread runs libcurl's multi interface and
//   copies each block straight into the result's buffer (no chunk handed to
//   another thread), carrying the body's CRC-64 on as it goes, with the same
//   helper faulting ahead and advising; its buffer grows toward the
//   announced length in steps of sixteen as bytes arrive (a reply's length is
//   not trusted before its bytes come), which copies about a fifteenth of
//   the body once more. Both ask libcurl for 16 KiB blocks (its default).
//   Both are timed warm: a process's first large buffer costs it far more
//   than the next one, so the reference makes one untimed GET over the same
//   connection before its timed one, and the client one untimed download
//   before the row, whose transfers all run in this one process.
// Each row runs both sides in turn within each iteration, the side that
// goes first alternating. Reports MB/s of each side, the ratio client / curl
// ("x_curl", of the rates), each side's own CPU and the client's peak
// resident-memory growth during its transfers (the kernel's high-water mark,
// reset before each transfer); the download to memory also the reference's
// growth and each side's growth over the object's size ("mem_x_object").
// The curl tool's figures include starting its process (a few milliseconds
// against seconds of transfer); the reference's are of its transfer alone.
// Beside them, the client alone downloads a 4 KiB object to a file in an
// empty folder and in one of 100,000 other files, each download timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "HOSSDK/HOSClient.h"
#include "HOSSDK/HOSNetworkingRequestDelegate.h"
#include "HosBenchStandIn.h"
#include "BenchProcess.h"

extern char** environ;

using namespace pellix;

namespace {

constexpr std::int64_t kGiB = pellix::bench::HosBenchStandIn::kGiB;
constexpr const char* kBucket = "bench";

pellix::bench::HosBenchStandIn gHos;
using pellix::bench::run;
using pellix::bench::statusBytes;
using pellix::bench::waitTask;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU seconds of this process (RUSAGE_SELF) or of its waited-for children.
double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// This process's largest resident-memory growth over its starting figure
// while `work` runs: the kernel's high-water mark, reset to the current
// figure first, so a short peak between two samples is not missed.
double residentGrowthDuring(const std::function<void()>& work) {
    const double base = statusBytes("VmRSS:");
    pellix::bench::resetPeakMemory();
    work();
    return std::max(0.0, statusBytes("VmHWM:") - base);
}

std::string objectUrl(const std::string& key) {
    return "http://127.0.0.1:" + std::to_string(gHos.port) + "/" + kBucket + "/" + key;
}

bool startStandIn() {
    if (!gHos.start("pellix-hos-bench")) return false;
    // Anonymous reads and writes, so curl moves the same bytes unsigned.
    const std::string admin = "http://127.0.0.1:" + std::to_string(gHos.port) + "/__admin/buckets";
    if (run({"curl", "-sf", "-X", "POST", "-H", "Content-Type: application/json", "-d",
             std::string(R"({"name":")") + kBucket + R"(","acl":"public-read-write"})", admin}) != 0)
        return false;
    // The downloads read an object put here by curl, so that each row can
    // be run alone (--benchmark_filter); the upload row overwrites it with
    // the same bytes.
    return gHos.writeSource() && run({"curl", "-sf", "-T", gHos.source, objectUrl("object")}) == 0;
}

template <class F>
double timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What one reference transfer did. A reference that reports its own
// transfer (the libcurl program) gives its span, CPU and memory growth; for
// the curl tool the benchmark takes its process's wall and CPU time.
struct Reference {
    bool ok = false;
    double seconds = -1, cpu = -1;  // < 0: take the process's own
    double growth = -1;             // resident bytes over its start; < 0: unknown
};

// One transfer of each side per iteration, the side that goes first
// alternating, so that a change in the machine's load falls on both alike.
// `curl` and `client` each do one transfer and say whether it worked.
// Counters: MB/s of each side, "x_curl" (client rate / curl rate), the CPU
// seconds per GiB each side took itself and their quotient ("cpu_x_curl",
// client / curl: the stand-in, one Node process hashing every byte, sets
// the pace of both, and its own CPU per GiB varies by a fifth from one
// transfer to the next whoever sends), and the client's largest
// resident-memory growth during a transfer, beside the reference's when it
// reports one.
void pairedTransfers(benchmark::State& state, const std::function<Reference()>& curl,
                     const std::function<bool()>& client) {
    double curlSeconds = 0, clientSeconds = 0, curlCpu = 0, clientCpu = 0, growth = 0, curlGrowth = -1;
    bool clientFirst = false;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == clientFirst) {
                bool ok = true;
                const double cpu = cpuSeconds(RUSAGE_SELF);
                growth = std::max(growth, residentGrowthDuring([&] { clientSeconds += timed([&] { ok = client(); }); }));
                clientCpu += cpuSeconds(RUSAGE_SELF) - cpu;
                if (!ok) state.SkipWithError("client transfer failed");
            } else {
                Reference r;
                const double cpu = cpuSeconds(RUSAGE_CHILDREN);
                const double seconds = timed([&] { r = curl(); });
                curlSeconds += r.seconds >= 0 ? r.seconds : seconds;
                curlCpu += r.cpu >= 0 ? r.cpu : cpuSeconds(RUSAGE_CHILDREN) - cpu;
                curlGrowth = std::max(curlGrowth, r.growth);
                if (!r.ok) state.SkipWithError("curl failed");
            }
        }
        clientFirst = !clientFirst;
    }
    const auto n = static_cast<double>(state.iterations());
    state.SetIterationTime((curlSeconds + clientSeconds) / n);
    state.counters["client_MB/s"] = kGiB * n / clientSeconds / 1e6;
    state.counters["curl_MB/s"] = kGiB * n / curlSeconds / 1e6;
    state.counters["x_curl"] = curlSeconds / clientSeconds;
    state.counters["client_cpu_s"] = clientCpu / n;
    state.counters["curl_cpu_s"] = curlCpu / n;
    state.counters["cpu_x_curl"] = curlCpu > 0 ? clientCpu / curlCpu : 0;
    state.counters["RSS+MB"] = growth / 1e6;
    if (curlGrowth >= 0) {
        state.counters["curl_RSS+MB"] = curlGrowth / 1e6;
        state.counters["mem_x_object"] = growth / static_cast<double>(kGiB);
        state.counters["curl_mem_x_object"] = curlGrowth / static_cast<double>(kGiB);
    }
}

Reference tool(const std::vector<std::string>& args) { return Reference{run(args) == 0}; }

// The libcurl reference's GET of `url` into memory, with the figures it
// reports of its own transfer.
Reference libcurlToMemory(const std::string& url) {
    const std::string out = gHos.dir + "/curl-to-memory.txt";
    Reference r;
    r.ok = run({PELLIX_BENCH_CURL_GET_TO_MEMORY, "--warm", url}, out) == 0;
    std::ifstream in(out);
    std::string word;
    double bytes = 0, before = 0, peak = 0;
    if (!(in >> word >> r.seconds >> r.cpu >> bytes >> before >> peak) || word != "span" ||
        bytes != static_cast<double>(kGiB))
        return Reference{};
    r.growth = peak - before;
    return r;
}

std::shared_ptr<HOSGetObjectRequest> getRequest() {
    auto request = std::make_shared<HOSGetObjectRequest>();
    request->setBucketName(kBucket);
    request->setObjectKey("object");
    return request;
}

bool clientDid(benchmark::State& state, const HOSTaskPtr& task) {
    waitTask(task, state);
    return !state.error_occurred();
}

void BM_UploadFromFile(benchmark::State& state) {
    auto client = gHos.client();
    pairedTransfers(
        state, [] { return tool({"curl", "-sf", "-T", gHos.source, objectUrl("curl-up")}); },
        [&] {
            auto request = std::make_shared<HOSPutObjectRequest>();
            request->setBucketName(kBucket);
            request->setObjectKey("object");
            request->setUploadingFileURL(platform::URL::fileURL(gHos.source));
            return clientDid(state, client->putObject(request));
        });
}

void BM_DownloadToMemory(benchmark::State& state) {
    auto client = gHos.client();
    // Untimed, as the reference's first transfer is ("--warm"): neither
    // side's figures carry a process's first large buffer.
    if (!clientDid(state, client->getObject(getRequest()))) return;
    pairedTransfers(
        state, [] { return libcurlToMemory(objectUrl("object")); },
        [&] { return clientDid(state, client->getObject(getRequest())); });
}

void BM_DownloadToFile(benchmark::State& state) {
    auto client = gHos.client();
    pairedTransfers(
        state,
        [] {
            const Reference r = tool({"curl", "-sf", "-o", gHos.dir + "/curl-down.bin", objectUrl("object")});
            std::filesystem::remove(gHos.dir + "/curl-down.bin");
            return r;
        },
        [&] {
            std::filesystem::remove(gHos.dir + "/client-down.bin");
            auto request = getRequest();
            request->setDownloadToFileURL(platform::URL::fileURL(gHos.dir + "/client-down.bin"));
            return clientDid(state, client->getObject(request));
        });
}

// The same download over a 1 GiB file that is there already, each side
// replacing the file its last transfer left (one untimed transfer of each
// first): curl -o writes it over in place (truncate, then write), the client
// puts a new file in its place, so the old one's blocks and cached pages go
// in the client's time and CPU as the truncate's go in curl's.
void BM_DownloadOverFile(benchmark::State& state) {
    auto client = gHos.client();
    const std::string curlFile = gHos.dir + "/curl-over.bin", clientFile = gHos.dir + "/client-over.bin";
    auto curl = [&] { return tool({"curl", "-sf", "-o", curlFile, objectUrl("object")}); };
    auto download = [&] {
        auto request = getRequest();
        request->setDownloadToFileURL(platform::URL::fileURL(clientFile));
        return clientDid(state, client->getObject(request));
    };
    if (!curl().ok) return state.SkipWithError("curl failed");
    if (!download()) return;
    pairedTransfers(state, curl, download);
    std::filesystem::remove(curlFile);
    std::filesystem::remove(clientFile);
}

// A 4 KiB object downloaded to a file in a folder that holds nothing else
// (0) or 100,000 other files: what a download costs must not grow with its
// folder. The client alone, milliseconds a download, the destination
// replaced each time (one untimed download first).
void BM_SmallDownloadToFileInAFolder(benchmark::State& state) {
    const auto others = static_cast<int>(state.range(0));
    const std::string small = gHos.dir + "/small.bin";
    if (!std::filesystem::exists(small)) {
        std::ofstream(small, std::ios::binary) << std::string(4096, 's');
        if (run({"curl", "-sf", "-T", small, objectUrl("small")}) != 0) return state.SkipWithError("put failed");
    }
    const std::string folder = gHos.dir + "/folder-" + std::to_string(others);
    if (std::filesystem::create_directory(folder))
        for (int i = 0; i < others; ++i) std::ofstream(folder + "/other-" + std::to_string(i));
    auto client = gHos.client();
    auto download = [&] {
        auto request = getRequest();
        request->setObjectKey("small");
        request->setDownloadToFileURL(platform::URL::fileURL(folder + "/small.bin"));
        return clientDid(state, client->getObject(request));
    };
    if (!download()) return;
    for (auto _ : state) {
        if (const double took = timed(download); !state.error_occurred()) state.SetIterationTime(took);
    }
}

// Four iterations, so each side goes first twice and the stand-in's swings
// average out.
BENCHMARK(BM_UploadFromFile)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadToMemory)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadToFile)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadOverFile)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallDownloadToFileInAFolder)
    ->Arg(0)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return pellix::bench::runAgainstStandIn(argc, argv, gHos, startStandIn); }
