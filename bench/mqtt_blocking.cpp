// Blocking calls of MQTTSession made from a thread of the host's while the
// main loop (run by the library's own thread) has nothing else to do: how
// long each call takes against a local mosquitto, from the call until it
// returns. A waiting thread that only looked for its answer now and then
// would show the interval of its looks here, not the broker's round trip.
//
// Rows: publishAndWaitData at QoS 1 and QoS 2, and subscribeAndWaitToTopic
// (each followed by an untimed unsubscribe), 200 calls a row after 20 untimed
// ones, on a session whose queue is the main queue (the default) and on one
// with a serial queue of its own. Counters: median, p90 and max in
// microseconds; the benchmark's time is the median.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "LocalMosquitto.h"
#include "MQTTClient/MQTTLog.h"
#include "MQTTClient/MQTTSession.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

namespace pellix {
namespace {

bench::LocalMosquitto gBroker;

constexpr int kCalls = 200;
constexpr int kWarmUp = 20;

enum Row { QoS1 = 1, QoS2 = 2, Subscribe = 3 };

std::string topicOf(int i) { return "bench/blocking/" + std::to_string(i); }

// The timed call of the row; false when it failed.
bool call(MQTTSession& session, Row row, int i) {
    if (row == Subscribe) return session.subscribeAndWaitToTopic(topicOf(i), 1, 10);
    return session.publishAndWaitData(platform::Bytes(64, 'x'), "bench/blocking", false,
                                      static_cast<std::uint8_t>(row), 10);
}

void BM_BlockingCall(benchmark::State& state) {
    const auto row = static_cast<Row>(state.range(0));
    const bool serial = state.range(1) != 0;
    auto session = MQTTSession::initWithClientId(
        std::string("bench-blocking-") + std::to_string(state.range(0)) + (serial ? "-serial" : "-main"),
        serial ? platform::DispatchQueue::serial("bench session") : platform::DispatchQueue::main());
    if (!session->connectAndWaitToHost("127.0.0.1", static_cast<std::uint32_t>(gBroker.port()), false, 10)) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::vector<double> us;
    for (auto _ : state) {
        us.clear();
        for (int i = 0; i < kWarmUp + kCalls; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const bool ok = call(*session, row, i);
            const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
            if (!ok) {
                state.SkipWithError("a blocking call answered false");
                break;
            }
            if (row == Subscribe) session->unsubscribeAndWaitTopic(topicOf(i), 10);
            if (i >= kWarmUp) us.push_back(took.count());
        }
        if (us.empty()) break;
        std::sort(us.begin(), us.end());
        state.SetIterationTime(us[us.size() / 2] / 1e6);
    }
    if (!us.empty()) {
        state.counters["median_us"] = us[us.size() / 2];
        state.counters["p90_us"] = us[us.size() * 9 / 10];
        state.counters["max_us"] = us.back();
    }
    session->closeAndWait(5);
    platform::DispatchQueue::main()->sync([&] { session.reset(); });
}

BENCHMARK(BM_BlockingCall)
    ->ArgNames({"row(1:qos1,2:qos2,3:sub)", "serial"})
    ->ArgsProduct({{QoS1, QoS2, Subscribe}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pellix

int main(int argc, char** argv) {
    return pellix::bench::runAgainst(pellix::gBroker, argc, argv, pellix::bench::LocalMosquitto::NoLimits, [] {
        pellix::platform::RunLoop::startMainLoopThread();
        benchmark::RunSpecifiedBenchmarks();
        pellix::platform::RunLoop::stopMainLoopThread();
        return 0;
    });
}
