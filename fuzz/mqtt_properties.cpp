// The MQTT 5 property reader on arbitrary bytes (a property block: its length,
// then identifier / value pairs).
//
// Checks properties, not just survival: every text read is well-formed
// UTF-8; there are no more user properties than the block has room for; and
// what a PUBLISH carries (payload format, expiry, topic alias, response
// topic, correlation data, user properties in their order with repeated
// names, content type), written back by the PUBLISH builder and read again,
// comes back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "MQTTClient/MQTTLog.h"
#include "MQTTClient/MQTTMessage.h"
#include "MQTTClient/MQTTProperties.h"

namespace {

using pellix::MQTTProperties;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool isText(const std::string& text) {
    return MQTTProperties::isValidUTF8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool isText(const std::optional<std::string>& text) { return !text || isText(*text); }

std::optional<std::uint32_t> wire(const std::optional<std::int32_t>& number) {
    if (!number) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (pellix::MQTTLog::setLogLevel(0), true);
    (void)quiet;
    const std::span<const std::uint8_t> block(data, size);
    const MQTTProperties p(block);

    for (const auto* text : {&p.contentType(), &p.responseTopic(), &p.assignedClientIdentifier(), &p.authMethod(),
                             &p.responseInformation(), &p.serverReference(), &p.reasonString()}) {
        check(isText(*text));
    }
    if (p.userProperty()) {
        // Each pair takes at least five bytes: identifier and two lengths.
        check(p.userProperty()->size() <= size / 5);
        for (const auto& [name, value] : *p.userProperty()) {
            check(isText(name));
            check(value.isString() && isText(value.asString()));
        }
    }

    // A property block that arrives past the topic "t" of a QoS 0 PUBLISH.
    const auto publish = pellix::MQTTMessage::publishMessageWithData(
        {}, "t", 0, 0, false, false, 5, wire(p.payloadFormatIndicator()), wire(p.publicationExpiryInterval()),
        wire(p.topicAlias()), p.responseTopic(), p.correlationData(), p.userProperty(), p.contentType());
    check(publish && publish->data());
    const auto& written = *publish->data();
    check(written.size() >= 3);
    const MQTTProperties again(std::span<const std::uint8_t>(written).subspan(3));
    check(again.payloadFormatIndicator() == p.payloadFormatIndicator());
    check(again.publicationExpiryInterval() == p.publicationExpiryInterval());
    check(again.topicAlias() == p.topicAlias());
    check(again.responseTopic() == p.responseTopic());
    check(again.correlationData() == p.correlationData());
    check(again.contentType() == p.contentType());
    // An empty list is written as nothing, so it reads back as none.
    const bool hadPairs = p.userProperty() && !p.userProperty()->empty();
    check(again.userProperty().has_value() == hadPairs);
    if (hadPairs) {
        check(again.userProperty()->size() == p.userProperty()->size());
        auto a = again.userProperty()->begin();
        for (const auto& [name, value] : *p.userProperty()) {
            check(a->first == name && a->second.asString() == value.asString());
            ++a;
        }
    }
    return 0;
}
