// What many multipart uploads at once cost the process that sends them,
// through one object-store stand-in (tests/peers/hos) on loopback, CRC-64
// checking on, every other setting the client's default (a 15 s request
// time-out, three retries):
// - 100 uploads of one 10 MiB file in 2 MiB parts over 50 clients, two per
//   client, all started at once: each client runs both, five parts of each
//   at a time, so about 1 GiB of parts is in flight;
// - one client's 100 uploads of the same file, started at once: its run
//   queue lets three run, so 30 MiB of parts are in flight.
// Reports the process's peak resident memory ("peak_MiB", the kernel's
// high-water mark, reset before the row; "grew_MiB" over the figure at its
// start), the most threads and open descriptors seen while the uploads ran
// (sampled every 2 ms, the sampling thread not counted), how many parts were
// recorded of how many there are, and how many uploads failed (the first
// failure's message is the row's label).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "HOSSDK/HOSClient.h"
#include "HOSSDK/HOSNetworkingRequestDelegate.h"
#include "HosBenchStandIn.h"

using namespace pellix;

namespace {

constexpr const char* kBucket = "bench";
constexpr std::uint64_t kFileBytes = 10u << 20;
constexpr std::uint64_t kPartBytes = 2u << 20;
constexpr std::int64_t kPartsPerUpload = static_cast<std::int64_t>(kFileBytes / kPartBytes);

pellix::bench::HosBenchStandIn gHos;
std::string gFile;

bool startStandIn() {
    if (!gHos.start("pellix-hos-multipart", {"--bucket", kBucket})) return false;
    gFile = gHos.dir + "/ten.bin";
    std::ofstream out(gFile, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 17);
    for (std::uint64_t i = 0; i < kFileBytes / block.size(); ++i)
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return static_cast<bool>(out);
}

// An application's client: the library's defaults but for CRC-64 checking.
std::unique_ptr<HOSClient> defaultClient() {
    HOSNetworkingRequestDelegate::setHostResolver([](const std::string&) { return std::string("127.0.0.1"); });
    auto configuration = std::make_shared<HOSClientConfiguration>();
    configuration->setCrc64Verifiable(true);
    return std::make_unique<HOSClient>(std::string("http://") + pellix::bench::HosBenchStandIn::kDomain + ":" +
                                           std::to_string(gHos.port),
                                       std::make_shared<HOSPlainTextAKSKPairCredentialProvider>(gHos.keyId, gHos.secret),
                                       configuration);
}

int openDescriptors() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        ::closedir(dir);
        --n;  // the listing's own
    }
    return n;
}

// The most threads and descriptors of this process while it runs, sampled
// on a thread of its own (not counted).
class PeakSampler {
public:
    PeakSampler() : thread_([this] { loop(); }) {}
    ~PeakSampler() { stop(); }
    void stop() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopped_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    int threads() const { return threads_ - 1; }
    int descriptors() const { return descriptors_; }

private:
    void loop() {
        std::unique_lock<std::mutex> guard(lock_);
        while (!stopped_) {
            threads_ = std::max(threads_, static_cast<int>(pellix::bench::statusBytes("Threads:") / 1024));
            descriptors_ = std::max(descriptors_, openDescriptors());
            wake_.wait_for(guard, std::chrono::milliseconds(2));
        }
    }
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopped_ = false;
    int threads_ = 0, descriptors_ = 0;
    std::thread thread_;
};

// `clients` clients, `perClient` uploads each, all started at once.
void uploads(benchmark::State& state, int clients, int perClient) {
    const int total = clients * perClient;
    for (auto _ : state) {
        std::vector<std::unique_ptr<HOSClient>> fleet;
        for (int c = 0; c < clients; ++c) fleet.push_back(defaultClient());
        std::atomic<std::int64_t> parts{0};
        std::atomic<int> failed{0};
        std::mutex doneLock;
        std::condition_variable doneWake;
        int done = 0;
        std::string firstFailure;

        const double base = pellix::bench::statusBytes("VmRSS:");
        pellix::bench::resetPeakMemory();
        PeakSampler sampler;
        const auto start = std::chrono::steady_clock::now();
        std::vector<HOSTaskPtr> tasks;
        for (int i = 0; i < total; ++i) {
            auto request = std::make_shared<HOSMultipartUploadRequest>();
            request->setBucketName(kBucket);
            request->setObjectKey("up-" + std::to_string(i));
            request->setUploadingFileURL(platform::URL::fileURL(gFile));
            request->setPartSize(kPartBytes);
            request->setUploadProgress([&parts](std::int64_t, std::int64_t, std::int64_t) { ++parts; });
            auto task = fleet[static_cast<std::size_t>(i % clients)]->multipartUpload(request);
            task->continueWithBlock([&](const HOSTaskPtr& t) -> std::any {
                std::lock_guard<std::mutex> guard(doneLock);
                if (t->error()) {
                    if (failed++ == 0) firstFailure = t->error()->description();
                }
                ++done;
                doneWake.notify_all();
                return std::any();
            });
            tasks.push_back(std::move(task));
        }
        {
            std::unique_lock<std::mutex> guard(doneLock);
            doneWake.wait(guard, [&] { return done == total; });
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        sampler.stop();
        const double peak = pellix::bench::statusBytes("VmHWM:");
        state.SetIterationTime(seconds);
        state.counters["peak_MiB"] = peak / (1 << 20);
        state.counters["grew_MiB"] = std::max(0.0, peak - base) / (1 << 20);
        state.counters["threads"] = sampler.threads();
        state.counters["fds"] = sampler.descriptors();
        state.counters["parts"] = static_cast<double>(parts.load());
        state.counters["of_parts"] = static_cast<double>(total * kPartsPerUpload);
        state.counters["failed"] = failed.load();
        if (failed) state.SetLabel(firstFailure.substr(0, 160));
    }
}

void BM_HundredUploadsOverFiftyClients(benchmark::State& state) { uploads(state, 50, 2); }
void BM_OneClientsHundredUploads(benchmark::State& state) { uploads(state, 1, 100); }

// The smaller row first: what the larger one leaves in the allocator would
// otherwise count in the smaller one's peak.
BENCHMARK(BM_OneClientsHundredUploads)
    ->Name("one client's 100 uploads of 10 MiB")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HundredUploadsOverFiftyClients)
    ->Name("100 uploads of 10 MiB over 50 clients")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return pellix::bench::runAgainstStandIn(argc, argv, gHos, startStandIn); }
