/*
 * Helpers for the media tests: a renderer that records frames under a mutex, loopback UDP sockets
 * with an echo thread, a builder for raw RTP packets, gst-launch-1.0 peers and their pipeline
 * text, a scoped override of the call-media factory, and the fixture's pumping and event queries.
 * The fixture's pumpUntil and pumpFor append whatever poll() reports to its events vector, which
 * saw, last and countOf then search. Nothing here clears events, so a test that wants to look at
 * one phase clears it itself. freeRtpPort and UdpEcho pair an even RTP port with the odd RTCP port
 * after it.
 */
#include "MediaTestKit.h"

#include "SipEngineSDK/media/GstCallMedia.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace pellix::test::media {

// Called from whichever thread renders; the mutex pairs it with last(), count() and pixel(), which
// the test thread reads. The whole frame is copied each time, and count_ goes up by one per call.
void RecordingRenderer::renderFrame(const client::media::VideoFrame& frame) {
    std::lock_guard lock(mutex_);
    last_ = frame;
    ++count_;
}

client::media::VideoFrame RecordingRenderer::last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

int RecordingRenderer::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

// Reads the frame as tightly packed 4-byte RGBA rows. For example, with width 320 the point (2, 1)
// starts at (1*320+2)*4 = 1288, and bytes 1288..1291 are R, G, B and A. A point outside the last
// frame gives -1 in every channel rather than reading out of range.
std::array<int, 4> RecordingRenderer::pixel(int x, int y) const {
    std::lock_guard lock(mutex_);
    if (x < 0 || y < 0 || x >= last_.width || y >= last_.height) return {-1, -1, -1, -1};
    const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(last_.width) + static_cast<size_t>(x)) * 4;
    return {last_.rgba[at], last_.rgba[at + 1], last_.rgba[at + 2], last_.rgba[at + 3]};
}

// With port 0 the kernel picks the port, and getsockname reads it back so port() reports the real
// one. Failing to create or bind closes any descriptor and throws, so a constructed UdpSocket
// holds a bound socket.
UdpSocket::UdpSocket(const std::string& address, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot bind UDP " + address + ":" + std::to_string(port));
    }
    socklen_t length = sizeof where;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
    port_ = ntohs(where.sin_port);
}

// Copying is deleted, so exactly one object closes each descriptor.
UdpSocket::~UdpSocket() { ::close(fd_); }

void UdpSocket::sendTo(const std::vector<uint8_t>& bytes, uint16_t port, const std::string& address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Rounds up to even: if the helper gives 40001, then (40001+1)&~1 is 40002; if it gives 40000,
// then 40001&~1 is 40000.
uint16_t freeRtpPort() {
    // An even port and the odd one after it (three free ports hold such a
    // pair), below the kernel's own range like every test peer's.
    return static_cast<uint16_t>((freePortBelowEphemeral(3) + 1) & ~1);
}

// Both sockets are bound before the thread starts because the thread reads their descriptors. poll
// waits at most 20 ms, so stop_ is re-checked at least that often. Each datagram goes back out
// through the socket it arrived on, so the reply comes from the port the sender targeted. recvfrom
// truncates anything over 2048 bytes. echoed_ counts both ports together.
UdpEcho::UdpEcho() {
    const uint16_t port = freeRtpPort();
    rtp_ = std::make_unique<UdpSocket>("127.0.0.1", port);
    rtcp_ = std::make_unique<UdpSocket>("127.0.0.1", static_cast<uint16_t>(port + 1));
    thread_ = std::thread([this] {
        pollfd fds[2] = {{rtp_->fd(), POLLIN, 0}, {rtcp_->fd(), POLLIN, 0}};
        uint8_t buffer[2048];
        while (!stop_) {
            if (::poll(fds, 2, 20) <= 0) continue;
            for (const pollfd& p : fds) {
                if (!(p.revents & POLLIN)) continue;
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(p.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n <= 0) continue;
                ::sendto(p.fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
                ++echoed_;
            }
        }
    });
}

// stop_ must be set before join, or the loop never ends and join blocks. The sockets are
// member-destroyed only after this body, so the thread has exited before they close.
UdpEcho::~UdpEcho() {
    stop_ = true;
    thread_.join();
}

// Builds the 12-byte header in big-endian order. The first byte 0x80 means version 2 with no
// padding, no extension and no CSRCs. The second byte has the marker bit clear and the payload
// type masked to 7 bits, so 300 becomes 44. For example, sequence 0x1234 gives the bytes 0x12
// 0x34. The payload is copied after byte 12.
std::vector<uint8_t> rtpPacket(int payloadType, uint16_t sequence, uint32_t timestamp, uint32_t ssrc,
                               const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> p = {0x80, static_cast<uint8_t>(payloadType & 0x7f),
                              static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
                              static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
                              static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp),
                              static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                              static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
    p.resize(12 + payload.size());
    for (size_t i = 0; i < payload.size(); ++i) p[12 + i] = payload[i];
    return p;
}

// The description is split on whitespace only, so a property value containing spaces becomes
// several tokens.
std::unique_ptr<Process> gstPeer(const std::string& description, bool verbose) {
    // gst-launch-1.0 takes each argument as one token of the pipeline.
    std::vector<std::string> argv = {"gst-launch-1.0", verbose ? "-v" : "-q"};
    std::istringstream words(description);
    for (std::string word; words >> word;) argv.push_back(word);
    return std::make_unique<Process>(argv);
}

std::string toneSource(int frequency) {
    return "audiotestsrc is-live=true wave=sine volume=0.5 samplesperbuffer=160 freq=" + std::to_string(frequency);
}

std::string rawSink(const std::string& path) {
    return "audio/x-raw,format=S16LE,channels=1,rate=8000 ! filesink buffer-mode=unbuffered location=" + path;
}

// Saves the current factory so the destructor can restore it; nested instances restore correctly
// only when destroyed in reverse order. The installed factory copies each call's settings,
// replaces the audio source, sink and cameras, and passes the copy to the GStreamer factory, so
// every other setting goes through unchanged.
TestDevicesForCalls::TestDevicesForCalls() : before_(client::media::callMediaFactory()) {
    client::media::setCallMediaFactory([](const client::media::MediaSettings& settings) {
        auto s = settings;
        s.audio.sourceDescription = toneSource(1000);
        s.audio.sinkDescription = "fakesink";
        s.cameras = {"videotestsrc is-live=true pattern=smpte"};
        return client::media::gstreamerCallMediaFactory()(s);
    });
}

TestDevicesForCalls::~TestDevicesForCalls() { client::media::setCallMediaFactory(before_); }

void MediaFixture::SetUp() {
    // GTEST_SKIP inside SetUp ends the test before its body runs.
    if (!client::media::ensureGstreamer()) GTEST_SKIP() << "GStreamer cannot start here";
    // The loading of the calls' elements, once per process, can take longer
    // than a test's own waits on a fresh, busy machine (under the sanitizers
    // most of all): whichever test comes first does not pay for it.
    awaitLibraryStarts();
}

client::media::MediaSettings MediaFixture::settings() const {
    client::media::MediaSettings s;
    s.audio.sourceDescription = toneSource(1000);
    s.audio.sinkDescription = "fakesink";
    s.jitterBufferMs = 40;
    return s;
}

std::unique_ptr<CallMedia> MediaFixture::makeMedia(const client::media::MediaSettings& s) {
    // The media itself, whose destruction returns once all it held is
    // freed; the engine's calls get it torn down on a thread of its own.
    return std::make_unique<client::media::GstCallMedia>(s);
}

// done is checked once more after the deadline, so a condition reached during the last sleep still
// counts. With a zero timeout only that final check happens.
bool MediaFixture::pumpUntil(client::SipEngine& engine, const std::function<bool()>& done,
                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        engine.ProcessEvents();
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// poll runs before the first check even with a zero timeout, so events are gathered at least once.
// It overshoots the deadline by at most one 20 ms sleep plus one poll.
bool MediaFixture::pumpUntil(CallMedia& media, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        media.poll(events);
        if (done()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

void MediaFixture::pumpFor(CallMedia& media, std::chrono::milliseconds duration) {
    // The predicate never holds, so this keeps polling, and collecting events, for the whole
    // duration.
    pumpUntil(media, [] { return false; }, duration);
}

bool MediaFixture::saw(MediaEvent::Type type, StreamKind kind) const {
    for (const auto& e : events)
        if (e.type == type && e.kind == kind) return true;
    return false;
}

// Searches from the end, so it finds the newest event of that type. The pointer aims into events
// and becomes invalid once the vector grows, for example on the next pump.
const MediaEvent* MediaFixture::last(MediaEvent::Type type) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->type == type) return &*it;
    return nullptr;
}

size_t MediaFixture::countOf(MediaEvent::Type type) const {
    size_t n = 0;
    for (const auto& e : events) n += e.type == type;
    return n;
}

// Every stream gets clock rate 90000 if it is video and 8000 for any audio codec; the other plan
// fields keep their defaults.
client::media::StreamPlan MediaFixture::plan(StreamKind kind, const std::string& codec, int payloadType,
                                             uint16_t remotePort, client::media::Direction direction) {
    client::media::StreamPlan p;
    p.kind = kind;
    p.active = true;
    p.remoteAddress = "127.0.0.1";
    p.remoteRtpPort = remotePort;
    p.codec.name = codec;
    p.codec.payloadType = payloadType;
    p.codec.clockRate = kind == StreamKind::Video ? 90000 : 8000;
    p.direction = direction;
    return p;
}

// Overwrites the caller's port, bind address and codec lists. If Initialize fails, the engine is
// deleted here and null is returned, so the caller deletes only a non-null result. states is
// registered by pointer and must stay alive while the engine can report.
client::SipEngine* startLoopbackEngine(client::Config& config, States& states) {
    config.transport.udpPort = freeRtpPort();
    client::setText(config.transport.ipv4BindAddress, "127.0.0.1");
    client::setText(config.media.audioCodecs, "PCMU,PCMA");
    client::setText(config.media.videoCodecs, "H264");
    auto* engine = client::SipEngineFactory::Create(config);
    if (!engine->Initialize()) {
        client::SipEngineFactory::Delete(engine);
        return nullptr;
    }
    engine->GetCallManager()->AddObserver(&states);
    engine->GetCallManager()->SetAutoRinging(1);
    return engine;
}

}  // namespace pellix::test::media
