/*
 * Runs an MQTT connection over a socket stream pair. open builds the pair for host and port and
 * applies TLS settings when tls is on. It then hands the output stream to a fresh encoder and the
 * input stream to a fresh decoder, both reporting back to this transport as their delegate. Their
 * events move the state from Opening to Open (when the encoder opens), to Closing (on close or an
 * encoder error) and to Closed (when the decoder closes), and pass received bytes on to the
 * transport's delegate. The tls, voip and certificate settings and the current encoder and decoder
 * are shared across threads under mutex_, and the queue carries its own address under
 * QueueIdentityKey so close and the destructor can tell whether they already run on it.
 */
#include "MQTTClient/MQTTCFSocketTransport.h"

#include <fstream>
#include <iterator>

#include "MQTTClient/MQTTLog.h"
#include "platform/DispatchQueue.h"
#include "platform/SocketInputStream.h"
#include "platform/SocketOutputStream.h"

namespace pellix {

namespace {

// The error a refused TLS settings dictionary gives.
constexpr std::int64_t kSSLInitFailed = -9810;

// Wraps the text as the localized description of an error with domain "MQTT" and code
// kSSLInitFailed; open both logs it and passes it to the delegate.
platform::ErrorPtr sslInitError(const char* text) {
    return platform::Error::make("MQTT", kSSLInitFailed,
                                 platform::Dictionary{{platform::Error::kLocalizedDescriptionKey, platform::Value(text)}});
}

}  // namespace

// Always yields a shared_ptr owner, which open needs, since it calls shared_from_this to hand the
// encoder, decoder and its error report references to this transport.
std::shared_ptr<MQTTCFSocketTransport> MQTTCFSocketTransport::create() {
    return std::shared_ptr<MQTTCFSocketTransport>(new MQTTCFSocketTransport());
}

// Defaults to plain MQTT on localhost:1883 without TLS, VoIP or certificates, on the main queue
// with the negotiated SSL level; the queue goes through setQueue so that it gets its identity tag.
MQTTCFSocketTransport::MQTTCFSocketTransport() {
    setHost("localhost");
    setPort(1883);
    tls_ = false;
    voip_ = false;
    certificates_.reset();
    setQueue(platform::DispatchQueue::main());
    setStreamSSLLevel(std::string(platform::TLSSettings::kLevelNegotiatedSSL));
}

// The encoder and decoder are only checked under the lock, which is released before closing, as
// internalClose takes it again through encoder() and decoder(). Closing runs directly when there
// is no queue or the current queue carries this queue's tag, and otherwise synchronously on the
// queue.
MQTTCFSocketTransport::~MQTTCFSocketTransport() {
    auto q = queue();
    bool connected;
    {
        std::lock_guard lock(mutex_);
        connected = encoder_ || decoder_;
    }
    if (connected) {
        if (!q || platform::DispatchQueue::getCurrentSpecific(&QueueIdentityKey) == q.get()) {
            internalClose();
        } else {
            q->sync([this] { internalClose(); });
        }
    }
    // Clears the tag only if it still names this queue itself.
    if (q && q->getSpecific(&QueueIdentityKey) == q.get()) q->setSpecific(&QueueIdentityKey, nullptr);
}

// The old queue loses its tag only when it is really replaced and the tag is still its own; the
// new queue is tagged with its own address, which close compares with the current queue's tag.
void MQTTCFSocketTransport::setQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    auto old = this->queue();
    if (old && old != queue && old->getSpecific(&QueueIdentityKey) == old.get()) {
        old->setSpecific(&QueueIdentityKey, nullptr);
    }
    if (queue) queue->setSpecific(&QueueIdentityKey, queue.get());
    MQTTTransport::setQueue(std::move(queue));
}

bool MQTTCFSocketTransport::tls() const {
    std::lock_guard lock(mutex_);
    return tls_;
}
void MQTTCFSocketTransport::setTls(bool tls) {
    std::lock_guard lock(mutex_);
    tls_ = tls;
}
bool MQTTCFSocketTransport::voip() const {
    std::lock_guard lock(mutex_);
    return voip_;
}
void MQTTCFSocketTransport::setVoip(bool voip) {
    std::lock_guard lock(mutex_);
    voip_ = voip;
}
std::optional<MQTTCertificates> MQTTCFSocketTransport::certificates() const {
    std::lock_guard lock(mutex_);
    return certificates_;
}
void MQTTCFSocketTransport::setCertificates(std::optional<MQTTCertificates> certificates) {
    std::lock_guard lock(mutex_);
    certificates_ = std::move(certificates);
}
std::shared_ptr<MQTTCFSocketEncoder> MQTTCFSocketTransport::encoder() const {
    std::lock_guard lock(mutex_);
    return encoder_;
}
std::shared_ptr<MQTTCFSocketDecoder> MQTTCFSocketTransport::decoder() const {
    std::lock_guard lock(mutex_);
    return decoder_;
}

platform::TLSSettings MQTTCFSocketTransport::tlsSettings() const {
    platform::TLSSettings settings;
    // An unset level is no level at all, which the streams refuse.
    settings.level = streamSSLLevel().value_or(std::string());
    settings.certificates = certificates();
    return settings;
}

// Both streams get the same settings; when both refuse them, the output stream's error is the one
// reported. On failure the transport closes and tells the delegate on its queue through a weak
// reference, so a transport released before the block runs reports nothing; without a queue the
// failure is only logged.
void MQTTCFSocketTransport::open() {
    MQTT_LOG_VERBOSE("[MQTTCFSocketTransport] open");
    setState(MQTTTransportStateOpening);
    auto pair = platform::SocketStreamPair::create(host().value_or(std::string()), port());
    // Our streams always own their socket, so there is no native-socket flag to set.

    platform::ErrorPtr failure;
    if (tls()) {
        platform::TLSSettings settings = tlsSettings();
        if (!pair.input->setTLSSettings(settings)) failure = sslInitError("Fail to init ssl input stream!");
        if (!pair.output->setTLSSettings(settings)) failure = sslInitError("Fail to init ssl output stream!");
    }
    if (failure) {
        MQTT_LOG_ERROR("[MQTTCFSocketTransport] %s", failure->localizedDescription().c_str());
        close();
        // Reported, not just logged: otherwise the session would wait for an
        // open that never comes.
        auto weak = std::weak_ptr<MQTTTransport>(shared_from_this());
        if (auto q = queue()) {
            q->async([weak, failure] {
                auto self = weak.lock();
                if (!self) return;
                if (auto d = self->delegate()) d->mqttTransport(*self, failure);
            });
        }
        return;
    }

    auto self = std::static_pointer_cast<MQTTCFSocketTransport>(shared_from_this());
    auto q = queue();
    bool voip = this->voip();

    auto encoder = MQTTCFSocketEncoder::create();
    auto decoder = MQTTCFSocketDecoder::create();
    // The new encoder and decoder replace the old ones under the lock; the old ones lose their
    // delegate so any event they still raise no longer reaches this transport.
    std::shared_ptr<MQTTCFSocketEncoder> oldEncoder;
    std::shared_ptr<MQTTCFSocketDecoder> oldDecoder;
    {
        std::lock_guard lock(mutex_);
        oldEncoder = std::exchange(encoder_, encoder);
        oldDecoder = std::exchange(decoder_, decoder);
    }
    if (oldEncoder) oldEncoder->setDelegate({});
    if (oldDecoder) oldDecoder->setDelegate({});

    // On the main queue the main loop's thread reads the socket as it waits
    // and runs what it found at once: an acknowledgement then wakes one
    // thread, not the reactor and then it. On another queue the events keep
    // going through it, as a session's handlers must not run on the reactor.
    const auto delivery = q && q == platform::DispatchQueue::main() ? platform::SocketDelivery::InlineWhenIdle
                                                                    : platform::SocketDelivery::Queued;
    // Each stream is scheduled and its owner given a delegate before that side is opened, so the
    // events of opening can reach the transport.
    pair.output->scheduleInQueue(q, delivery);
    // The encoder holds back only what a write refused, so it needs to hear
    // of space only then, not after every packet.
    pair.output->setSpaceEventsAfterShortWritesOnly(true);
    encoder->setStream(pair.output);
    encoder->setDelegate(std::weak_ptr<MQTTCFSocketEncoderDelegate>(self));
    if (voip) pair.output->setVoIP(true);
    encoder->open();

    pair.input->scheduleInQueue(q, delivery);
    decoder->setStream(pair.input);
    decoder->setDelegate(std::weak_ptr<MQTTCFSocketDecoderDelegate>(self));
    if (voip) pair.input->setVoIP(true);
    decoder->open();
}

// Returns false before the first open, when there is no encoder yet.
bool MQTTCFSocketTransport::send(const platform::Bytes& data) {
    auto e = encoder();
    return e ? e->send(data) : false;
}

// Runs internalClose at once when there is no queue or the caller is already on it (found by the
// queue's tag), and otherwise waits for it on the queue.
void MQTTCFSocketTransport::close() {
    auto q = queue();
    if (!q || platform::DispatchQueue::getCurrentSpecific(&QueueIdentityKey) == q.get()) {
        internalClose();
    } else {
        q->sync([this] { internalClose(); });
    }
}

// Only moves the state to Closing; Closed and the delegate's close report come from
// decoderdidClose.
void MQTTCFSocketTransport::internalClose() {
    MQTT_LOG_VERBOSE("[MQTTCFSocketTransport] close");
    setState(MQTTTransportStateClosing);
    auto e = encoder();
    auto d = decoder();
    if (e) {
        e->close();
        e->setDelegate({});
    }
    if (d) {
        d->close();
        d->setDelegate({});
    }
}

// Only the encoder's opening marks the transport Open; the decoder's opening is just logged.
void MQTTCFSocketTransport::encoderDidOpen(MQTTCFSocketEncoder&) {
    MQTT_LOG_VERBOSE("[MQTTCFSocketTransport] encoderDidOpen");
    setState(MQTTTransportStateOpen);
    if (auto d = delegate()) d->mqttTransportDidOpen(*this);
}

// The error, which may be null, is passed on as it is.
void MQTTCFSocketTransport::encoder(MQTTCFSocketEncoder&, platform::ErrorPtr error) {
    MQTT_LOG_VERBOSE("[MQTTCFSocketTransport] encoder didFailWithError %s",
                     error ? error->description().c_str() : "(null)");
    setState(MQTTTransportStateClosing);
    if (auto d = delegate()) d->mqttTransport(*this, error);
}

void MQTTCFSocketTransport::encoderdidClose(MQTTCFSocketEncoder&) {
    MQTT_LOG_VERBOSE("[MQTTCFSocketTransport] encoderdidClose");
}

void MQTTCFSocketTransport::decoder(MQTTCFSocketDecoder&, const platform::Bytes& data) {
    if (auto d = delegate()) d->mqttTransport(*this, data);
}

void MQTTCFSocketTransport::decoderDidOpen(MQTTCFSocketDecoder&) {
    MQTT_LOG_VERBOSE("[MQTTCFSocketTransport] decoderDidOpen");
}

void MQTTCFSocketTransport::decoder(MQTTCFSocketDecoder&, platform::ErrorPtr error) {
    // The write side reports the same connection; this one is only logged.
    MQTT_LOG_VERBOSE("[MQTTCFSocketTransport] decoder didFailWithError %s",
                     error ? error->description().c_str() : "(null)");
}

// The decoder closing is what ends the transport: state Closed, then the delegate is told.
void MQTTCFSocketTransport::decoderdidClose(MQTTCFSocketDecoder&) {
    MQTT_LOG_VERBOSE("[MQTTCFSocketTransport] decoderdidClose");
    setState(MQTTTransportStateClosed);
    if (auto d = delegate()) d->mqttTransportDidClose(*this);
}

// Reads the whole file at path as bytes, imports it as PKCS#12 with the passphrase, and returns
// the identity with its certificate. Gives nullopt with a warning when there is no path, the file
// can't be read or is empty, no passphrase is given, or the import fails, in which case the
// importer's status is logged.
std::optional<MQTTCertificates> MQTTCFSocketTransport::clientCertsFromP12(const std::optional<std::string>& path,
                                                                          const std::optional<std::string>& passphrase) {
    if (!path) {
        MQTT_LOG_WARNING("[MQTTCFSocketTransport] no p12 path given");
        return std::nullopt;
    }
    std::ifstream in(*path, std::ios::binary);
    platform::Bytes bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || bytes.empty()) {
        MQTT_LOG_WARNING("[MQTTCFSocketTransport] reading p12 failed");
        return std::nullopt;
    }
    if (!passphrase) {
        MQTT_LOG_WARNING("[MQTTCFSocketTransport] no passphrase given");
        return std::nullopt;
    }
    std::int32_t status = 0;
    auto identity = platform::TLSIdentity::importPKCS12(bytes, *passphrase, &status);
    if (!identity) {
        MQTT_LOG_WARNING("[MQTTCFSocketTransport] Error while importing pkcs12 [%d]", status);
        return std::nullopt;
    }
    return MQTTCertificates{identity, identity->certificate()};
}

}  // namespace pellix
