#include "SipTestKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/Crypto.h"

namespace pellix::test {

// Binds with sin_port left at zero so the kernel picks the port, then reads the address back with
// getsockname to learn which one it chose. The caller owns the returned descriptor and must close
// it.
int bindLoopbackUdp(int& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this length as the buffer size and writes back the size it filled, so it
    // must start at sizeof(a).
    socklen_t len = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // sin_port is in network byte order; ntohs turns it into the plain number the caller compares
    // and prints.
    port = ntohs(a.sin_port);
    return fd;
}

// Only a number comes back; nothing stays bound, so the port is free only until another process
// takes it.
int freeUdpPort() {
    // The engine binds TCP on the number it binds UDP on: under a busy run of
    // tests a connection some other test opened took a port of the kernel's
    // own range between our look and the engine's bind (it then fell back to
    // UDP alone).
    return freePortBelowEphemeral();
}

namespace {

// sipp's echo ports: audio RTP/RTCP and video RTP/RTCP, four in a row from
// a multiple of four (seven free ports hold such a four).
int freeMediaPorts() { return (freePortBelowEphemeral(7) + 3) & ~3; }

}  // namespace

Sipp::Sipp(const std::string& scenario, std::vector<std::string> args, int port, const std::string& address)
    : port_(port) {
    for (auto& a : args)
        for (auto at = a.find("{port}"); at != std::string::npos; at = a.find("{port}"))
            a.replace(at, 6, std::to_string(port));
    // dir_ is constructed before this body runs, so its log paths already exist when they go into
    // argv.
    std::vector<std::string> argv = {"sipp", "-sf", sourceDir() + "/tests/sip_engine/scenarios/" + scenario + ".xml",
                                     "-i", address, "-p", std::to_string(port), "-m", "1", "-nostdin",
                                     "-trace_msg", "-message_file", dir_.file("messages.log"), "-trace_err",
                                     "-error_file", dir_.file("errors.log"), "-timeout", "20", "-timeout_error",
                                     "-mi", "127.0.0.1", "-mp", std::to_string(freeMediaPorts())};
    // The caller's arguments come after the defaults; client() puts its destination and "-s 1001"
    // at the front of them.
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(argv);
}

// Reads the kernel's TCP socket table, whose lines hold slot, local "ADDR:PORT" in hex, remote,
// and state; state 0A is LISTEN. The port is written as ":%04X" in upper case, so 5070 becomes
// ":13CE". Only the last five characters of the local field are compared, so a listener on any
// address counts. The header line's state column never reads 0A.
static bool tcpListening(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof(want), ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
    }
    return false;
}

// Returns once sipp has bound its port (`bound`) or ended: a request sent
// before would bounce with an ICMP error, which the engine rightly reports at
// once as a failure.
static void awaitBound(Sipp& s, const std::function<bool()>& bound) {
    // Polls every 5 ms until the bound check holds, sipp exits, or 10 s pass. The caller does not
    // learn which of the three happened.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bound() && s.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Its RTP ports are bound just after: one taken meanwhile ends it too.
    if (s.running()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

// Decides how to tell that sipp is up, then hands startOnFreePort a factory that builds a Sipp on
// a given port, that bound check, and a way to read the peer's errors.
std::unique_ptr<Sipp> Sipp::launch(const std::string& scenario, const std::vector<std::string>& extra) {
    // Over TCP (-t t1 or tn) sipp is up once it listens.
    bool tcp = false;
    // The i + 1 bound keeps the value after "-t" inside the vector; a trailing "-t" with nothing
    // after it is ignored. "-t t1" and "-t tn" select TCP; "-t u1" stays UDP.
    for (std::size_t i = 0; i + 1 < extra.size(); ++i)
        if (extra[i] == "-t" && !extra[i + 1].empty() && extra[i + 1][0] == 't') tcp = true;
    // For UDP the only sign that sipp is up is that the port is no longer free.
    const auto bound = [tcp](int port) { return tcp ? tcpListening(port) : !udpPortFree(port); };
    return startOnFreePort<Sipp>([&](int port) { return std::unique_ptr<Sipp>(new Sipp(scenario, extra, port)); },
                                 bound, [](Sipp& s) { return s.errors(); });
}

// The port is chosen inside launch; callers read it back through port() and point the engine at
// it.
std::unique_ptr<Sipp> Sipp::server(const std::string& scenario, std::vector<std::string> extra) {
    return launch(scenario, extra);
}

std::unique_ptr<Sipp> Sipp::serverAt(const std::string& address, int port, const std::string& scenario,
                                     std::vector<std::string> extra) {
    // Bound once /proc lists the address and port (as the kernel prints them).
    in_addr a{};
    ::inet_pton(AF_INET, address.c_str(), &a);
    char want[32];
    std::snprintf(want, sizeof(want), "%08X:%04X", a.s_addr, port);
    // Captures want by reference; this is safe because the check runs only inside awaitBound,
    // before serverAt returns.
    const auto bound = [&] {
        std::ifstream in("/proc/net/udp");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            if (local == want) return true;
        }
        return false;
    };
    // The caller's port is used as is; no other port is searched for here.
    std::unique_ptr<Sipp> s(new Sipp(scenario, std::move(extra), port, address));
    awaitBound(*s, bound);
    return s;
}

std::unique_ptr<Sipp> Sipp::client(const std::string& scenario, int enginePort, std::vector<std::string> extra,
                                   const std::string& address) {
    // After both inserts the arguments begin "-s", "1001", "address:enginePort", followed by the
    // caller's own arguments.
    extra.insert(extra.begin(), address + ":" + std::to_string(enginePort));
    extra.insert(extra.begin(), {"-s", "1001"});
    return launch(scenario, extra);
}

// Gives an empty string when the log cannot be read, for example before sipp has written it.
std::string Sipp::messages() const {
    try {
        return readFile(dir_.file("messages.log"));
    } catch (...) {
        return {};
    }
}

// Joins sipp's error log with the process's standard output and error. If the log cannot be read,
// only the two outputs are returned.
std::string Sipp::errors() const {
    try {
        return readFile(dir_.file("errors.log")) + process_->output() + process_->errorOutput();
    } catch (...) {
        return process_->output() + process_->errorOutput();
    }
}

namespace {

// Lowercase hex of the MD5 digest, high nibble first, so a byte 0xa3 gives "a3". A digest with no
// value gives an empty string, which then never matches a logged response.
std::string md5Hex(const std::string& text) {
    auto digest = platform::crypto::md5(text);
    std::string out;
    static const char* const kDigits = "0123456789abcdef";
    for (auto b : digest.value_or(platform::Bytes{})) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace

// Finds the first line that starts with header followed by ": Digest ". The newline required
// before it means a header on the log's very first line is not found. The expected response is
// MD5(HA1:nonce:HA2), with HA1 = MD5(user:realm:password) and HA2 = MD5(method:uri). No qop or
// cnonce goes into it, so it matches answers computed without them.
std::string digestProblem(const std::string& log, const std::string& header, const std::string& method,
                          const std::string& password) {
    const auto at = log.find("\n" + header + ": Digest ");
    if (at == std::string::npos) return "no " + header + " header";
    // Runs from just after the newline to the next one, or to the end of the log. A trailing "\r"
    // stays in the line and ends an unquoted last parameter.
    const std::string line = log.substr(at + 1, log.find('\n', at + 1) - at - 1);
    // Requires a space or comma before the name, so looking up "nonce" does not stop inside
    // "cnonce=". Skipping name.size() + 2 passes the separator, the name and "=". Quoted values
    // end at the next quote (realm="x" gives x); unquoted ones end at a comma or CR
    // (algorithm=MD5\r gives MD5).
    auto param = [&](const std::string& name) {
        auto p = line.find(" " + name + "=");
        if (p == std::string::npos) p = line.find("," + name + "=");
        if (p == std::string::npos) return std::string();
        p += name.size() + 2;
        if (p < line.size() && line[p] == '"') return line.substr(p + 1, line.find('"', p + 1) - p - 1);
        return line.substr(p, line.find_first_of(",\r", p) - p);
    };
    const std::string user = param("username"), realm = param("realm"), nonce = param("nonce"), uri = param("uri");
    const std::string expected =
        md5Hex(md5Hex(user + ":" + realm + ":" + password) + ":" + nonce + ":" + md5Hex(method + ":" + uri));
    // A missing response parameter reads as "", which never equals a 32-digit expected value, so
    // it is reported here too.
    if (param("response") != expected) return "response " + param("response") + ", expected " + expected + " in " + line;
    return {};
}

// Compares whole strings: a failure must be given in full, as in "failed 403 Forbidden".
bool Recorder::has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
// True if the state was reported at any point, whatever came after it.
bool Recorder::reached(int state) const { return std::find(states.begin(), states.end(), state) != states.end(); }

// Order matters: the config is filled before Create, which takes it; Initialize runs before the
// managers are fetched; and the Recorder is attached to both managers before any test traffic.
// g729 leads the audio list, but codecsFromList drops it unless G.729 is enabled.
TestEngine::TestEngine() {
    port_ = freeUdpPort();
    config_.transport.udpPort = port_;
    config_.transport.tlsPort = 0;
    client::setText(config_.transport.ipv4BindAddress, "127.0.0.1");
    client::setText(config_.media.audioCodecs, "g729,PCMU,PCMA");
    client::setText(config_.media.videoCodecs, "H264");
    // PELLIX_SIP_TRACE=<0-9>: the SIP stack's own trace on stderr, at that level.
    if (const char* trace = std::getenv("PELLIX_SIP_TRACE")) {
        config_.log.enabled = true;
        // atoi gives 0 for text that is not a number, so PELLIX_SIP_TRACE=x still turns the trace
        // on, at level 0.
        config_.log.level = std::atoi(trace);
    }
    engine_ = client::SipEngineFactory::Create(config_);
    engine_->Initialize();
    engine_->GetRegistrationManager()->AddObserver(&recorder_);
    engine_->GetCallManager()->AddObserver(&recorder_);
    engine_->GetCallManager()->SetAutoRinging(1);
}

TestEngine::~TestEngine() { destroy(); }

void TestEngine::destroy() {
    if (engine_) client::SipEngineFactory::Delete(engine_);
}

// Each turn processes pending engine events and then tests done, sleeping 2 ms between turns.
// After the deadline, done is tested once more without pumping, so a condition that became true
// during the last sleep still returns true.
bool TestEngine::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        engine_->ProcessEvents();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// The condition is never true, so events are processed for the whole period and the result is not
// needed.
void TestEngine::pumpFor(std::chrono::milliseconds time) {
    pumpUntil([] { return false; }, time);
}

client::SipProfile* TestEngine::profile(int registrarPort, const std::string& user, const std::string& password) {
    auto* pm = engine_->GetSipProfileManager();
    auto* p = pm->FindProfile("main_profile");
    if (!p) p = pm->CreateProfile("main_profile");
    p->SetUserName(user.c_str());
    p->SetPassword(password.c_str());
    p->SetDomain(("127.0.0.1:" + std::to_string(registrarPort)).c_str());
    p->expires = 1800;
    return p;
}

namespace {

// Wraps the null call media and forwards every call to it. apply runs the watcher first and then
// passes the plan on, so the watcher sees each plan before the null media takes it.
class PlanWatchingMedia final : public client::media::CallMedia {
public:
    PlanWatchingMedia(const client::media::MediaSettings& settings,
                      std::function<void(const client::media::StreamPlan&)> onApply)
        : inner_(client::media::makeNullCallMedia(settings)), onApply_(std::move(onApply)) {}
    uint16_t localPort(client::media::StreamKind kind) const override { return inner_->localPort(kind); }
    void apply(const client::media::StreamPlan& plan) override {
        onApply_(plan);
        inner_->apply(plan);
    }
    void setAudioMute(bool mute) override { inner_->setAudioMute(mute); }
    void startVideo(const client::media::VideoCapture& capture) override { inner_->startVideo(capture); }
    void changeCapture(int camera, int rotation, std::shared_ptr<client::media::VideoRenderer> r) override {
        inner_->changeCapture(camera, rotation, std::move(r));
    }
    void setRotation(int rotation) override { inner_->setRotation(rotation); }
    void poll(std::vector<client::media::MediaEvent>& out) override { inner_->poll(out); }

private:
    std::unique_ptr<client::media::CallMedia> inner_;
    std::function<void(const client::media::StreamPlan&)> onApply_;
};

}  // namespace

// The factory lambda owns the callback; each call media it builds gets its own copy through
// PlanWatchingMedia's constructor.
NullMediaWatchingPlans::NullMediaWatchingPlans(std::function<void(const client::media::StreamPlan&)> onApply) {
    client::media::setCallMediaFactory([onApply = std::move(onApply)](const client::media::MediaSettings& settings) {
        return std::make_unique<PlanWatchingMedia>(settings, onApply);
    });
}

// An empty factory is installed on destruction, so calls made after this object is gone are no
// longer watched.
NullMediaWatchingPlans::~NullMediaWatchingPlans() { client::media::setCallMediaFactory({}); }

}  // namespace pellix::test
