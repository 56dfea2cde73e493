// Fuzzes the reading of platform answers (Base64 of AES-256-CBC cipher text).
// First byte even: the rest is the body as it came; the serializer's own
// decoding pass must give what the SDK's general AES helper gives. First
// byte odd: the rest is a plain text, padded with NULs and encrypted as the
// platform does; the answer must then parse exactly when that text is UTF-8
// as sent and parses once its padding bytes are gone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CommonMethod/PellixCommonTypes.h"
#include "PellixDataManager/PellixNetServer/DataService/PXJSONResponseSerializer.h"
#include "platform/Crypto.h"
#include "platform/HTTPURLResponse.h"
#include "platform/JSON.h"

using namespace pellix;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const PXJSONResponseSerializer& serializer() {
    static const PXJSONResponseSerializer s("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
    return s;
}

TVResponseObject read(const std::string& body) {
    static const auto response = std::make_shared<const platform::HTTPURLResponse>(
        *platform::URL::parse("https://h.test/api"), 200, "HTTP/1.1",
        platform::HTTPURLResponse::HeaderFields{{"Content-Type", "application/json"}});
    platform::ErrorPtr error;
    return serializer().responseObject(response, platform::Bytes(body.begin(), body.end()), &error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string& key = serializer().key();
    if ((data[0] & 1) == 0) {
        check(serializer().decrypt(rest) ==
              PellixCommonTypes::AES128DecryptWithString(rest, key, PXJSONResponseSerializer::kResponseIV));
        (void)read(rest);
        return 0;
    }
    std::string sent = rest;
    do {
        sent.push_back('\0');
    } while (sent.size() % 16 != 0);
    const auto cipher = platform::crypto::aesEncrypt(platform::crypto::CipherMode::CBC, platform::crypto::Padding::None,
                                                     key, PXJSONResponseSerializer::kResponseIV,
                                                     platform::Bytes(sent.begin(), sent.end()));
    check(cipher.has_value());
    std::string text = sent;
    std::erase_if(text, [](char c) { return c == '\0' || c == '\b'; });
    const bool parses = platform::isValidUTF8(sent) && !text.empty() &&
                        platform::JSON::parse(text, PXJSONResponseSerializer::kReadingOptions, nullptr).has_value();
    check((read(platform::crypto::base64Encode(*cipher)).value() != nullptr) == parses);
    return 0;
}
