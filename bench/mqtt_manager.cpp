// MQTTSessionManager's work as the filters it holds grow, against a local
// mosquitto run as the field runs it (its default limits: 20 messages in
// flight and 1,000 queued per client).
//
// BM_AddFilters/N: a connected manager holding one filter is given N more
// (setSubscriptions); timed until effectiveSubscriptions() holds all N + 1.
// Counters: "effective_s", the time until then; "queue_cpu_us/filter", the
// CPU time the manager's queue (the main queue, run by the benchmark's
// thread) spent per added filter. The check of effectiveSubscriptions() is
// made at most every 10 ms (or 4× its own duration) and its own time is
// taken out of both figures. A row not effective within kCapSeconds fails
// with that said.
//
// BM_Receive/F: a manager holding F filters, one of which ("bench/rx/+",
// the last in the map, so that a walk through the map meets it last)
// matches the messages, receives 20,000 QoS 0 messages of 64 bytes that a
// second session, on a serial queue of its own, publishes with at most 500
// on their way (below mosquitto's queue limit, so none is dropped).
// Counters: "msgs/s"; "queue_cpu_us/msg", the manager's queue's CPU time per
// message.
//
// The other filters are of three shapes that match none of the messages:
// "bench/other/<i>/+", "+/rx/n<i>/#" and "sensor/<i>/#".
#include <benchmark/benchmark.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "LocalMosquitto.h"
#include "MQTTClient/MQTTLog.h"
#include "MQTTClient/MQTTSession.h"
#include "MQTTClient/MQTTSessionManager.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

namespace pellix {
namespace {

bench::LocalMosquitto gBroker;
constexpr double kCapSeconds = 180;
constexpr int kMessages = 20000;
constexpr int kWindow = 500;

double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string otherFilter(int i) {
    switch (i % 3) {
        case 0: return "bench/other/" + std::to_string(i) + "/+";
        case 1: return "+/rx/n" + std::to_string(i) + "/#";
        default: return "sensor/" + std::to_string(i) + "/#";
    }
}

class Counter : public MQTTSessionManagerDelegate {
public:
    std::atomic<int> received{0};
    std::mutex mutex;
    std::condition_variable moved;
    void handleMessage(const platform::Bytes&, const std::string&, bool) override {
        if (++received % 100 == 0) {
            std::lock_guard lock(mutex);
            moved.notify_all();
        }
    }
};

std::shared_ptr<MQTTSessionManager> connectedManager(const std::string& id, const platform::Dictionary& filters,
                                                     std::shared_ptr<MQTTSessionManagerDelegate> delegate) {
    auto manager = MQTTSessionManager::create();
    manager->setDelegate(delegate);
    manager->setSubscriptions(filters);
    manager->connectTo("127.0.0.1", gBroker.port(), false, 60, true, false, std::nullopt, std::nullopt, false,
                       std::nullopt, std::nullopt, 0, false, id, nullptr, std::nullopt, 4, nullptr);
    const bool ok = platform::RunLoop::main()->runUntil(
        [&] {
            return manager->state() == MQTTSessionManagerStateConnected &&
                   manager->effectiveSubscriptions().size() == filters.size();
        },
        kCapSeconds);
    return ok ? manager : nullptr;
}

void closeManager(std::shared_ptr<MQTTSessionManager>& manager) {
    if (!manager) return;
    manager->disconnectWithDisconnectHandler(nullptr);
    platform::RunLoop::main()->runUntil([&] { return manager->state() == MQTTSessionManagerStateClosed; }, 5);
    manager.reset();
    platform::RunLoop::main()->runUntil([] { return false; }, 0.05);
}

void BM_AddFilters(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    static int run = 0;
    for (auto _ : state) {
        const platform::Dictionary first{{"bench/keep", platform::Value(0)}};
        auto manager = connectedManager("bench-add-" + std::to_string(++run), first, nullptr);
        if (!manager) {
            state.SkipWithError("cannot connect");
            return;
        }
        platform::Dictionary all = first;
        for (int i = 0; i < n; ++i) all.append("bench/add/" + std::to_string(i) + "/+", platform::Value(0));
        const std::size_t want = all.size();

        double checking = 0, checkingCpu = 0, nextCheck = 0;
        const double start = now(), cpu0 = threadCpu();
        manager->setSubscriptions(all);
        const bool ok = platform::RunLoop::main()->runUntil(
            [&] {
                const double t = now();
                if (t < nextCheck) return false;
                const double c = threadCpu();
                const bool done = manager->effectiveSubscriptions().size() == want;
                const double took = now() - t;
                checking += took;
                checkingCpu += threadCpu() - c;
                nextCheck = now() + std::max(0.01, 4 * took);
                return done;
            },
            kCapSeconds);
        const double wall = now() - start - checking;
        const double cpu = threadCpu() - cpu0 - checkingCpu;
        closeManager(manager);
        if (!ok) {
            state.SkipWithError(("not effective within " + std::to_string(static_cast<int>(kCapSeconds)) + " s")
                                    .c_str());
            return;
        }
        state.SetIterationTime(wall);
        state.counters["effective_s"] = wall;
        state.counters["queue_cpu_us/filter"] = cpu * 1e6 / n;
    }
}

void BM_Receive(benchmark::State& state) {
    const int filters = static_cast<int>(state.range(0));
    static int run = 0;
    for (auto _ : state) {
        platform::Dictionary wanted;
        for (int i = 0; i + 1 < filters; ++i) wanted.append(otherFilter(i), platform::Value(0));
        wanted.append("bench/rx/+", platform::Value(0));
        auto counter = std::make_shared<Counter>();
        auto manager = connectedManager("bench-rx-" + std::to_string(++run), wanted, counter);
        auto publisherQueue = platform::DispatchQueue::serial("bench publisher");
        auto publisher = MQTTSession::initWithClientId("bench-pub-" + std::to_string(run), publisherQueue);
        if (!manager || !publisher->connectAndWaitToHost("127.0.0.1", static_cast<std::uint32_t>(gBroker.port()),
                                                         false, 10)) {
            state.SkipWithError("cannot connect");
            closeManager(manager);
            return;
        }
        std::atomic<bool> stop{false};
        const platform::Bytes payload(64, 'x');
        const double start = now(), cpu0 = threadCpu();
        std::thread feeder([&] {
            for (int sent = 0; sent < kMessages && !stop;) {
                std::unique_lock lock(counter->mutex);
                counter->moved.wait_for(lock, std::chrono::milliseconds(5),
                                        [&] { return sent - counter->received < kWindow - 100 || stop; });
                lock.unlock();
                for (int k = 0; k < 100 && sent < kMessages && sent - counter->received < kWindow; ++k, ++sent) {
                    publisherQueue->async([publisher, &payload, sent] {
                        publisher->publishData(payload, "bench/rx/" + std::to_string(sent % 10), false, 0);
                    });
                }
            }
        });
        const bool ok = platform::RunLoop::main()->runUntil([&] { return counter->received == kMessages; }, 120);
        const double wall = now() - start, cpu = threadCpu() - cpu0;
        stop = true;
        feeder.join();
        publisher->closeAndWait(5);
        publisherQueue->sync([&] { publisher.reset(); });
        closeManager(manager);
        if (!ok) {
            state.SkipWithError(("only " + std::to_string(counter->received) + " messages came").c_str());
            return;
        }
        state.SetIterationTime(wall);
        state.counters["msgs/s"] = kMessages / wall;
        state.counters["queue_cpu_us/msg"] = cpu * 1e6 / kMessages;
    }
}

BENCHMARK(BM_AddFilters)->Arg(1000)->Arg(3000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receive)->Arg(1)->Arg(1001)->Arg(3001)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellix

int main(int argc, char** argv) {
    return pellix::bench::runAgainst(pellix::gBroker, argc, argv, pellix::bench::LocalMosquitto::FieldLimits);
}
