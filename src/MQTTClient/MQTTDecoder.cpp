/*
 * Runs MQTTFrameDecoder on a dispatch queue. decodeMessage() adds chunks to a pending list guarded
 * by the mutex, and when no drain is scheduled it posts one block. That block pulls chunks one at
 * a time into feed(), which hands each whole packet, or the start of a skipped PUBLISH, to the
 * delegate and reports a framing error once. draining_ keeps at most one drain block in flight,
 * and open() starts one for chunks that arrived while idle. close() bumps generation_ so that
 * blocks and feeds begun before it stop at their next check. Queued blocks hold the decoder
 * weakly.
 */
#include "MQTTClient/MQTTDecoder.h"

#include "MQTTClient/MQTTLog.h"
#include "MQTTClient/MQTTSessionDelegate.h"
#include "platform/DispatchQueue.h"

namespace pellix {

namespace {

// Address whose identity is the key under which a decoder marks its queue.
const char queueIdentityKey = 0;

// Builds an error in the MQTT domain whose info holds only the localized description; both callers
// in feed() pass a session error code and fixed text.
platform::ErrorPtr decoderError(std::int64_t code, const char* description) {
    platform::Dictionary info;
    info.set(platform::Error::kLocalizedDescriptionKey, platform::Value(description));
    return platform::Error::make(kMQTTErrorDomain, code, std::move(info));
}

}  // namespace

std::shared_ptr<MQTTDecoder> MQTTDecoder::create() {
    std::shared_ptr<MQTTDecoder> decoder(new MQTTDecoder());
    // setQueue() both stores the queue and tags it, so a decoder made here can already tell in
    // close() whether it runs on the main queue.
    decoder->setQueue(platform::DispatchQueue::main());
    return decoder;
}

MQTTDecoder::MQTTDecoder() = default;

MQTTDecoder::~MQTTDecoder() {
    // Nothing queued can reach a decoder that is being destroyed (the queued
    // reads hold it weakly), so dropping the chunks needs no trip to the queue.
    std::lock_guard lock(mutex_);
    pending_.clear();
}

void MQTTDecoder::setQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
    if (queue_) {
        // The tag maps this file's key address to the queue's own address, which is what close()
        // compares with getCurrentSpecific(). A null queue is not tagged, and decodeMessage() then
        // only collects chunks.
        queue_->setSpecific(&queueIdentityKey, queue_.get());
    }
}

std::shared_ptr<platform::DispatchQueue> MQTTDecoder::queue() const {
    std::lock_guard lock(mutex_);
    return queue_;
}

void MQTTDecoder::setDelegate(std::weak_ptr<MQTTDecoderDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<MQTTDecoderDelegate> MQTTDecoder::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void MQTTDecoder::open() {
    // frame_ and errorReported_ are changed outside the mutex, which is why open() has to run on
    // the queue or before any chunk is handed over.
    frame_.open();
    errorReported_ = false;
    std::unique_lock lock(mutex_);
    // Nothing is scheduled when no chunk waits, when a drain block is already scheduled (it will
    // find the Header state now), or when there is no queue.
    if (pending_.empty() || draining_ || !queue_) {
        return;
    }
    draining_ = true;
    auto queue = queue_;
    auto generation = generation_;
    lock.unlock();
    queue->async([weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) {
            self->drain(generation);
        }
    });
}

void MQTTDecoder::decodeMessage(platform::Bytes data) {
    std::unique_lock lock(mutex_);
    pending_.push_back(std::move(data));
    const auto waiting = static_cast<unsigned long>(pending_.size());
    // Only the chunk that finds no drain running schedules a block; later chunks join pending_ and
    // are read by that same loop. Without a queue, chunks wait until a later call finds one.
    const bool schedule = !draining_ && queue_;
    if (!schedule) {
        lock.unlock();
        MQTT_LOG_VERBOSE("[MQTTDecoder] #streams=%lu", waiting);
        return;
    }
    draining_ = true;
    auto queue = queue_;
    auto generation = generation_;
    lock.unlock();
    MQTT_LOG_VERBOSE("[MQTTDecoder] #streams=%lu", waiting);
    queue->async([weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) {
            self->drain(generation);
        }
    });
}

// Stops when pending_ is empty. The Idle state also stops it but keeps the chunks, so open() can
// restart it; the Error state drops them. A changed generation means close() ran and already reset
// draining_.
void MQTTDecoder::drain(std::uint64_t generation) {
    for (;;) {
        platform::Bytes chunk;
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_) {
                return;  // closed since; a later read has its own block
            }
            if (frame_.state() == MQTTDecoderStateError) {
                pending_.clear();  // never read again: not worth holding
            }
            if (pending_.empty() || frame_.state() == MQTTDecoderStateIdle) {
                draining_ = false;
                return;
            }
            // The chunk is taken under the lock but fed after releasing it, because delegate calls
            // inside feed() may call decodeMessage(), close() or the accessors, which lock the
            // same mutex.
            chunk = std::move(pending_.front());
            pending_.pop_front();
        }
        feed(chunk);
    }
}

void MQTTDecoder::feed(std::span<const std::uint8_t> data) {
    auto keepAlive = shared_from_this();  // a delegate may drop its last reference
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
    }
    // Returning false stops the frame decoder at the packet boundary. It does so once close() has
    // run during the delivery, so no later packet of that chunk reaches the delegate.
    frame_.feed(data, [&](std::span<const std::uint8_t> packet) {
        if (MQTTLog::enabled(MQTTLogLevelVerbose)) {
            MQTTLog::log(MQTTLogLevelVerbose, "[MQTTDecoder] fixedHeader=0x%02x", packet[0]);
            MQTTLog::log(MQTTLogLevelVerbose, "[MQTTDecoder] remainingLength=%d",
                         static_cast<int>(packet.size()) - frame_.offset());
            MQTTLog::log(MQTTLogLevelVerbose, "[MQTTDecoder] received (%lu)=%s...",
                         static_cast<unsigned long>(packet.size()), MQTTLog::describe(packet, 256).c_str());
        }
        if (auto delegate = this->delegate()) {
            if (const std::size_t size = frame_.skippedSize()) {
                delegate->decoderSkipped(*this, packet, size);  // the session logs it
            } else {
                delegate->decoder(*this, packet);
            }
        }
        std::lock_guard lock(mutex_);
        return generation == generation_;
    });
    if (frame_.state() == MQTTDecoderStateError) {
        // Once, by the feed that read it (a feed from inside a delivery may
        // have, before the one around it returns).
        if (!errorReported_) {
            errorReported_ = true;
            // tooLarge() tells a refusal under setMaximumPacketSize() apart from a remaining
            // length that cannot be framed, and picks the error code and log text.
            auto error = frame_.tooLarge()
                             ? decoderError(MQTTSessionErrorPacketTooLarge, "Packet larger than the Maximum Packet Size")
                             : decoderError(MQTTSessionErrorIllegalMessageReceived, "MQTT illegal message received");
            MQTT_LOG_ERROR("[MQTTDecoder] %s", frame_.tooLarge() ? "packet larger than the maximum packet size"
                                                                  : "illegal remaining length");
            if (auto delegate = this->delegate()) {
                delegate->decoder(*this, MQTTDecoderEventProtocolError, std::move(error));
            }
        }
        return;
    }
    // A packet read in several chunks; one being skipped is not held, and
    // gets one line when it has gone by, not one per chunk.
    if (frame_.state() == MQTTDecoderStateBody && !frame_.skipping()) {
        auto partial = frame_.buffered();
        MQTT_LOG_ERROR("[MQTTDecoder] oops received (%lu)=%s...", static_cast<unsigned long>(partial.size()),
                       MQTTLog::describe(partial, 256).c_str());
    }
}

void MQTTDecoder::close() {
    auto queue = this->queue();
    // With no queue, or when already on the queue, the close runs directly; otherwise sync runs it
    // on the queue, in order with the drain blocks posted there.
    if (!queue || platform::DispatchQueue::getCurrentSpecific(&queueIdentityKey) == queue.get()) {
        internalClose();
    } else {
        queue->sync([this] { internalClose(); });
    }
}

void MQTTDecoder::internalClose() {
    std::lock_guard lock(mutex_);
    // The new generation makes queued drain blocks return at once and makes a feed in progress
    // stop after its current delivery. frame_ keeps its state, so chunks handed over later are
    // read from where framing stood.
    ++generation_;
    pending_.clear();
    draining_ = false;
}

}  // namespace pellix
