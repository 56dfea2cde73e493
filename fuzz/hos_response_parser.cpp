// Fuzz target: one storage reply (status, header lines, body in chunks) fed
// to the response parser of each operation type, and to the error mapping of
// a failed reply. Checks properties, not just survival: a known type gives
// either a result or the wrong-shape error (or, for the service's <Error>
// document where an XML result was due, the service's error), never both,
// and no result from XML the parser refuses nor from a document of another
// root than the result's; a completion's result names the object's ETag, or
// is a callback's answer where one was asked for; the in-memory body is the
// chunks joined, a
// GetObject's CRC-64 is the whole body's, and a failed reply's error carries
// minus its status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/HOSHttpResponseParser.h"
#include "HOSSDK/HOSNetworking.h"
#include "HOSSDK/HOSOperation.h"
#include "HOSSDK/HOSURLRequestRetryHandler.h"
#include "HOSSDK/HOSXMLDictionary.h"
#include "HOSSDK/aos_crc64.h"
#include "platform/XMLParser.h"
#include "FuzzSupport.h"

using namespace pellix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::silencePlatformLog();
    if (size < 4) return 0;
    // Bytes 0-1: status; byte 2: operation pick and CRC switch; byte 3: chunk
    // size and whether a callback was asked for. Then header lines "name: value\n" up to an empty line; the rest is
    // the body.
    const int status = (data[0] << 8 | data[1]) % 1000;
    // 0-20 are the operation types; 21 and -1 stand for unknown ones.
    const int pick = (data[2] & 0x7f) % 23;
    const std::int64_t type = pick == 22 ? -1 : pick;
    const bool verify = data[2] & 0x80;
    const std::size_t chunk = (data[3] & 0x7f) + 1;
    const bool callback = data[3] & 0x80;
    const std::string rest(reinterpret_cast<const char*>(data + 4), size - 4);
    platform::HTTPURLResponse::HeaderFields headers;
    std::size_t at = 0;
    while (at < rest.size()) {
        const auto end = rest.find('\n', at);
        const std::string line = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? rest.size() : end + 1;
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    const platform::Bytes body(rest.begin() + static_cast<std::ptrdiff_t>(at), rest.end());
    auto response = std::make_shared<platform::HTTPURLResponse>(*platform::URL::parse("http://h/"), status, "HTTP/1.1",
                                                                headers);

    if (HOSNetworking::isSuccessfulStatus(status)) {
        HOSHttpResponseParser parser(type);
        parser.setCrc64Verifiable(verify);
        parser.setCallbackAsked(callback);
        parser.consumeHttpResponse(response);
        for (std::size_t i = 0; i < body.size(); i += chunk) {
            const auto n = std::min(chunk, body.size() - i);
            if (parser.consumeHttpResponseBody(platform::Bytes(body.begin() + i, body.begin() + i + n))->error())
                std::abort();
        }
        auto result = parser.constructResultObject();
        const bool unknown = type == 21 || type == -1;
        if (unknown && (result || parser.resultError())) std::abort();
        if (!unknown && !result == !parser.resultError()) std::abort();
        // The only error of another kind is the service's <Error> document
        // where an XML result was due, which fails as the failed reply would:
        // minus its status, in the service's domain.
        const auto& resultError = parser.resultError();
        const bool serviceError = resultError && resultError->domain() == HOSServerErrorDomain;
        const char* resultRoot = nullptr;
        switch (type) {
            case 0: resultRoot = "ListAllMyBucketsResult"; break;
            case 3: resultRoot = "ListBucketResult"; break;
            case 4:
            case 7: resultRoot = "AccessControlPolicy"; break;
            case 12: resultRoot = "DeleteResult"; break;
            case 13: resultRoot = "CopyObjectResult"; break;
            case 14: resultRoot = "InitiateMultipartUploadResult"; break;
            case 18: resultRoot = "ListPartsResult"; break;
            case 19: resultRoot = "ListMultipartUploadsResult"; break;
            default: break;
        }
        const bool xmlOperation = resultRoot || type == 16 || type == 20;
        if (serviceError && (!xmlOperation || resultError->code() != -status)) std::abort();
        if (resultError && !serviceError && resultError->code() != HOSClientErrorCodeInvalidResponse) std::abort();
        // An operation with an XML result never makes one of a body the XML
        // parser refuses. A callback's reply is XML only when it says so (and
        // one without a body has nothing to read). A completion's result is
        // the completion result naming the object's ETag, read as XML whatever
        // the parameters of its XML type; only where a callback was asked for
        // may a reply with a body stand for it as the callback's answer, and
        // never the service's <Error> in an XML type (or untyped).
        const auto contentType = response->valueForHTTPHeaderField("Content-Type");
        const auto complete = std::dynamic_pointer_cast<HOSCompleteMultipartUploadResult>(result);
        const bool answer = complete && complete->serverReturnJsonString();
        if (answer && (!callback || body.empty())) std::abort();
        const auto root = HOSXMLDictionary::hos_dictionaryWithXMLData(body);
        const auto rootName = root ? HOSXMLDictionary::hos_nodeName(*root) : std::nullopt;
        if (complete && !answer &&
            (!complete->eTag() || complete->eTag()->empty() || rootName != "CompleteMultipartUploadResult"))
            std::abort();
        const auto& mime = response->mimeType();
        if (complete && rootName == "Error" && (!mime || *mime == "application/xml" || *mime == "text/xml"))
            std::abort();
        const bool xmlResult = type == 0 || type == 3 || type == 4 || type == 7 || type == 12 || type == 13 ||
                               type == 14 || type == 18 || type == 19 || (complete && !answer) ||
                               (type == 20 && !body.empty() && contentType == "application/xml");
        if (xmlResult && result && !platform::XMLParser(body).parse()) std::abort();
        if (result && resultRoot && rootName != resultRoot) std::abort();
        if (result && xmlResult && rootName == "Error") std::abort();
        if (result) {
            if (result->httpResponseCode() != status) std::abort();
            (void)result->description();
        }
        if (auto get = std::dynamic_pointer_cast<HOSGetObjectResult>(result)) {
            if (!body.empty() && (!get->downloadedData() || *get->downloadedData() != body)) std::abort();
            const auto crc = aos_crc64(0, body.data(), body.size());
            if (verify != get->localCRC64ecma().has_value()) std::abort();
            if (verify && *get->localCRC64ecma() != std::to_string(crc)) std::abort();
        }
    } else {
        auto error = HOSNetworking::errorForFailedReply(status, body);
        if (!error) std::abort();
        if (status == 0 ? error->code() != HOSClientErrorCodeResponseCodeZero : error->code() != -status) std::abort();
        (void)error->description();
        HOSNetworkingRequestDelegate request;
        (void)HOSURLRequestRetryHandler().shouldRetry(0, request, response, error);
    }
    return 0;
}
