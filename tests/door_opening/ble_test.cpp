// BLE door opening: the code tables, the advertised payload against
// `openssl enc -aes-128-cfb`, and the manager against python3-dbusmock's
// BlueZ template with an LE advertising manager on a private bus.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>

#include "CommonMethod/PellixCommonTypes.h"
#include "DoorFixture.h"
#include "PellixBLEPeripheralManager/PellixBLEPeripheralManager.h"
#include "platform/Clock.h"
#include "support/Hex.h"
#include "platform/ManualClock.h"

namespace pellix::doortest {
namespace {

using Manager = PellixBLEPeripheralManager;
using State = platform::BLEPeripheral::State;

// stdout of a shell command.
std::string shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Each non-powered-on state has a number from -1 to -5, and its result code is that number minus
// 2. For example, PoweredOff gives -5 and then -7.
TEST(BLECodes, StatesAndResults) {
    struct Case {
        State state;
        std::int64_t number, result;
    };
    // The five cases cover every non-powered-on State, so the whole mapping is pinned both ways:
    // state to number, and number to result code.
    for (const auto& k : {Case{State::Unknown, -1, -3}, Case{State::Resetting, -2, -4},
                          Case{State::Unsupported, -3, -5}, Case{State::Unauthorized, -4, -6},
                          Case{State::PoweredOff, -5, -7}}) {
        EXPECT_EQ(Manager::stateNumber(k.state), k.number);
        EXPECT_EQ(Manager::resultCodeForState(k.number), k.result);
    }
    EXPECT_EQ(Manager::stateNumber(State::PoweredOn), 0);
    // Numbers outside -5..-1 (here -6, 1 and 7) fall back to the generic result code -1.
    for (std::int64_t outside : {-6, 1, 7}) EXPECT_EQ(Manager::resultCodeForState(outside), -1) << outside;
}

// The payload for +86 13800138000, department 5, at 1,700,000,000: the
// plain block built here byte by byte, encrypted by openssl, Base64 by
// openssl; and the same text pinned.
TEST(BLEPayload, GoldenAgainstOpenssl) {
    // Nation code, mobile, department and wall time are all fixed, so the name is deterministic
    // and can be pinned as exact text.
    const std::string name = Manager::advertisingName("13800138000", "86", "5", 1700000000);
    EXPECT_EQ(name, "oTh3AgF2pzge+njulIba6Xc2SjE=");

    // Nation code "86" is written in front of the mobile number and read as one decimal number,
    // 8613800138000.
    const std::uint64_t phone = 8613800138000ull;
    platform::Bytes plain;
    // The low six bytes of that number go in little-endian order, becoming bytes 0-5 of the plain
    // block.
    for (int i = 0; i < 6; ++i) plain.push_back(static_cast<std::uint8_t>(phone >> (8 * i)));
    plain[0] ^= 0x05;  // d0; d1-d3 are zero, so bytes 1-3 and 5 stay
    plain[4] ^= 0x05;
    plain.push_back(0x02);
    // The wall time 1,700,000,000 goes in as four little-endian bytes, bytes 7-10.
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<std::uint8_t>(1700000000u >> (8 * i)));
    // Department 5 goes in as four little-endian bytes, bytes 11-14.
    for (std::uint8_t b : {5, 0, 0, 0}) plain.push_back(b);
    // The block adds up as 6 phone bytes + 1 + 4 time bytes + 4 department bytes = 15.
    ASSERT_EQ(plain.size(), 15u);
    std::string octal;
    char esc[6];
    // Each byte is written as a three-digit octal escape. The shell's printf then emits the raw
    // byte, including zeros and bytes above 0x7f, which a quoted shell string could not carry
    // directly.
    for (auto c : plain) {
        std::snprintf(esc, sizeof esc, "\\%03o", c);
        octal += esc;
    }
    const std::string key = Manager::kPayloadKeyHex;
    // The five-byte printf prefix goes out unencrypted ahead of the 15 cipher bytes. CFB with
    // -nopad keeps the length, so 20 bytes are base64-encoded. The key hex doubles as the IV.
    std::string viaOpenssl =
        shell("{ printf '\\241\\070\\167\\002\\001'; printf '" + octal + "' | openssl enc -aes-128-cfb -nopad -K " +
              key + " -iv " + key + "; } | openssl base64 -A");
    // If openssl cannot run, the pipeline prints nothing, so an empty result means skip rather
    // than fail.
    if (viaOpenssl.empty()) GTEST_SKIP() << "openssl is not available";
    EXPECT_EQ(name, viaOpenssl);

    // And back: openssl decrypts what we advertise to the same plain block.
    std::string decrypted = shell("printf '%s' '" + name + "' | openssl base64 -d -A | tail -c 15 | openssl enc -d " +
                                  "-aes-128-cfb -nopad -K " + key + " -iv " + key + " | od -An -tx1 -v | tr -d ' \\n'");
    EXPECT_EQ(decrypted, test::hexText(plain));
}

// Odd inputs are tried here: empty, non-digits, a twenty-digit mobile, a negative department and
// one past 32 bits. The fixed seed 3 makes the random times repeatable.
TEST(BLEPayload, AlwaysTwentyEightCharacters) {
    std::mt19937_64 rng(3);
    for (const auto& [mobile, nation, dep] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"", "", ""}, {"abc", "+", "x"}, {"99999999999999999999", "86", "-1"}, {" 12", "-4", "4294967301"}}) {
        auto n = Manager::advertisingName(mobile, nation, dep, static_cast<std::int64_t>(rng()));
        // The 20-byte payload gives ceil(20/3) = 7 base64 groups, so 28 characters.
        EXPECT_EQ(n.size(), 28u) << mobile;
        EXPECT_EQ(n.back(), '=') << mobile;
        // Since 20 mod 3 is 2, there is exactly one '=' pad. Position 27 is '=' and position 26
        // never is.
        EXPECT_NE(n[26], '=') << mobile;
    }
}

// --- On a private bus (child run). ---

TEST(DoorOpeningBus, BLEOnPrivateBus) {
    // The test is skipped with the reason from missingMockBus when the mock bus tools are
    // unavailable.
    if (auto why = missingMockBus(); !why.empty()) GTEST_SKIP() << why;
    // This program's child tests are rerun under dbus-run-session, so each child gets its own
    // session bus. The gtest filter joins the two suites with ':'.
    runChildren({"dbus-run-session", "--"}, "BLEChild.*:BLEAdvertisingChild.*");
}

// Records every callback the manager makes. allOnMain is ANDed on each call, so a single callback
// off the main thread leaves it false.
struct Recorder {
    std::vector<std::int64_t> states, codes;
    int completions = 0;
    bool allOnMain = true;
    void onMain() { allOnMain = allOnMain && platform::RunLoop::isMainThread(); }
};

// The observer captures the Recorder by reference, so the Recorder must outlive every callback the
// manager can still make.
std::shared_ptr<Manager> observe(Recorder& r) {
    return Manager::startBLEPeripheralObserver([&r](std::int64_t s) {
        r.onMain();
        r.states.push_back(s);
    });
}

// The mobile and nation match the golden test, so a department of "5" at wall time 1,700,000,000
// advertises the golden name.
void request(Manager& m, Recorder& r, std::optional<std::string> dep, double seconds) {
    m.sendAdvertisingWithMobile(
        std::string("13800138000"), std::string("86"), std::move(dep), seconds,
        [&r](std::int64_t code) {
            r.onMain();
            r.codes.push_back(code);
        },
        [&r] {
            r.onMain();
            ++r.completions;
        });
}

TEST(BLEChild, WithoutBlueZ) {
    // The system bus is pointed at the private session bus below, where no BlueZ is running.
    PELLIX_CHILD_ONLY();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS"), 1);
    Recorder r;
    auto m = observe(r);
    // Before the first state update the state is unknown: -3.
    request(*m, r, std::string("5"), 1);
    // The rejection arrives before request returns: the code is pushed synchronously.
    EXPECT_EQ(r.codes, (std::vector<std::int64_t>{-3}));
    // Once the manager finds no BlueZ, it reports state -3, which is Unsupported in the code
    // table.
    ASSERT_TRUE(pumpUntil([&] { return !r.states.empty(); }));
    EXPECT_EQ(r.states, (std::vector<std::int64_t>{-3}));
    EXPECT_EQ(m->bleState(), -3);
    request(*m, r, std::string("5"), 1);
    // With the state now Unsupported (-3), the request is refused with -3 - 2 = -5.
    EXPECT_EQ(r.codes, (std::vector<std::int64_t>{-3, -5}));
    EXPECT_TRUE(r.allOnMain);
}

// The BlueZ mock with one adapter offering LE advertising and GATT
// registration; `registerCode` is the mock's Python for RegisterAdvertisement.
class BLEAdvertisingChild : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped unless it runs as a child of its wrapper test.
        if (!std::getenv(kChildMark)) GTEST_SKIP() << "runs only as the child of its wrapper test";
        // The manual clock starts at the golden test's wall time, so the advertised name can be
        // compared with the pinned text.
        clock_ = std::make_shared<platform::ManualClock>();
        clock_->setWallTime(1700000000);
        platform::Clock::setShared(clock_);
    }
    // The shared clock is cleared so the manual clock does not leak into later tests.
    void TearDown() override { platform::Clock::setShared(nullptr); }

    void startBlueZ(const std::string& registerCode = "") {
        // Starts python3-dbusmock with its bluez5 template, owning org.bluez on the private bus.
        bluez_ = std::make_unique<MockService>("bluez5", "org.bluez");
        auto root = bluez_->proxy("org.bluez", "/");
        std::string adapter;
        // AddAdapter returns the new adapter's object path, which becomes adapter_.
        root->callMethod("AddAdapter").onInterface("org.bluez.Mock").withArguments("hci0", "door-phone").storeResultsTo(adapter);
        adapter_ = bluez_->proxy("org.bluez", adapter);
        using Method = sdbus::Struct<std::string, std::string, std::string, std::string>;
        const char* kMock = "org.freedesktop.DBus.Mock";
        // The mock adapter gains an LEAdvertisingManager1 interface reporting 0 active of 5
        // supported instances.
        adapter_->callMethod("AddProperties")
            .onInterface(kMock)
            .withArguments("org.bluez.LEAdvertisingManager1",
                           std::map<std::string, sdbus::Variant>{{"ActiveInstances", sdbus::Variant(std::uint8_t(0))},
                                                                 {"SupportedInstances", sdbus::Variant(std::uint8_t(5))}});
        // Each Method is (name, in-signature, out-signature, Python body). An empty body returns
        // nothing, so the call succeeds.
        adapter_->callMethod("AddMethods")
            .onInterface(kMock)
            .withArguments("org.bluez.LEAdvertisingManager1",
                           std::vector<Method>{Method{"RegisterAdvertisement", "oa{sv}", "", registerCode},
                                               Method{"UnregisterAdvertisement", "o", "", ""}});
        // GATT application registration is mocked with empty bodies, so it always succeeds.
        adapter_->callMethod("AddMethods")
            .onInterface(kMock)
            .withArguments("org.bluez.GattManager1",
                           std::vector<Method>{Method{"RegisterApplication", "oa{sv}", "", ""},
                                               Method{"UnregisterApplication", "o", "", ""}});
    }

    // The object paths the mock's method was called with, in call order.
    std::vector<std::string> calls(const std::string& method) {
        std::vector<sdbus::Struct<std::uint64_t, std::vector<sdbus::Variant>>> log;
        // GetMethodCalls returns (timestamp, arguments) pairs in call order.
        adapter_->callMethod("GetMethodCalls").onInterface("org.freedesktop.DBus.Mock").withArguments(method).storeResultsTo(log);
        std::vector<std::string> paths;
        // The first argument of each recorded call is taken as an object path. This holds for all
        // four mocked methods.
        for (auto& call : log) paths.push_back(std::get<1>(call).at(0).get<sdbus::ObjectPath>());
        return paths;
    }

    // A property of an object this process exports on the bus: asked of
    // every connection of this process until one answers.
    std::optional<std::string> ourProperty(const std::string& path, const std::string& name) {
        // Queries the bus daemon itself to find which connections belong to this process.
        auto daemon = bluez_->proxy("org.freedesktop.DBus", "/org/freedesktop/DBus");
        std::vector<std::string> names;
        daemon->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
        for (const auto& n : names) {
            // Only unique connection names (those starting with ':') are asked; well-known names
            // are skipped.
            if (n.empty() || n[0] != ':') continue;
            std::uint32_t pid = 0;
            try {
                daemon->callMethod("GetConnectionUnixProcessID").onInterface("org.freedesktop.DBus").withArguments(n).storeResultsTo(pid);
                // Connections owned by other processes, such as the mock itself, are passed over.
                if (pid != static_cast<std::uint32_t>(::getpid())) continue;
                sdbus::Variant v;
                // The two-second timeout keeps a connection that does not serve the path from
                // stalling the search. Any D-Bus error moves on to the next connection.
                bluez_->proxy(n, path)
                    ->callMethod("Get")
                    .onInterface("org.freedesktop.DBus.Properties")
                    .withTimeout(std::chrono::seconds(2))
                    .withArguments("org.bluez.LEAdvertisement1", name)
                    .storeResultsTo(v);
                return v.get<std::string>();
            } catch (const sdbus::Error&) {
            }
        }
        // nullopt means no connection of this process answered for that path and property.
        return std::nullopt;
    }

    std::shared_ptr<platform::ManualClock> clock_;
    std::unique_ptr<MockService> bluez_;
    std::unique_ptr<sdbus::IProxy> adapter_;
};

TEST_F(BLEAdvertisingChild, AdvertisesTheGoldenNameThenStops) {
    startBlueZ();
    Recorder r;
    auto m = observe(r);
    ASSERT_TRUE(pumpUntil([&] { return !r.states.empty(); }));
    // With the mock adapter powered, the first state reported is 0 (PoweredOn).
    EXPECT_EQ(r.states, (std::vector<std::int64_t>{0}));

    // A missing department id: -8, nothing registered, the duration kept.
    request(*m, r, std::nullopt, 2.5);
    // The refusal is synchronous, and nothing is sent to BlueZ.
    EXPECT_EQ(r.codes, (std::vector<std::int64_t>{-8}));
    // The requested duration is stored even though the request was refused.
    EXPECT_EQ(m->advertisingTimeInterval(), 2.5);

    request(*m, r, std::string("5"), 3);
    // Success (code 0) comes only after BlueZ replies to the registration, so it has to be pumped
    // for.
    ASSERT_TRUE(pumpUntil([&] { return r.codes.size() == 2; }));
    EXPECT_EQ(r.codes.back(), 0);
    auto ads = calls("RegisterAdvertisement");
    ASSERT_EQ(ads.size(), 1u);
    EXPECT_EQ(calls("RegisterApplication").size(), 1u);
    // The clock still reads 1,700,000,000, so the exported LocalName is the golden text.
    EXPECT_EQ(ourProperty(ads[0], "LocalName"), "oTh3AgF2pzge+njulIba6Xc2SjE=");
    EXPECT_EQ(ourProperty(ads[0], "Type"), "peripheral");
    EXPECT_TRUE(m->manager()->isAdvertising());

    // Time is up: withdrawn, then the completion.
    clock_->advance(3.0);
    // Advancing 3.0 seconds reaches the three-second stop scheduled by the request.
    ASSERT_TRUE(pumpUntil([&] { return r.completions == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return calls("UnregisterAdvertisement").size() == 1; }));
    // The path withdrawn is the same advertisement path that was registered.
    EXPECT_EQ(calls("UnregisterAdvertisement")[0], ads[0]);
    // Withdrawn with a call of its own, which need not have reached BlueZ yet.
    EXPECT_TRUE(pumpUntil([&] { return calls("UnregisterApplication").size() == 1; }));
    EXPECT_FALSE(m->manager()->isAdvertising());
    EXPECT_TRUE(r.allOnMain);
}

// A newer advertisement is not cut short by the stop task of an older one,
// and a manager that is gone leaves its pending stop with nothing to do.
TEST_F(BLEAdvertisingChild, EarlierStopNeverCutsANewerAdvertisementShort) {
    startBlueZ();
    Recorder r;
    auto m = observe(r);
    // Waits until the adapter is powered before requesting, so the request is not refused for
    // state.
    ASSERT_TRUE(pumpUntil([&] { return m->bleState() == 0; }));
    request(*m, r, std::string("5"), 3);  // stops at +3
    ASSERT_TRUE(pumpUntil([&] { return r.codes.size() == 1; }));
    // The wall time moves to 1,700,000,001, so the restarted advertisement carries a different
    // payload.
    clock_->advance(1.0);
    request(*m, r, std::string("5"), 3);  // restarts; stops at +4
    ASSERT_TRUE(pumpUntil([&] { return r.codes.size() == 2; }));
    auto ads = calls("RegisterAdvertisement");
    ASSERT_EQ(ads.size(), 2u);
    // A new payload: the time moved on.
    EXPECT_EQ(ourProperty(ads[1], "LocalName"), Manager::advertisingName("13800138000", "86", "5", 1700000001));

    clock_->advance(2.5);  // the first request's time is up
    // Gives the first request's stale stop time to run before checking that it changed nothing.
    pumpFor(0.3);
    EXPECT_EQ(r.completions, 0);
    // The only withdrawal so far is the first advertisement. The second one stays registered.
    EXPECT_EQ(calls("UnregisterAdvertisement"), (std::vector<std::string>{ads[0]}));
    EXPECT_TRUE(m->manager()->isAdvertising());

    // The clock now stands at +4.5, past the second request's stop at +4.
    clock_->advance(1.0);  // the second's
    ASSERT_TRUE(pumpUntil([&] { return r.completions == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return calls("UnregisterAdvertisement").size() == 2; }));

    // Released with a stop pending: the advertisement is withdrawn at once
    // and the stop later finds nothing.
    request(*m, r, std::string("5"), 3);
    ASSERT_TRUE(pumpUntil([&] { return r.codes.size() == 3; }));
    // The manager is released while the third request's stop is still pending.
    m.reset();
    // Releasing the manager withdraws the advertisement without waiting for the stop.
    ASSERT_TRUE(pumpUntil([&] { return calls("UnregisterAdvertisement").size() == 3; }));
    // Advancing 5 seconds moves past the pending stop. It must run with no manager and report no
    // completion.
    clock_->advance(5.0);
    pumpFor(0.3);
    EXPECT_EQ(r.completions, 1);
}

TEST_F(BLEAdvertisingChild, PlatformFailureToAdvertiseIsReported) {
    // The mock's RegisterAdvertisement raises a BlueZ error, so registration fails on the bus.
    startBlueZ("raise dbus.exceptions.DBusException('no free slot', name='org.bluez.Error.Failed')");
    Recorder r;
    auto m = observe(r);
    ASSERT_TRUE(pumpUntil([&] { return m->bleState() == 0; }));
    request(*m, r, std::string("5"), 1);
    ASSERT_TRUE(pumpUntil([&] { return !r.codes.empty(); }));
    // The failure is reported through the code callback as kAdvertisingFailedCode.
    EXPECT_EQ(r.codes, (std::vector<std::int64_t>{Manager::kAdvertisingFailedCode}));
    EXPECT_FALSE(m->manager()->isAdvertising());
    // A failed start schedules no stop, so no completion follows even after the duration has
    // passed.
    clock_->advance(5.0);
    pumpFor(0.3);
    EXPECT_EQ(r.completions, 0);
}

TEST_F(BLEAdvertisingChild, PowerChangesReachTheHost) {
    startBlueZ();
    Recorder r;
    auto m = observe(r);
    // The first state (0, powered) must arrive before power is toggled.
    ASSERT_TRUE(pumpUntil([&] { return r.states.size() == 1; }));
    // Powered is set on the mock adapter through the standard Properties interface, as another
    // client would.
    auto setPowered = [&](bool on) {
        adapter_->callMethod("Set")
            .onInterface("org.freedesktop.DBus.Properties")
            .withArguments("org.bluez.Adapter1", "Powered", sdbus::Variant(on));
    };
    setPowered(false);
    // A second state update must arrive after power is turned off.
    ASSERT_TRUE(pumpUntil([&] { return r.states.size() == 2; }));
    request(*m, r, std::string("5"), 1);
    // When powered off, the state is -5 and the request is refused synchronously with -5 - 2 = -7,
    // without touching BlueZ.
    EXPECT_EQ(r.codes, (std::vector<std::int64_t>{-7}));
    EXPECT_TRUE(calls("RegisterAdvertisement").empty());
    setPowered(true);
    ASSERT_TRUE(pumpUntil([&] { return r.states.size() == 3; }));
    // The sequence is powered, off, then powered again.
    EXPECT_EQ(r.states, (std::vector<std::int64_t>{0, -5, 0}));
    EXPECT_TRUE(r.allOnMain);
}

}  // namespace
}  // namespace pellix::doortest
