// Wi-Fi door opening and the reachability monitor, in a private network
// namespace with a private D-Bus (a child run of this program): a link-local
// veth link stands for the Wi-Fi link, the door unit is the HTTPS peer on
// loopback with a self-signed certificate, NetworkManager is python3-dbusmock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "DoorFixture.h"
#include "PellixProxyInfo/PellixProxyInfo.h"
#include "TVNetworking/TVURLSessionManager.h"
#include "Wifi/PXGateway.h"
#include "Wifi/PXReachability.h"
#include "Wifi/PellixWifiOpenDoor.h"
#include "platform/JSON.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/Reachability.h"
#include "platform/WifiInfo.h"
#include "support/TestCerts.h"

namespace pellix::doortest {
namespace {

using platform::Reachability;

// --- Outside any namespace: the two status rules and their log line. ---

TEST(PXReachabilityRules, StatusFromFlags) {
    // Short names for the flag bits keep the case table compact.
    const std::uint32_t R = Reachability::kReachable, D = Reachability::kIsDirect,
                        C = Reachability::kConnectionRequired, OD = Reachability::kConnectionOnDemand,
                        OT = Reachability::kConnectionOnTraffic, I = Reachability::kInterventionRequired,
                        W = Reachability::kIsWWAN;
    auto wifi = PXReachability::reachabilityForLocalWiFi();
    auto net = PXReachability::reachabilityForInternetConnection();
    ASSERT_TRUE(wifi && net);
    // Only the local Wi-Fi monitor answers with the local Wi-Fi rule.
    EXPECT_TRUE(wifi->alwaysReturnLocalWiFiStatus());
    EXPECT_FALSE(net->alwaysReturnLocalWiFiStatus());
    struct Case {
        std::uint32_t flags;
        std::int64_t local, network;
    };
    for (const auto& k : {Case{R | D, 1, 1}, Case{R, 0, 1}, Case{D, 0, 0}, Case{0, 0, 0}, Case{R | W, 0, 2},
                          Case{R | C | OD, 0, 1}, Case{R | C | OT, 0, 1}, Case{R | C, 0, 0},
                          Case{R | C | OD | I, 0, 0}, Case{R | C | W, 0, 2}, Case{W | C, 0, 0}}) {
        EXPECT_EQ(wifi->localWiFiStatusForFlags(k.flags), k.local) << std::hex << k.flags;
        EXPECT_EQ(net->networkStatusForFlags(k.flags), k.network) << std::hex << k.flags;
    }
    // An empty host name or a null address yields no monitor.
    EXPECT_EQ(PXReachability::reachabilityWithHostName(""), nullptr);
    EXPECT_EQ(PXReachability::reachabilityWithAddress(nullptr), nullptr);
    // Never started: stopping changes nothing.
    net->stopNotifier();
}

TEST(PXReachabilityRules, FlagLineIsWrittenWhateverTheLogSwitch) {
    std::vector<std::string> lines;
    // Every log line is captured, so the test can check that each status call writes exactly one
    // flag line.
    platform::Log::setSink([&](std::string_view l) { lines.emplace_back(l); });
    auto wifi = PXReachability::reachabilityForLocalWiFi();
    wifi->localWiFiStatusForFlags(Reachability::kReachable | Reachability::kIsDirect | Reachability::kIsWWAN);
    wifi->networkStatusForFlags(Reachability::kTransientConnection | Reachability::kConnectionRequired |
                                Reachability::kConnectionOnTraffic | Reachability::kInterventionRequired |
                                Reachability::kConnectionOnDemand | Reachability::kIsLocalAddress);
    // The sink is removed before any assertion can return early.
    platform::Log::setSink(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    // Each flag prints as a letter in a fixed column when set and as '-' when not.
    EXPECT_EQ(lines[0], "Reachability Flag Status: WR ------d localWiFiStatusForFlags");
    EXPECT_EQ(lines[1], "Reachability Flag Status: -- tcCiDl- networkStatusForFlags");
}

// --- The child run: private network namespace and private bus. ---

TEST(DoorOpeningNamespace, WifiInPrivateNetworkAndBus) {
    // unshare -rn needs user and network namespaces. Where they are refused, the test is skipped.
    if (quietly("unshare -rn true") != 0) GTEST_SKIP() << "network namespaces are not permitted here";
    // Creating a veth pair is probed inside a throwaway namespace first.
    if (quietly("unshare -rn ip link add dprobe0 type veth peer name dprobe1") != 0)
        GTEST_SKIP() << "veth links cannot be made in a private namespace here";
    if (auto why = missingMockBus(); !why.empty()) GTEST_SKIP() << why;
    // Children run in a fresh user and network namespace with their own session bus, so link and
    // route changes touch nothing outside.
    runChildren({"unshare", "-rn", "dbus-run-session", "--"}, "WifiChild.*:WifiDoorChild.*");
}

// A veth pair whose near end holds 169.254.7.1/16: an on-link link-local
// network, which is what the local Wi-Fi monitor asks for.
class LinkLocal {
public:
    LinkLocal() {
        // Links are only ever made inside the child's own namespace.
        if (!std::getenv(kChildMark)) throw std::logic_error("LinkLocal outside the private namespace");
        // Loopback starts down in a new network namespace, and the door unit listens on it.
        quietly("ip link set lo up");
        // Removes a leftover wl0; a failure here just means there was none.
        quietly("ip link del wl0");
        EXPECT_EQ(quietly("ip link add wl0 type veth peer name wl1"), 0);
        EXPECT_EQ(quietly("ip addr add 169.254.7.1/16 dev wl0"), 0);
        // A veth end has carrier only when its peer is up too, so wl1 is raised before wl0.
        EXPECT_EQ(quietly("ip link set wl1 up"), 0);
        up();
    }
    // Deleting either end of a veth pair removes both ends.
    ~LinkLocal() { quietly("ip link del wl0"); }
    void up() { EXPECT_EQ(quietly("ip link set wl0 up"), 0); }
    void down() { EXPECT_EQ(quietly("ip link set wl0 down"), 0); }
};

struct Seen {
    std::vector<std::int64_t> statuses;
    bool allOnMain = true;
};

TEST(WifiChild, LocalWiFiMonitorReportsLinkChangesInOrder) {
    PELLIX_CHILD_ONLY();
    LinkLocal link;
    auto wifi = PXReachability::reachabilityForLocalWiFi();
    auto internet = PXReachability::reachabilityForInternetConnection();
    // Once wl0 is up with its link-local address, the local Wi-Fi status becomes 1.
    ASSERT_TRUE(pumpUntil([&] { return wifi->currentReachabilityStatus() == 1; }));
    // Without a default route, the internet monitor reports 0.
    EXPECT_EQ(internet->currentReachabilityStatus(), 0) << "no default route yet";

    Seen seen;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        kPXReachabilityChangedNotification, nullptr, nullptr, [&](const platform::Notification& n) {
            // Only notifications posted for this monitor are counted. Other monitors post the same
            // name.
            if (n.objectIdentity() != wifi.get()) return;
            seen.allOnMain = seen.allOnMain && platform::RunLoop::isMainThread();
            seen.statuses.push_back(wifi->currentReachabilityStatus());
        });
    // Notifications start only from here, so the statuses seen are those after each link change.
    ASSERT_TRUE(wifi->startNotifier());
    link.down();
    ASSERT_TRUE(pumpUntil([&] { return seen.statuses.size() >= 1; }));
    link.up();
    ASSERT_TRUE(pumpUntil([&] { return seen.statuses.size() >= 2; }));
    // The extra pumping catches any duplicate notification, so the list must be exactly {0, 1}.
    pumpFor(0.3);
    EXPECT_EQ(seen.statuses, (std::vector<std::int64_t>{0, 1}));
    EXPECT_TRUE(seen.allOnMain);

    // A default route makes the network reachable, not through WWAN.
    ASSERT_EQ(quietly("ip route add default via 169.254.7.2 dev wl0"), 0);
    // The route goes through a veth link, not WWAN, so the status is 1 rather than 2.
    EXPECT_EQ(internet->currentReachabilityStatus(), 1);
    EXPECT_FALSE(internet->connectionRequired());

    // Stopped: no more notifications; a monitor gone with its notifier on
    // posts nothing either.
    wifi->stopNotifier();
    // The internet monitor is started and then destroyed at once. Its notifier must not post after
    // it is gone.
    internet->startNotifier();
    internet.reset();
    link.down();
    pumpFor(0.5);
    // The link went down after both monitors stopped or were destroyed, so no third status
    // appears.
    EXPECT_EQ(seen.statuses.size(), 2u);
    platform::NotificationCenter::defaultCenter().removeObserver(token);
}

// Installs providers for one test and restores the defaults after it.
struct ProvidersScope {
    explicit ProvidersScope(PellixWifiTool::Providers p) { PellixWifiTool::setProviders(std::move(p)); }
    // Empty providers put the tool back on its default SSID and gateway readers.
    ~ProvidersScope() { PellixWifiTool::setProviders({}); }
};

TEST(WifiChild, ToolCacheFollowsTheLink) {
    PELLIX_CHILD_ONLY();
    LinkLocal link;
    int asked = 0;
    // The SSID provider counts its calls, which shows when the tool asks again rather than reusing
    // its cache.
    ProvidersScope scope({[&] {
                              ++asked;
                              return std::optional<std::string>("DoorUnit");
                          },
                          [] { return std::optional<std::string>("169.254.7.2"); }});
    auto tool = PellixWifiTool::create();
    EXPECT_TRUE(tool->isConnectedByWifi());
    EXPECT_EQ(tool->ssidStr(), "DoorUnit");
    EXPECT_EQ(tool->gatewayAddress(), "169.254.7.2");
    int before = asked;

    link.down();
    // Taking the link down clears both cached values once the tool's monitor reports it.
    ASSERT_TRUE(pumpUntil([&] { return !tool->ssidStr() && !tool->gatewayAddress(); }));
    EXPECT_FALSE(tool->isConnectedByWifi());
    link.up();
    ASSERT_TRUE(pumpUntil([&] { return tool->ssidStr() && tool->gatewayAddress(); }));
    // The count rising proves the values were read again after the link came back.
    EXPECT_GT(asked, before);

    // Another monitor's notification is not this tool's business.
    auto other = PXReachability::reachabilityForLocalWiFi();
    link.down();
    // The notification is posted with another monitor as its object.
    platform::NotificationCenter::defaultCenter().post(kPXReachabilityChangedNotification,
                                                       std::shared_ptr<void>(other));
    // The cache is still intact right after the post, because a foreign monitor's notification is
    // ignored.
    EXPECT_EQ(tool->ssidStr(), "DoorUnit");
    // The tool's own monitor then sees the real link change and clears the cache.
    ASSERT_TRUE(pumpUntil([&] { return !tool->ssidStr(); }));
}

// With only a wired default route there is no Wi-Fi gateway: nothing is
// read into the cache and the door request is refused before anything is sent.
TEST(WifiChild, NoWirelessGatewayRefusesTheRequest) {
    PELLIX_CHILD_ONLY();
    LinkLocal link;
    // This default route goes out through a veth link, which is not a wireless interface.
    ASSERT_EQ(quietly("ip route add default via 169.254.7.2 dev wl0"), 0);
    auto routes = Reachability::ipv4DefaultRoutes();
    ASSERT_TRUE(routes);
    ASSERT_EQ(routes->size(), 1u);
    EXPECT_EQ((*routes)[0].interfaceName, "wl0");
    ASSERT_TRUE((*routes)[0].gateway);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &*(*routes)[0].gateway, text, sizeof text), "169.254.7.2");
    // The route is not wireless and not WWAN, so there is no Wi-Fi gateway.
    EXPECT_FALSE((*routes)[0].wireless);
    EXPECT_FALSE((*routes)[0].wwan);

    // The returned buffer is allocated and freed with std::free. All four bytes are zero when
    // there is no wireless gateway.
    unsigned char* gw = px_getdefaultgateway(nullptr);
    ASSERT_NE(gw, nullptr);
    EXPECT_EQ(gw[0] | gw[1] | gw[2] | gw[3], 0);
    std::free(gw);
    // On failure px_getLocalIP returns -1 and leaves the output untouched, so 12345 survives.
    in_addr_t out = 12345;
    EXPECT_EQ(px_getLocalIP(&out), -1);
    EXPECT_EQ(out, 12345u);
    EXPECT_EQ(px_getLocalIP(nullptr), -1);

    // A null gateway provider leaves the gateway unknown while the SSID is still present.
    ProvidersScope scope({[] { return std::optional<std::string>("DoorUnit"); }, nullptr});
    PellixWifiOpenDoor door;
    // Having an SSID alone counts as connected by Wi-Fi.
    EXPECT_TRUE(door.isConnectByWifi());
    EXPECT_EQ(door.getSSID(), "DoorUnit");
    EXPECT_EQ(door.getGatewayAddress(), std::nullopt);
    bool answered = false;
    // A missing gateway is reported with the same no-Wi-Fi error as a missing SSID.
    door.openDoorWithRoomId(std::string("r1"), std::nullopt, [&](bool ok, const auto& error) {
        answered = true;
        EXPECT_FALSE(ok);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCode(), 400600);
        EXPECT_EQ(error->message(), PellixWifiOpenDoor::kNoWifiMessage);
    });
    EXPECT_TRUE(answered) << "argument errors answer before the call returns";
}

TEST(WifiChild, ArgumentErrorsAnswerAtOnce) {
    PELLIX_CHILD_ONLY();
    LinkLocal link;
    struct Case {
        bool wifi;
        std::optional<std::string> room;
        const char* message;
    };
    // Wi-Fi is checked before the room: without Wi-Fi, the no-Wi-Fi message wins even for a valid
    // room. An empty room id is treated like a missing one.
    for (const auto& k : {Case{false, "r1", PellixWifiOpenDoor::kNoWifiMessage},
                          Case{false, std::nullopt, PellixWifiOpenDoor::kNoWifiMessage},
                          Case{true, "", PellixWifiOpenDoor::kNoRoomMessage},
                          Case{true, std::nullopt, PellixWifiOpenDoor::kNoRoomMessage}}) {
        // The providers capture k by reference, and each case's scope lasts only for its own
        // iteration.
        ProvidersScope scope({[&] { return k.wifi ? std::optional<std::string>("DoorUnit") : std::nullopt; },
                              [&] { return k.wifi ? std::optional<std::string>("127.0.0.1") : std::nullopt; }});
        PellixWifiOpenDoor door;
        int calls = 0;
        door.openDoorWithRoomId(k.room, std::string("key"), [&](bool ok, const auto& error) {
            ++calls;
            EXPECT_FALSE(ok);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->errorCode(), 400600);
            EXPECT_EQ(error->message(), k.message);
        });
        EXPECT_EQ(calls, 1) << k.message;
        // A request with a null completion must return without calling anything.
        door.openDoorWithRoomId(k.room, std::nullopt, nullptr);  // no completion: nothing to call
    }
}

// The door unit: the HTTPS peer with a self-signed certificate, logging
// every request it gets; `options` are more of the peer's options
// ("--door-redirect <url>", "--door-as <path>", "--host <address>").
class DoorUnit {
public:
    // Port 0 lets the kernel choose a port, which the peer prints on its "listening" line.
    explicit DoorUnit(const test::TestCerts& certs, const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv = {"node",   test::sourceDir() + "/tests/peers/https/server.js",
                                         "--port", "0",
                                         "--cert", certs.selfSigned.cert,
                                         "--key",  certs.selfSigned.key,
                                         "--log"};
        argv.insert(argv.end(), options.begin(), options.end());
        process_ = std::make_unique<test::Process>(argv);
        // Blocks until the peer prints its port; the regex group captures the number.
        auto port = process_->waitForLine("listening (\\d+)");
        // The peer's error output goes into the exception, so a startup failure shows its cause.
        if (!port) throw std::runtime_error("door unit did not start: " + process_->errorOutput());
        port_ = std::stoi(*port);
    }
    int port() const { return port_; }
    // Every request seen so far: {method, url, headers}.
    std::vector<platform::Value> requests() const {
        std::vector<platform::Value> out;
        static const std::regex line("request (.*)");
        std::string all = process_->output();
        for (auto it = std::sregex_iterator(all.begin(), all.end(), line); it != std::sregex_iterator(); ++it)
            if (auto v = platform::JSON::parse((*it)[1].str())) out.push_back(*v);
        return out;
    }

private:
    std::unique_ptr<test::Process> process_;
    int port_ = 0;
};

class WifiDoorChild : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(kChildMark)) GTEST_SKIP() << "runs only as the child of its wrapper test";
        // Each test gets a fresh link-local link, created inside the child's namespace.
        link_.emplace();
        certs_ = std::make_unique<test::TestCerts>();
        // A temporary home directory keeps anything the code writes under home inside the test.
        platform::Paths::setHomeDirectory(home_.path());
        // These credentials and this user id are what the request must carry: app-1/secret-1 in
        // Authorization and u-42 as user_id.
        auto info = PellixProxyInfo::sharedInstance();
        info->setAppId(std::string("app-1"));
        info->setSecretKey(std::string("secret-1"));
        auto user = std::make_shared<PellixInitUserInfo>();
        user->setUser_id(std::string("u-42"));
        info->setUserInfo(user);
        PellixWifiTool::setProviders({[] { return std::optional<std::string>("DoorUnit"); },
                                      [] { return std::optional<std::string>("127.0.0.1"); }});
    }
    void TearDown() override {
        PellixWifiTool::setProviders({});
        // The door unit port is set back to 8090 so the next test starts from the same port.
        PellixWifiOpenDoor::setDoorUnitPort(8090);
    }

    struct Outcome {
        bool done = false, ok = false, onMain = false;
        std::shared_ptr<PellixError> error;
    };
    // The completion writes into a local Outcome, and its thread is recorded at the moment it
    // runs.
    Outcome open(PellixWifiOpenDoor& door, const std::string& room, std::optional<std::string> key,
                 double seconds = 15) {
        Outcome o;
        door.openDoorWithRoomId(room, std::move(key), [&](bool ok, const std::shared_ptr<PellixError>& e) {
            EXPECT_FALSE(o.done) << "completion runs once";
            o = {true, ok, platform::RunLoop::isMainThread(), e};
        });
        // Pumping waits for the completion for up to the given number of seconds.
        EXPECT_TRUE(pumpUntil([&] { return o.done; }, seconds));
        return o;
    }

    test::TempDir home_;
    std::optional<LinkLocal> link_;
    std::unique_ptr<test::TestCerts> certs_;
};

// Returns an empty map when the URL has no '?'. Values are kept as they appear, and a repeated key
// keeps its last value.
std::map<std::string, std::string> queryOf(const std::string& url) {
    std::map<std::string, std::string> out;
    auto q = url.find('?');
    if (q == std::string::npos) return out;
    std::string rest = url.substr(q + 1);
    // A key must be non-empty, so a piece without '=' is skipped.
    std::regex pair("([^&=]+)=([^&]*)");
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), pair); it != std::sregex_iterator(); ++it)
        out[(*it)[1].str()] = (*it)[2].str();
    return out;
}

TEST_F(WifiDoorChild, RequestCarriesQueryCredentialsAndKey) {
    DoorUnit unit(*certs_);
    PellixWifiOpenDoor::setDoorUnitPort(static_cast<std::uint16_t>(unit.port()));
    PellixWifiOpenDoor door;
    ASSERT_EQ(door.getGatewayAddress(), "127.0.0.1");
    // Each request's own HTTP manager is let go once its task ran: its
    // session ends instead of lingering with its thread.
    std::atomic<int> invalidated{0};
    // Each session that ends posts this notification. One per request proves each request's
    // manager let its session go.
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        TVURLSessionDidInvalidateNotification, nullptr, nullptr, [&](const platform::Notification&) { ++invalidated; });
    // The test runs once with a key and once without, to check that the pellix header appears only
    // with a key.
    for (const auto& key : {std::optional<std::string>("ssid-key-1"), std::optional<std::string>()}) {
        auto before = unit.requests().size();
        auto o = open(door, "r-7", key);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.error, nullptr);
        EXPECT_TRUE(o.onMain);
        auto seen = unit.requests();
        ASSERT_EQ(seen.size(), before + 1);
        const auto& r = seen.back().asDictionary();
        EXPECT_EQ(r.find("method")->asString(), "GET");
        const std::string url = r.find("url")->asString();
        // The path before the query string must be the fixed door path.
        EXPECT_EQ(url.substr(0, url.find('?')), PellixWifiOpenDoor::kDoorPath);
        // The query holds exactly the room id and the user id, and nothing else.
        EXPECT_EQ(queryOf(url), (std::map<std::string, std::string>{{"room_id", "r-7"}, {"user_id", "u-42"}}));
        const auto& headers = r.find("headers")->asDictionary();
        ASSERT_TRUE(headers.find("authorization"));
        EXPECT_EQ(headers.find("authorization")->asString(), "Basic YXBwLTE6c2VjcmV0LTE=");  // app-1:secret-1
        if (key) {
            // The key travels in the pellix header.
            ASSERT_TRUE(headers.find("pellix"));
            EXPECT_EQ(headers.find("pellix")->asString(), *key);
        } else {
            EXPECT_FALSE(headers.find("pellix"));
        }
    }
    // Two requests must give two ended sessions.
    EXPECT_TRUE(pumpUntil([&] { return invalidated.load() == 2; }));
    platform::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(WifiDoorChild, SilentDoorUnitTimesOut) {
    int port = 0;
    // The listening socket completes connections in the kernel but never answers, so the request
    // can only time out.
    int fd = test::listenLoopback(port);  // accepts nothing, answers nothing
    PellixWifiOpenDoor::setDoorUnitPort(static_cast<std::uint16_t>(port));
    PellixWifiOpenDoor door;
    // The 20-second pump leaves room for the opener's own timeout to fire first.
    auto o = open(door, "r-7", std::nullopt, 20);
    ::close(fd);
    EXPECT_FALSE(o.ok);
    ASSERT_TRUE(o.error);
    // A timeout is reported as -1001.
    EXPECT_EQ(o.error->errorCode(), -1001);
    EXPECT_EQ(o.error->message(), "请求超时");
    EXPECT_TRUE(o.onMain);
}

// A door unit answering with 32 KiB of gzip that inflates to 32 MiB: the
// opening still ends (as a failure: that is no door unit's answer), and the
// request's HTTP manager lets its session go.
TEST_F(WifiDoorChild, CompressedAnswerStillEnds) {
    // The answer inflates to 32 << 20 = 33,554,432 bytes.
    DoorUnit unit(*certs_, {"--door-as", "/gzip/" + std::to_string(32 << 20)});
    PellixWifiOpenDoor::setDoorUnitPort(static_cast<std::uint16_t>(unit.port()));
    std::atomic<int> invalidated{0};
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        TVURLSessionDidInvalidateNotification, nullptr, nullptr, [&](const platform::Notification&) { ++invalidated; });
    PellixWifiOpenDoor door;
    auto o = open(door, "r-7", std::string("k"));
    EXPECT_TRUE(o.done) << "the opening never ended";
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.error);
    EXPECT_TRUE(o.onMain);
    EXPECT_TRUE(pumpUntil([&] { return invalidated.load() == 1; }));
    platform::NotificationCenter::defaultCenter().removeObserver(token);
}

// A door unit answers a few hundred bytes: an answer that inflates past the
// opener's bound (1 MiB of gzip that inflates to 1 GiB) ends the opening
// early with -1103 and a message naming the bound.
TEST_F(WifiDoorChild, AnAnswerPastTheBoundFailsEarly) {
    // The answer inflates to 1 << 30 = 1,073,741,824 bytes.
    DoorUnit unit(*certs_, {"--door-as", "/gzip/" + std::to_string(1 << 30)});
    PellixWifiOpenDoor::setDoorUnitPort(static_cast<std::uint16_t>(unit.port()));
    PellixWifiOpenDoor door;
    auto o = open(door, "r-7", std::string("k"));
    ASSERT_TRUE(o.done) << "the opening never ended";
    EXPECT_FALSE(o.ok);
    ASSERT_TRUE(o.error);
    // Going past the bound is reported as -1103.
    EXPECT_EQ(o.error->errorCode(), -1103);
    ASSERT_TRUE(o.error->message());
    // The message must name kMaxReplyBodyBytes followed by " bytes".
    EXPECT_NE(o.error->message()->find(std::to_string(PellixWifiOpenDoor::kMaxReplyBodyBytes) + " bytes"),
              std::string::npos)
        << *o.error->message();
}

// The credentials and the key go to the door unit only. A redirect on the
// door unit's own origin is followed without them; one to another origin
// (another port, another host) is not followed at all: nothing reaches that
// origin, and the opening is a failure, not a success answered by someone
// else.
TEST_F(WifiDoorChild, RedirectsCarryNoCredentials) {
    // Two other origins as redirect targets: the same host on another port, and another loopback
    // address.
    DoorUnit otherPort(*certs_);
    DoorUnit otherHost(*certs_, {"--host", "127.0.0.2"});
    struct Target {
        std::string location;
        DoorUnit* elsewhere;  // null: the door unit itself
    };
    // The three targets are a cross-port URL, a cross-host URL and a path on the door unit's own
    // origin.
    for (const Target& target : {Target{"https://127.0.0.1:" + std::to_string(otherPort.port()) + "/echo", &otherPort},
                                 Target{"https://127.0.0.2:" + std::to_string(otherHost.port()) + "/echo", &otherHost},
                                 Target{"/echo", nullptr}}) {
        SCOPED_TRACE(target.location);
        // A fresh door unit per target answers the door request with a redirect to that target.
        DoorUnit unit(*certs_, {"--door-redirect", target.location});
        PellixWifiOpenDoor::setDoorUnitPort(static_cast<std::uint16_t>(unit.port()));
        PellixWifiOpenDoor door;
        auto otherPortBefore = otherPort.requests().size();
        auto otherHostBefore = otherHost.requests().size();
        auto o = open(door, "r-7", std::string("k"));
        // The door unit itself got them.
        const auto seenByUnit = unit.requests();
        // The first request, sent to the door unit itself, carries both the credentials and the
        // key.
        ASSERT_FALSE(seenByUnit.empty());
        const auto& first = seenByUnit.front().asDictionary().find("headers")->asDictionary();
        EXPECT_TRUE(first.find("authorization"));
        EXPECT_TRUE(first.find("pellix"));
        // A redirect to another origin is not followed, and the opening fails.
        if (target.elsewhere) {
            EXPECT_FALSE(o.ok);
            EXPECT_TRUE(o.error);
        } else {
            // A same-origin redirect is followed. The second request goes to /echo without the
            // authorization or pellix headers.
            EXPECT_TRUE(o.ok) << (o.error ? o.error->errorCode() : 0);
            auto seen = unit.requests();
            ASSERT_EQ(seen.size(), 2u);
            const auto& last = seen.back().asDictionary();
            EXPECT_EQ(last.find("url")->asString(), "/echo");
            EXPECT_FALSE(last.find("headers")->asDictionary().find("authorization"));
            EXPECT_FALSE(last.find("headers")->asDictionary().find("pellix"));
        }
        // Neither of the other origins received anything.
        EXPECT_EQ(otherPort.requests().size(), otherPortBefore);
        EXPECT_EQ(otherHost.requests().size(), otherHostBefore);
    }
}

TEST(WifiChild, SSIDFromNetworkManager) {
    PELLIX_CHILD_ONLY();
    LinkLocal link;
    MockService nm("networkmanager", "org.freedesktop.NetworkManager");
    auto mock = nm.proxy("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager");
    const char* kMock = "org.freedesktop.DBus.Mock";
    // The NetworkManager mock has no Wi-Fi device yet, so there is no SSID.
    EXPECT_EQ(platform::WifiInfo::currentSSID(), std::nullopt) << "no device yet";

    std::string device, ap, connection, active;
    // AddWiFiDevice returns the new device's object path, which the access point and connections
    // are attached to.
    mock->callMethod("AddWiFiDevice").onInterface(kMock).withArguments("mock_WiFi", "wlan0", 100).storeResultsTo(device);
    mock->callMethod("AddAccessPoint")
        .onInterface(kMock)
        .withArguments(device, "Mock_AP1", "DoorUnit-7", "00:23:f8:7e:12:ba", 2u, 2425u, 5400u, std::uint8_t(82), 0u)
        .storeResultsTo(ap);
    // An access point in range is not enough; the device must have an active connection.
    EXPECT_EQ(platform::WifiInfo::currentSSID(), std::nullopt) << "a device that is not joined";
    mock->callMethod("AddWiFiConnection")
        .onInterface(kMock)
        .withArguments(device, "Mock_Con1", "DoorUnit-7", "")
        .storeResultsTo(connection);
    // The active connection ties the device, connection and access point together, making the SSID
    // readable.
    mock->callMethod("AddActiveConnection")
        .onInterface(kMock)
        .withArguments(std::vector<std::string>{device}, connection, ap, "Mock_Active1", 2u)
        .storeResultsTo(active);
    EXPECT_EQ(platform::WifiInfo::currentSSID(), "DoorUnit-7");

    // The tool's default provider reads the same.
    auto tool = PellixWifiTool::create();
    // No providers are set in this test, so the tool reads the SSID through the default
    // NetworkManager path.
    EXPECT_EQ(tool->ssidStr(), "DoorUnit-7");
}

}  // namespace
}  // namespace pellix::doortest
