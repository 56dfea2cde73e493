// MQTTSession: incoming PUBLISH, PUBREL, SUBACK and UNSUBACK.
#include <algorithm>

#include "MQTTClient/MQTTByteBuffer.h"
#include "MQTTClient/MQTTLog.h"
#include "MQTTClient/MQTTSession.h"
#include "platform/Clock.h"

namespace pellix {

namespace {

// Length of the level-5 property block at the start of `data` (its count's
// bytes included), or nullopt when the block runs past the data.
std::optional<std::size_t> propertyBlockLength(std::span<const std::uint8_t> data) {
    const std::int32_t length = MQTTProperties::getVariableLength(data);
    if (length < 0) {
        return std::nullopt;
    }
    const std::size_t total = static_cast<std::size_t>(length) + MQTTProperties::variableIntLength(length);
    if (total > data.size()) {
        return std::nullopt;
    }
    return total;
}

std::string latin1ToUTF8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

}  // namespace

void MQTTSession::deliver(const platform::Bytes& payload, const std::string& topic, std::uint8_t qos, bool retained,
                          std::uint32_t mid, bool& processed) {
    if (auto d = delegate()) {
        d->newMessage(*this, payload, topic, qos, retained, mid);
        processed = d->newMessageWithFeedback(*this, payload, topic, qos, retained, mid);
    }
    if (auto handler = messageHandler()) {
        handler(payload, topic);
    }
}

void MQTTSession::handlePublish(const MQTTMessagePtr& message, std::size_t skippedSize) {
    const platform::Bytes& data = *message->data();
    if (data.size() < 2) {
        malformed("MQTT PUBLISH without a topic");
        return;
    }
    const std::size_t topicLength = static_cast<std::size_t>(data[0]) << 8 | data[1];
    if (data.size() < topicLength + 2) {
        malformed("MQTT PUBLISH topic runs past the packet");
        return;
    }
    std::span<const std::uint8_t> topicBytes(data.data() + 2, topicLength);
    if (std::find(topicBytes.begin(), topicBytes.end(), 0) != topicBytes.end()) {
        malformed("MQTT PUBLISH topic with a null character");
        return;
    }
    std::string topic;
    if (MQTTProperties::isValidUTF8(topicBytes)) {
        topic.assign(topicBytes.begin(), topicBytes.end());
    } else {
        topic = latin1ToUTF8(topicBytes);
        MQTT_LOG_ERROR("non UTF8 topic %s", topic.c_str());
    }
    std::span<const std::uint8_t> payload(data.data() + 2 + topicLength, data.size() - 2 - topicLength);
    const std::uint8_t qos = message->qos();
    std::uint16_t mid = 0;
    if (qos > 0) {
        if (payload.size() < 2) {
            malformed("MQTT PUBLISH without a packet identifier");
            return;
        }
        mid = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
        message->setMid(mid);
        payload = payload.subspan(2);
    }
    // At level 5 the payload starts with a property block. One that runs past
    // the packet makes the packet malformed: the connection ends before
    // anything is delivered or stored.
    std::span<const std::uint8_t> content = payload;
    // Of a skipped message only the start was kept, which may end inside its
    // property block: that is not read.
    if (protocolLevel_ == 5 && skippedSize == 0) {
        auto block = propertyBlockLength(payload);
        if (!block) {
            malformed("MQTT PUBLISH with a malformed property block");
            return;
        }
        auto properties = std::make_shared<MQTTProperties>(payload.subspan(0, *block));
        if (properties->topicAlias()) {
            // An alias names a topic for the rest of this connection; a
            // PUBLISH without a topic uses the one its alias names.
            const auto alias = *properties->topicAlias();
            if (alias <= 0 || alias > static_cast<std::int32_t>(topicAliasMaximum.value_or(0))) {
                malformed("MQTT PUBLISH topic alias out of range");
                return;
            }
            const auto key = static_cast<std::uint16_t>(alias);
            if (!topic.empty()) {
                topicAliases_[key] = topic;
            } else if (auto known = topicAliases_.find(key); known != topicAliases_.end()) {
                topic = known->second;
            } else {
                malformed("MQTT PUBLISH with an unknown topic alias");
                return;
            }
        }
        if (qos < 2) {
            message->setProperties(std::move(properties));
        }
        content = payload.subspan(*block);
    }
    if (topic.empty()) {
        malformed("MQTT PUBLISH without a topic name");
        return;
    }
    if (skippedSize != 0) {
        skipped(topic, qos, mid, message->retainFlag(), skippedSize);
        return;
    }

    if (qos == 0) {
        bool processed = true;
        deliver(platform::Bytes(content.begin(), content.end()), topic, 0, message->retainFlag(), 0, processed);
        return;
    }
    if (qos == 1) {
        bool processed = true;
        deliver(platform::Bytes(content.begin(), content.end()), topic, 1, message->retainFlag(), mid, processed);
        if (processed) {
            encode(MQTTMessage::pubackMessageWithMessageId(mid, protocolLevel_, 0, std::nullopt, std::nullopt));
        }
        return;
    }
    // QoS 2: stored (with its property block at level 5) and acknowledged;
    // delivered on PUBREL.
    auto flow = persistence_->storeMessageForClientId(clientId_, topic, platform::Bytes(payload.begin(), payload.end()),
                                                      message->retainFlag(), 2, mid, true, MQTTFlowCommandPubrecSent,
                                                      platform::Clock::now() + dupTimeout_);
    if (!flow) {
        MQTT_LOG_WARNING("[MQTTSession] dropping incoming messages");
        return;
    }
    persistence_->sync();
    tell();
    encode(MQTTMessage::pubrecMessageWithMessageId(mid, protocolLevel_, 0, std::nullopt, std::nullopt));
}

void MQTTSession::decoderSkipped(MQTTDecoder& decoder, std::span<const std::uint8_t> head, std::size_t size) {
    if (&decoder != decoder_.get()) {
        return;
    }
    auto self = shared_from_this();
    // The start the decoder kept (the topic and packet identifier, and what
    // follows of the body up to the longest topic's length), framed as a
    // packet of its own, is parsed and checked as any packet read whole.
    std::size_t at = 1;
    while (at < head.size() && (head[at] & 0x80) != 0) {
        ++at;
    }
    at = std::min(at + 1, head.size());
    platform::Bytes start{head[0]};
    MQTTByteBuffer::appendVariableLength(start, head.size() - at);
    start.insert(start.end(), head.begin() + static_cast<std::ptrdiff_t>(at), head.end());
    auto message = MQTTMessage::messageFromData(start, protocolLevel_);
    if (!message) {
        malformed("MQTT PUBLISH too large to read, and its start malformed");
        return;
    }
    std::lock_guard lock(receiveMutex_);
    switch (status_.load()) {
    case MQTTSessionStatusConnecting:
        handleConnecting(message);
        break;
    case MQTTSessionStatusConnected:
        handlePublish(message, size);
        break;
    default:
        MQTT_LOG_ERROR("[MQTTSession] other state");
        break;
    }
}

void MQTTSession::skipped(const std::string& topic, std::uint8_t qos, std::uint16_t mid, bool retained,
                          std::size_t size) {
    MQTT_LOG_ERROR("[MQTTSession] skipped a message of %lu bytes on %s", static_cast<unsigned long>(size),
                   topic.c_str());
    // Acknowledged, or the broker would send it again on every connection.
    if (qos == 1) {
        encode(MQTTMessage::pubackMessageWithMessageId(mid, protocolLevel_, 0, std::nullopt, std::nullopt));
    } else if (qos == 2) {
        // Its flow is recorded as any QoS 2 message's, without content (none
        // is held, so the PUBREL has nothing to deliver): a copy sent again
        // before the PUBREL gets its PUBREC, and the host hears of it once.
        if (persistence_->flowforClientId(clientId_, true, mid)) {
            encode(MQTTMessage::pubrecMessageWithMessageId(mid, protocolLevel_, 0, std::nullopt, std::nullopt));
            return;
        }
        auto flow = persistence_->storeMessageForClientId(clientId_, topic, {}, retained, 2, mid, true,
                                                          MQTTFlowCommandPubrecSent,
                                                          platform::Clock::now() + dupTimeout_);
        if (!flow) {
            MQTT_LOG_WARNING("[MQTTSession] dropping incoming messages");
            return;
        }
        flow->setData(std::nullopt);
        persistence_->sync();
        tell();
        encode(MQTTMessage::pubrecMessageWithMessageId(mid, protocolLevel_, 0, std::nullopt, std::nullopt));
    }
    if (auto d = delegate()) {
        d->messageTooLarge(*this, topic, qos, size);
    }
}

void MQTTSession::handlePubrel(const MQTTMessagePtr& message) {
    const std::uint16_t mid = message->mid();
    auto flow = persistence_->flowforClientId(clientId_, true, mid);
    if (!flow) {
        encode(MQTTMessage::pubcompMessageWithMessageId(mid, protocolLevel_, 0, std::nullopt, std::nullopt));
        return;
    }
    if (!flow->data()) {
        // A message too large to read: the host heard of it when it came.
        persistence_->deleteFlow(flow);
        persistence_->sync();
        tell();
        encode(MQTTMessage::pubcompMessageWithMessageId(mid, protocolLevel_, 0, std::nullopt, std::nullopt));
        return;
    }
    platform::Bytes payload = *flow->data();
    if (protocolLevel_ == 5) {
        // Checked when the PUBLISH arrived; a store that hands back something
        // else loses only the unreadable block.
        auto block = propertyBlockLength(payload);
        payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(block.value_or(payload.size())));
    }
    bool processed = true;
    deliver(payload, flow->topic().value_or(std::string()), flow->qosLevel().value_or(2),
            flow->retainedFlag().value_or(false), mid, processed);
    if (processed) {
        // A callback may have reconnected with clean session, which deleted
        // the flow already; look it up again rather than trust the old handle.
        if (auto current = persistence_->flowforClientId(clientId_, true, mid)) {
            persistence_->deleteFlow(current);
            persistence_->sync();
        }
        tell();
        encode(MQTTMessage::pubcompMessageWithMessageId(mid, protocolLevel_, 0, std::nullopt, std::nullopt));
    }
}

void MQTTSession::handleSuback(const MQTTMessagePtr& message) {
    const platform::Bytes& data = *message->data();
    if (data.size() <= 2) {
        malformed("MQTT SUBACK without reason codes");
        return;
    }
    const std::uint16_t mid = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    message->setMid(mid);
    std::size_t first = 2;
    if (protocolLevel_ == 5) {
        // Level 5 puts a property block before the reason codes; skip it so
        // the list holds only granted values.
        auto block = propertyBlockLength(std::span<const std::uint8_t>(data).subspan(2));
        if (!block) {
            malformed("MQTT SUBACK with a malformed property block");
            return;
        }
        first += *block;
    }
    platform::Array granted;
    bool refused = false;
    for (std::size_t i = first; i < data.size(); ++i) {
        granted.emplace_back(static_cast<int>(data[i]));
        // 0x80 and up: the broker refused that filter.
        refused = refused || data[i] >= 0x80;
    }
    if (auto d = delegate()) {
        d->subAckReceived(*this, mid, granted);
    }
    endSynchronWaits(SynchronKind::Subscribe, mid, !refused);
    if (auto handler = takeRequest(subscribeRequests_, mid)) {
        handler(refused ? makeError(MQTTSessionErrorSubscriptionRefused, "Subscription refused") : nullptr, granted);
    }
}

void MQTTSession::handleUnsuback(const MQTTMessagePtr& message) {
    const std::uint16_t mid = message->mid();
    if (auto d = delegate()) {
        d->unsubAckReceived(*this, mid);
    }
    endSynchronWaits(SynchronKind::Unsubscribe, mid, true);
    if (auto handler = takeRequest(unsubscribeRequests_, mid)) {
        handler(nullptr);
    }
}

}  // namespace pellix
