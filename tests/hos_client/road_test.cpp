// The request road without a peer: what is signed, the URL and headers that
// are built, validation, the retry decision, the response parser, records
// and settings.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/HOSHttpResponseParser.h"
#include "HOSSDK/HOSOperation.h"
#include "HOSSDK/HOSRequestInterceptor.h"
#include "HOSSDK/HOSUtil.h"
#include "HOSSDK/NSMutableData+HOS_CRC.h"
#include "StandIn.h"
#include "platform/URLError.h"

namespace pellix::test {
namespace {

// Exercises the client's request path with no network peer, mostly as tables of cases run under
// SCOPED_TRACE so that a failure names its row. message builds the request record that the signer,
// the request builder and the validator all read, always with one fixed Date value, so signed text
// and the built Date header compare as literal strings. The response-parser tests feed bodies in
// pieces and reset part-way as a retry would, then check the collected bytes and their CRC-64. The
// memory tests read the process's mapping listing to find the in-memory body buffer and check that
// huge pages back it. The host resolver is a static setting, so the URL test installs it and
// clears it at the end.
std::shared_ptr<HOSAllRequestNeededMessage> message(HOSOptString endpoint, HOSOptString method, HOSOptString bucket,
                                                    HOSOptString key, platform::Dictionary headers = {},
                                                    platform::Dictionary query = {}) {
    return std::make_shared<HOSAllRequestNeededMessage>(endpoint, method, bucket, key, std::nullopt, std::nullopt,
                                                        std::nullopt, "Thu, 10 Dec 2026 10:00:00 GMT",
                                                        std::move(headers), std::move(query));
}

// Checks the canonical text the signer hashes: the method, two empty fields, the date, the sorted
// x-hos- headers one per line, and the resource last.
TEST(SignerTest, StringToSign) {
    struct Case {
        const char* name;
        std::shared_ptr<HOSAllRequestNeededMessage> message;
        std::string expected;
    };
    const std::string date = "Thu, 10 Dec 2026 10:00:00 GMT";
    // Only lower-case x-hos- headers are signed, so X-HOS-Meta-c and Content-Length drop out. Only
    // sub-resources survive in the query, so max-parts is dropped. An empty value such as acl's is
    // written as a bare name, and with neither bucket nor key the resource is just "/".
    const Case cases[] = {
        {"plain get", message("https://e", "GET", "b", "photo.jpg"), "GET\n\n\n" + date + "\n/b/photo.jpg"},
        {"x-hos headers sorted, others and upper case left out",
         message("https://e", "PUT", "b", "k",
                 platform::Dictionary{{"x-hos-meta-b", "2"}, {"Content-Length", "9"}, {"x-hos-meta-a", "1"},
                                      {"X-HOS-Meta-c", "3"}}),
         "PUT\n\n\n" + date + "\nx-hos-meta-a:1\nx-hos-meta-b:2\n/b/k"},
        {"only sub-resources, sorted",
         message("https://e", "GET", "b", "k", {},
                 platform::Dictionary{{"uploadId", "u1"}, {"partNumber", "3"}, {"max-parts", "10"}}),
         "GET\n\n\n" + date + "\n/b/k?partNumber=3&uploadId=u1"},
        {"bare sub-resource", message("https://e", "GET", "b", "k", {}, platform::Dictionary{{"acl", ""}}),
         "GET\n\n\n" + date + "\n/b/k?acl"},
        {"no bucket, no key", message("https://e", "GET", std::nullopt, std::nullopt), "GET\n\n\n" + date + "\n/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // stringToSign is static and reads only the message, so no credentials are needed to check
        // the canonical form.
        EXPECT_EQ(HOSSignerInterceptor::stringToSign(*c.message), c.expected);
    }
}

// Signing adds headers to the message itself, so the signed text is read back only after
// interceptRequestMessage has run.
TEST(SignerTest, ShaAndTokenAreSignedAndEmptyKeysFail) {
    auto m = message("https://e", "PUT", "b", "k");
    // Setting the content SHA-1 must put an x-hos-hash-sha1 line into the signed text, as the find
    // below checks.
    m->setContentSHA1("da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // The access key carries spaces on both sides; the Authorization value below expects plain
    // "id", so the key is trimmed before use.
    HOSSignerInterceptor sts(std::make_shared<HOSStsTokenCredentialProvider>(" id ", "secret", "tok"));
    ASSERT_FALSE(sts.interceptRequestMessage(*m)->error());
    // Taken after interception, so it includes the token and hash headers the interceptor added.
    const auto signedText = HOSSignerInterceptor::stringToSign(*m);
    EXPECT_NE(signedText.find("x-hos-hash-sha1:da39a3ee5e6b4b0d3255bfef95601890afd80709\n"), std::string::npos);
    EXPECT_NE(signedText.find("x-hos-security-token:tok\n"), std::string::npos);
    // Authorization is "HOS " plus the trimmed key, a colon and calBase64Sha1WithData over the
    // same signed text with the secret, so any change to the canonical text changes the header.
    EXPECT_EQ(m->headerParams().find("Authorization")->asString(),
              "HOS id:" + HOSUtil::calBase64Sha1WithData(signedText, "secret"));

    // A secret of only spaces counts as missing: signing fails with SignFailed instead of
    // producing a header.
    HOSSignerInterceptor empty(std::make_shared<HOSPlainTextAKSKPairCredentialProvider>("id", "  "));
    auto failed = empty.interceptRequestMessage(*message("https://e", "GET", "b", "k"));
    ASSERT_TRUE(failed->error());
    EXPECT_EQ(failed->error()->code(), HOSClientErrorCodeSignFailed);
    EXPECT_EQ(failed->error()->userInfo().find(HOSErrorMessageKey)->asString(), "accessKey or secretKey can't be null");
}

// Checks the URL, the Host header and the connect-to address across endpoint forms, HTTP-DNS,
// proxy use and the CNAME exclude flag.
TEST(RequestBuildingTest, UrlAndHostHeader) {
    // The resolver answers only for the virtual-host name of one endpoint and returns every other
    // host unchanged. Only the HTTP-DNS case without a proxy expects an address from it.
    HOSNetworkingRequestDelegate::setHostResolver([](const std::string& host) {
        return host == "bkt.test.hos.halvane.com" ? std::string("127.0.0.9") : host;
    });
    struct Case {
        const char* name;
        const char* endpoint;
        bool httpdns;
        bool proxy;
        bool cname;
        platform::Dictionary query;
        const char* url;
        const char* host;
        // Unset for every row except the one where HTTP-DNS is on, no proxy is used and the
        // resolver knows the name.
        std::optional<std::string> connectTo = std::nullopt;
    };
    // The key "a/k *" becomes "a/k%20%2A": the slash is kept, the space is written as %20 and the
    // star as %2A. The bucket is prefixed to a service host, but not to an IP or IPv6 literal, and
    // not to a custom domain. On a custom domain in the exclude list, only Host gets the bucket
    // prefix. An explicit :443 on https stays in the URL but is left out of Host.
    const Case cases[] = {
        {"virtual host", "https://x.hos.halvane.com", false, false, false, {}, "https://bkt.x.hos.halvane.com/a/k%20%2A",
         "bkt.x.hos.halvane.com"},
        {"port kept", "http://test.hos.halvane.com:8080", false, false, false, {},
         "http://bkt.test.hos.halvane.com:8080/a/k%20%2A", "bkt.test.hos.halvane.com:8080"},
        {"HTTP-DNS address, port kept, name in Host", "http://test.hos.halvane.com:8080", true, false, false, {},
         "http://bkt.test.hos.halvane.com:8080/a/k%20%2A", "bkt.test.hos.halvane.com:8080", "127.0.0.9"},
        {"proxy keeps the name", "http://test.hos.halvane.com:8080", true, true, false, {},
         "http://bkt.test.hos.halvane.com:8080/a/k%20%2A", "bkt.test.hos.halvane.com:8080"},
        {"the scheme's own port is left out", "https://x.hos.halvane.com:443", false, false, false, {},
         "https://bkt.x.hos.halvane.com:443/a/k%20%2A", "bkt.x.hos.halvane.com"},
        {"address with a port", "http://10.1.2.3:8080", true, false, false, {}, "http://10.1.2.3:8080/a/k%20%2A",
         "10.1.2.3:8080"},
        {"IPv6 address with a port", "http://[fd00::1]:8080", false, false, false, {},
         "http://[fd00::1]:8080/a/k%20%2A", "[fd00::1]:8080"},
        {"custom domain excluded from CNAME, with a port", "https://cdn.example.com:8443", false, false, true, {},
         "https://cdn.example.com:8443/a/k%20%2A", "bkt.cdn.example.com:8443"},
        {"custom domain unchanged", "https://cdn.example.com", true, false, false, {},
         "https://cdn.example.com/a/k%20%2A", "cdn.example.com"},
        {"custom domain excluded from CNAME", "https://cdn.example.com", false, false, true, {},
         "https://cdn.example.com/a/k%20%2A", "bkt.cdn.example.com"},
        {"query, bare key", "https://x.hos.halvane.com", false, false, false,
         platform::Dictionary{{"append", ""}, {"position", "10"}}, "https://bkt.x.hos.halvane.com/a/k%20%2A?append&position=10",
         "bkt.x.hos.halvane.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HOSNetworkingRequestDelegate d;
        d.setOperType(HOSOperationTypeGetObject);
        d.setIsHttpdnsEnable(c.httpdns);
        d.setIsAccessViaProxy(c.proxy);
        auto m = message(c.endpoint, "GET", "bkt", "a/k *", {}, c.query);
        // Set on the message, not on the delegate; the custom-domain rows show that Host follows
        // it while the URL does not.
        m->setIsHostInCnameExcludeList(c.cname);
        d.setAllNeededMessage(m);
        auto built = d.buildInternalHttpRequest();
        ASSERT_FALSE(built->error()) << built->error()->description();
        EXPECT_EQ(d.internalRequest()->url().absoluteString(), c.url);
        EXPECT_EQ(d.internalRequest()->valueForHTTPHeaderField("Host"), c.host);
        // With a proxy the resolved address is not used, so the proxy still receives the name.
        EXPECT_EQ(d.internalRequest()->connectToAddress(), c.connectTo);
        EXPECT_EQ(d.internalRequest()->valueForHTTPHeaderField("Date"), "Thu, 10 Dec 2026 10:00:00 GMT");
    }
    // Cleared so that the static resolver does not reach requests in later tests.
    HOSNetworkingRequestDelegate::setHostResolver(nullptr);
}

// Each row names the message validateRequestParams must give, or null when the request is valid;
// the operation types are given by number.
TEST(RequestBuildingTest, ValidationMessages) {
    TempDir dir;
    struct Case {
        std::int64_t type;
        HOSOptString endpoint, bucket, key;
        bool body;
        std::optional<std::string> file;
        const char* message;  // null: valid
    };
    // A leading slash and a ".." segment both make the key invalid. An upload type with neither
    // data nor file fails, and with data set it passes. A file URL to a path that was never
    // written fails with its own message.
    const Case cases[] = {
        {0, "https://e", std::nullopt, std::nullopt, false, std::nullopt, nullptr},
        {6, "https://e", "bucket", std::nullopt, false, std::nullopt, "Object key should not be nil"},
        {6, std::nullopt, "b!", "k", false, std::nullopt, "Bucket name invalid"},
        {6, "https://e", "bucket", "/k", false, std::nullopt, "Object key invalid"},
        {6, "https://e", "bucket", "a/../victim", false, std::nullopt, "Object key invalid"},
        {8, "https://e", "bucket", "k", false, std::nullopt,
         "This operation need data or file to upload but none is set"},
        {10, "https://e", "bucket", "k", false, dir.file("missing"), "File doesn't exist"},
        {8, "https://e", "bucket", "k", true, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        // The expected message doubles as the trace label, and "valid" labels the rows that expect
        // no error.
        SCOPED_TRACE(c.message ? c.message : "valid");
        HOSNetworkingRequestDelegate d;
        d.setOperType(c.type);
        d.setAllNeededMessage(message(c.endpoint, "GET", c.bucket, c.key));
        if (c.body) d.setUploadingData(bytesOf("x"));
        if (c.file) d.setUploadingFileURL(platform::URL::fileURL(*c.file));
        auto task = d.validateRequestParams();
        if (!c.message) {
            EXPECT_FALSE(task->error());
            continue;
        }
        ASSERT_TRUE(task->error());
        EXPECT_EQ(task->error()->code(), HOSClientErrorCodeInvalidArgument);
        EXPECT_EQ(task->error()->userInfo().find(HOSErrorMessageKey)->asString(), c.message);
    }
}

// The same 403 response goes with every row, so the retry decision here comes from the error, and
// from whether a receive-data callback is set.
TEST(RetryHandlerTest, DecisionAndDelay) {
    auto forbidden = std::make_shared<platform::HTTPURLResponse>(*platform::URL::parse("http://h/"), 403, "HTTP/1.1",
                                                                 platform::HTTPURLResponse::HeaderFields{});
    // Of the 403 replies, only this code asks for a clock fix; the AccessDenied row gets no retry.
    auto skew = HOSServerError(403, platform::Dictionary{{"Code", "RequestTimeTooSkewed"}});
    // A proxy's refusal of the tunnel, as the transport reports it.
    auto proxyRefused = [](std::int64_t status) {
        using platform::URLError;
        // 407 is reported as an authentication failure and the other statuses as a failed connect,
        // and each carries the proxy's status under kProxyStatusKeyCode's key so the handler can
        // read it.
        return HOSNetworkError(*platform::Error::make(
            URLError::kDomain, status == 407 ? URLError::UserAuthenticationRequired : URLError::CannotConnectToHost,
            platform::Dictionary{{URLError::kProxyStatusCodeKey, status}}));
    };
    struct Case {
        const char* name;
        std::uint32_t count, max;
        platform::ErrorPtr error;
        bool streamed;
        HOSRetryType expected;
    };
    // Retries stop once count reaches max, or when max is 0, and for cancellation, write failure,
    // an invalid response and both out-of-memory forms. A lost connection is retried. A proxy's
    // 407, 403 and 405 are final, while 429, 502 and 503 are retried; the 503 row sits at count 2
    // of 3 to show one attempt is still left.
    const Case cases[] = {
        {"transport", 0, 3, HOSClientError(HOSClientErrorCodeNetworkError), false, HOSRetryTypeRetry},
        {"status 0", 2, 3, HOSClientError(HOSClientErrorCodeResponseCodeZero), false, HOSRetryTypeRetry},
        {"count used up", 3, 3, HOSClientError(HOSClientErrorCodeNetworkError), false, HOSRetryTypeNoRetry},
        {"no retries", 0, 0, HOSClientError(HOSClientErrorCodeNetworkError), false, HOSRetryTypeNoRetry},
        {"cancelled", 0, 3, HOSClientError(HOSClientErrorCodeTaskCancelled), false, HOSRetryTypeNoRetry},
        {"disk full", 0, 3, HOSClientError(HOSClientErrorCodeFileCannotWrite), false, HOSRetryTypeNoRetry},
        {"oversized reply", 0, 3, HOSClientError(HOSClientErrorCodeInvalidResponse), false, HOSRetryTypeNoRetry},
        {"out of memory", 0, 3, HOSOutOfMemoryError("no room"), false, HOSRetryTypeNoRetry},
        {"session out of memory", 0, 3,
         HOSNetworkError(*platform::URLError::make(platform::URLError::DataLengthExceedsMaximum,
                                                   *platform::URL::parse("http://h/"))),
         false, HOSRetryTypeNoRetry},
        {"connection lost", 0, 3,
         HOSNetworkError(*platform::URLError::make(platform::URLError::NetworkConnectionLost,
                                                   *platform::URL::parse("http://h/"))),
         false, HOSRetryTypeRetry},
        {"streamed download", 0, 3, HOSClientError(HOSClientErrorCodeNetworkError), true, HOSRetryTypeNoRetry},
        {"500", 0, 3, HOSServerError(500, {}), false, HOSRetryTypeNoRetry},
        {"403 other", 0, 3, HOSServerError(403, platform::Dictionary{{"Code", "AccessDenied"}}), false,
         HOSRetryTypeNoRetry},
        {"403 skew", 0, 3, skew, false, HOSRetryTypeFixClockSkew},
        {"proxy refuses, 407", 0, 3, proxyRefused(407), false, HOSRetryTypeNoRetry},
        {"proxy refuses, 403", 0, 3, proxyRefused(403), false, HOSRetryTypeNoRetry},
        {"proxy refuses, 405", 0, 3, proxyRefused(405), false, HOSRetryTypeNoRetry},
        {"proxy says not now, 429", 0, 3, proxyRefused(429), false, HOSRetryTypeRetry},
        {"proxy cannot reach the service, 502", 0, 3, proxyRefused(502), false, HOSRetryTypeRetry},
        {"proxy overloaded, 503", 2, 3, proxyRefused(503), false, HOSRetryTypeRetry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HOSNetworkingRequestDelegate d;
        // Any receive-data callback marks the download as streamed, and the streamed row expects
        // no retry even for a network error.
        if (c.streamed) d.setOnRecieveData([](const platform::Bytes&) {});
        HOSURLRequestRetryHandler handler;
        handler.setMaxRetryCount(c.max);
        EXPECT_EQ(handler.shouldRetry(c.count, d, forbidden, c.error), c.expected);
    }
    HOSURLRequestRetryHandler handler;
    // The first two expectations fit 0.2 seconds doubled per earlier attempt: after 3 attempts,
    // 0.2 × 2³ = 1.6.
    EXPECT_DOUBLE_EQ(handler.timeIntervalForRetry(0, HOSRetryTypeRetry), 0.2);
    EXPECT_DOUBLE_EQ(handler.timeIntervalForRetry(3, HOSRetryTypeRetry), 1.6);
    // A clock-skew retry waits no time at all, whatever the count.
    EXPECT_DOUBLE_EQ(handler.timeIntervalForRetry(3, HOSRetryTypeFixClockSkew), 0.0);
}

// The body is fed as pieces of 1, 65535 and 34464 bytes, from the cuts at 0, 1, 65536 and 100000,
// and the result must equal it whole, with or without CRC checking.
TEST(ResponseParserTest, DownloadCrcRunsOverChunksAndRestartsOnReset) {
    const auto body = patternBytes(100000, 2);
    const std::size_t cuts[] = {0, 1, 65536, 100000};
    for (bool verify : {true, false}) {
        HOSHttpResponseParser parser(HOSOperationTypeGetObject);
        parser.setCrc64Verifiable(verify);
        parser.consumeHttpResponse(reply({{"etag", "\"E\""}}));
        // A first attempt that broke off part-way must not leak into the next.
        parser.consumeHttpResponseBody(platform::Bytes(body.begin(), body.begin() + 500));
        // reset drops the 500 bytes already taken and sets the running CRC back to 0, so the
        // second attempt starts clean.
        parser.reset();
        EXPECT_EQ(parser.crc64ecma(), 0u);
        // The reply after the reset brings the headers the result is read from; the request id is
        // sent in a different case from the one asked for.
        parser.consumeHttpResponse(reply({{"etag", "\"E\""}, {"X-HOS-Request-Id", "r1"}, {"X-Hos-Meta-Door", "3"}}));
        for (int i = 0; i < 3; ++i)
            parser.consumeHttpResponseBody(platform::Bytes(body.begin() + cuts[i], body.begin() + cuts[i + 1]));
        auto result = std::dynamic_pointer_cast<HOSGetObjectResult>(parser.constructResultObject());
        ASSERT_TRUE(result);
        EXPECT_EQ(*result->downloadedData(), body);
        EXPECT_EQ(result->requestId(), "r1");  // header names without regard to case
        // Object meta keeps each header name in the case it was sent.
        EXPECT_EQ(result->objectMeta().find("X-Hos-Meta-Door")->asString(), "3");
        EXPECT_EQ(result->objectMeta().find("etag")->asString(), "\"E\"");
        // With checking off there is no local CRC at all, not a zero.
        if (verify)
            EXPECT_EQ(result->localCRC64ecma(), std::to_string(hos_crc64(body)));
        else
            EXPECT_FALSE(result->localCRC64ecma());
    }
    // A parser that sees headers and no body call still gives a CRC string when checking is on.
    HOSHttpResponseParser empty(HOSOperationTypeGetObject);
    empty.setCrc64Verifiable(true);
    empty.consumeHttpResponse(reply({}));
    // An empty body has a CRC-64 too (0), to be compared with the service's.
    EXPECT_EQ(empty.constructResultObject()->localCRC64ecma(), "0");
}

// Large bodies announced by Content-Length are collected into memory taken up
// front and faulted in ahead of the bytes. Whatever the reply really carries,
// the result holds exactly the bytes received and their CRC-64: a body
// longer than announced moves to a larger block, and a retry that broke off
// part-way leaves nothing behind.
TEST(ResponseParserTest, LargeBodiesInMemoryHoldExactlyTheBytesReceived) {
    // Each row has the Content-Length announced, the bytes actually sent, and how far a first
    // attempt got before it broke off (0 for none).
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const struct {
        const char* name;
        std::size_t announced, sent, brokenOffAfter;
    } cases[] = {
        {"as announced", 40 * kMiB, 40 * kMiB, 0},
        {"longer than announced", 20 * kMiB, 24 * kMiB + 7, 0},
        {"shorter than announced", 40 * kMiB, 3 * kMiB + 1, 0},
        {"a retry after a break", 40 * kMiB, 40 * kMiB, 5 * kMiB},
    };
    // 47 MiB of pattern, enough for the largest row, which sends 40 MiB.
    const auto body = patternBytes(40 * kMiB + 7 * kMiB, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::Bytes expected(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(c.sent));
        const auto head = reply({{"Content-Length", std::to_string(c.announced)}});
        HOSHttpResponseParser parser(HOSOperationTypeGetObject);
        parser.setCrc64Verifiable(true);
        // The piece sizes run 1, 8, 57, 400, 2801, 19608, 137257, 60797 and so on (size × 7 mod
        // 300001, plus 1), so pieces of very different sizes cross every boundary.
        const auto feed = [&](std::size_t upTo) {
            // Pieces of uneven size, as the network hands them over.
            for (std::size_t at = 0, piece = 1; at < upTo; piece = piece * 7 % 300001 + 1) {
                const std::size_t n = std::min(piece, upTo - at);
                ASSERT_FALSE(parser.consumeHttpResponseBody(
                                        platform::Bytes(expected.begin() + static_cast<std::ptrdiff_t>(at),
                                                        expected.begin() + static_cast<std::ptrdiff_t>(at + n)))
                                 ->error());
                at += n;
            }
        };
        parser.consumeHttpResponse(head);
        // The broken-off attempt feeds 5 MiB, then reset and the same headers again, just as a
        // retry would.
        if (c.brokenOffAfter) {
            feed(c.brokenOffAfter);
            parser.reset();
            parser.consumeHttpResponse(head);
        }
        feed(c.sent);
        auto result = std::dynamic_pointer_cast<HOSGetObjectResult>(parser.constructResultObject());
        ASSERT_TRUE(result && result->downloadedData());
        // EXPECT_TRUE on the comparison, so that a mismatch does not print both multi-MiB buffers.
        EXPECT_TRUE(*result->downloadedData() == expected);
        EXPECT_EQ(result->localCRC64ecma(), std::to_string(hos_crc64(expected)));
    }
}

// Bytes of [from, to) the kernel holds in huge pages, from /proc/self/smaps:
// the mappings that overlap the range, which advice may have split in several.
std::size_t hugeBytesIn(const void* from, const void* to) {
    // Mapping headers look like "start-end perms ..." in hex; a line counts as one when it starts
    // with a hex digit and has a dash before its first space.
    const auto lo = reinterpret_cast<std::uintptr_t>(from), hi = reinterpret_cast<std::uintptr_t>(to);
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool inside = false;
    std::size_t kib = 0;
    while (std::getline(in, line)) {
        const auto dash = line.find('-');
        if (dash != std::string::npos && dash > 0 && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find(' ') > dash) {
            const std::uintptr_t start = std::stoull(line.substr(0, dash), nullptr, 16);
            const std::uintptr_t end = std::stoull(line.substr(dash + 1), nullptr, 16);
            // A mapping counts if it overlaps [lo, hi) at all, so AnonHugePages from the part
            // outside the range counts too.
            inside = start < hi && end > lo;
        } else if (inside && line.rfind("AnonHugePages:", 0) == 0) {
            // Skips the 14 characters of "AnonHugePages:"; stoull passes over the spaces and stops
            // at " kB".
            kib += std::stoull(line.substr(14));
        }
    }
    // smaps reports KiB, so the shift by 10 gives bytes.
    return kib << 10;
}

// Whether this kernel hands out a huge page for memory advised so and then
// populated, as the body's helper does; where it does not, there is nothing
// to look for.
bool hugePagesOnAdvice() {
#if defined(MADV_HUGEPAGE) && defined(MADV_POPULATE_WRITE)
    // Twice the 2 MiB huge-page size is mapped, so a 2 MiB-aligned 2 MiB span surely lies inside.
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    void* map = ::mmap(nullptr, 2 * kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return false;
    // Rounds up to the next 2 MiB boundary, e.g. a map at 0x...100000 gives 0x...200000, which
    // still leaves a full huge page before the end of the 4 MiB map.
    auto* page = reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(map) + kHuge - 1) & ~(kHuge - 1));
    // Both advice calls must succeed and the whole aligned span must then show as AnonHugePages;
    // the && chain stops at the first failure.
    const bool granted = ::madvise(page, kHuge, MADV_HUGEPAGE) == 0 &&
                         ::madvise(page, kHuge, MADV_POPULATE_WRITE) == 0 &&
                         hugeBytesIn(page, static_cast<char*>(page) + kHuge) == kHuge;
    ::munmap(map, 2 * kHuge);
    // The probe mapping is released before returning, whatever the outcome.
    return granted;
#else
    return false;
#endif
}

// Where a buffer of at least `length` bytes that begins with `head` was set
// aside since `before` was listed, or 0. It lies in memory mapped since then
// (told by address, not by the listing's lines: advice splits a mapping, and
// the kernel joins a new one to its neighbour, such as a new thread's
// stack), at the start of a page but for the allocator's header.
std::uintptr_t newBuffer(const std::vector<pellix::test::MemoryMapping>& before, std::size_t length,
                         std::span<const std::uint8_t> head) {
    // Buffers are looked for at page starts only, so the scan steps by the system page size.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::uintptr_t runStart = 0, runEnd = 0;
    for (const auto& now : pellix::test::memoryMappings()) {
        if (!now.readWrite) continue;
        auto start = now.start, end = now.end;
        // Each old mapping that overlaps is cut off the current one: one lying at or before its
        // start moves the start past it, and any other moves the end back to it.
        for (const auto& [oldStart, oldEnd, rw] : before) {
            if (oldEnd <= start || oldStart >= end) continue;
            if (oldStart <= start) start = std::max(start, oldEnd);
            else end = std::min(end, oldStart);
        }
        // Nothing of this mapping is new memory.
        if (start >= end) continue;
        // New pieces that touch extend the current run; a gap starts a new run, since the kernel
        // may have joined or split the new mapping.
        if (start != runEnd) runStart = start;
        runEnd = end;
        // A run shorter than the wanted length cannot hold the buffer yet.
        if (runEnd - runStart < length) continue;
        // Offsets 0 to 64 in steps of 16 after each page start allow for an allocator header in
        // front of the data, and at + length ≤ runEnd keeps the whole buffer inside the run.
        for (std::uintptr_t at = runStart; at + length <= runEnd; at += page)
            for (std::uintptr_t header = 0; header <= 64; header += 16)
                if (std::memcmp(reinterpret_cast<const void*>(at + header), head.data(), head.size()) == 0)
                    return at + header;
    }
    // 0 means not found yet, and the caller tries again on a later block.
    return 0;
}

// Waits (up to `limit`) until every page of [from, to) is resident, as the
// helper faults them in.
void waitResident(std::uintptr_t from, std::uintptr_t to, std::chrono::steady_clock::time_point limit) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // mincore needs a page-aligned start, so the start is rounded down; the vector has one byte
    // per page, rounded up.
    from &= ~(page - 1);
    std::vector<unsigned char> resident((to - from + page - 1) / page);
    while (std::chrono::steady_clock::now() < limit) {
        // When mincore fails there is nothing to wait on, and the function returns without
        // waiting.
        if (::mincore(reinterpret_cast<void*>(from), to - from, resident.data()) != 0) return;
        bool all = true;
        // Only the lowest bit of each byte tells whether that page is resident.
        for (const unsigned char r : resident) all = all && (r & 1);
        if (all) return;
        // Polls every 200 µs; when the limit passes it returns quietly, and the final huge-page
        // count decides the test.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// A large body's pages are faulted in ahead of the writer in huge pages, so
// the copy does not trap on each small page's first write. The writer moves
// on between two of the helper's steps; a step that then ended inside a huge
// page left the rest of that one to small pages, about a third of the body.
// Fed as the URL session's engine writes, in 16 KiB blocks; each block waits
// until the helper has faulted its pages in, so that a helper kept off its
// core on a crowded machine is not overtaken (the writer would then fault
// small pages itself, which is a matter of speed, not of this fault).
TEST(ResponseParserTest, LargeBodyInMemoryLiesInHugePages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator places and backs large blocks its own way, and its checks "
                    "would take the look through new memory for the buffer for an overflow";
#endif
    // Without the kernel granting a huge page on advice, the count below would always be near 0.
    if (!hugePagesOnAdvice()) GTEST_SKIP() << "the kernel gives no huge page on advice here";
    // 96 MiB fed in 16 KiB blocks gives 6144 calls to collectHttpResponseBody.
    constexpr std::size_t kMiB = std::size_t{1} << 20, kSize = 96 * kMiB, kBlock = 16 * 1024;
    const auto body = patternBytes(kSize, 9);
    HOSHttpResponseParser parser(HOSOperationTypeGetObject);
    parser.consumeHttpResponse(reply({{"Content-Length", std::to_string(kSize)}}));
    const auto before = pellix::test::memoryMappings();
    // The body grows toward the announced length; its last buffer is new
    // memory of at least the whole length (the allocator's header before it).
    std::uintptr_t buffer = 0;
    // One 60-second limit is shared by every wait, not given to each block.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t at = 0; at < kSize; at += kBlock) {
        // Searched only after the first block, since that call is what sets the buffer aside, and
        // searched again on each block until it is found.
        if (buffer == 0 && at > 0) buffer = newBuffer(before, kSize, std::span(body.data(), 4096));
        // Whole pages only: the helper leaves a last partial page to the copy.
        const std::uintptr_t top = (buffer + kSize) & ~std::uintptr_t{page - 1};
        // Waits for this block's pages plus one page beyond, kept below the rounded end, before
        // the block is written.
        if (buffer != 0 && buffer + at < top) waitResident(buffer + at, std::min(buffer + at + kBlock + page, top), limit);
        // Success is a false return here, where consumeHttpResponseBody returns a task to check.
        ASSERT_FALSE(parser.collectHttpResponseBody(body.data() + at, kBlock));
        // At a network's pace, so that the helper, kept ahead, steps on
        // as the writer moves.
        if ((at + kBlock) % (32 * 1024) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Without the buffer the waits never ran, and the huge-page check would say nothing about the
    // writer.
    ASSERT_NE(buffer, 0u) << "no buffer of the body's length was set aside";
    auto result = std::dynamic_pointer_cast<HOSGetObjectResult>(parser.constructResultObject());
    ASSERT_TRUE(result && result->downloadedData());
    const auto& data = *result->downloadedData();
    // The result's data must lie in the buffer that was found; a different address means the waits
    // covered the wrong memory.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data.data()), buffer) << "the writer waited on other memory";
    ASSERT_TRUE(data == body);
    // Every whole huge page the buffer spans (it need not start on one) but
    // one, for the range moved over from the smaller buffer before it.
    EXPECT_GE(hugeBytesIn(data.data(), data.data() + data.size()), kSize - 4 * kMiB);
}

// A download to a file goes to a side location first; only placeDownloadFile moves it to the
// asked-for path.
TEST(ResponseParserTest, FileSinkAndUnknownTypes) {
    TempDir dir;
    HOSHttpResponseParser parser(HOSOperationTypeGetObject);
    parser.setDownloadingFileURL(platform::URL::fileURL(dir.file("a/b/out.bin")));
    ASSERT_FALSE(parser.consumeHttpResponseBody(bytesOf("stale bytes"))->error());
    // The stale bytes are dropped, so the placed file holds only "fresh".
    parser.reset();
    ASSERT_FALSE(parser.consumeHttpResponseBody(bytesOf("fresh"))->error());
    auto result = std::dynamic_pointer_cast<HOSGetObjectResult>(parser.constructResultObject());
    EXPECT_FALSE(result->downloadedData());
    // Beside its destination until the download is known to have passed.
    EXPECT_FALSE(std::filesystem::exists(dir.file("a/b/out.bin")));
    // The parent directories a/b did not exist before; placing the file creates them.
    ASSERT_FALSE(parser.placeDownloadFile());
    EXPECT_EQ(readFile(dir.file("a/b/out.bin")), "fresh");

    // "plain" is a regular file, so "plain/out.bin" cannot be created under it, and the first body
    // write fails.
    writeFile(dir.file("plain"), "x");
    HOSHttpResponseParser blocked(HOSOperationTypeGetObject);
    blocked.setDownloadingFileURL(platform::URL::fileURL(dir.file("plain/out.bin")));
    auto failed = blocked.consumeHttpResponseBody(bytesOf("x"));
    ASSERT_TRUE(failed->error());
    EXPECT_EQ(failed->error()->code(), HOSClientErrorCodeFileCannotWrite);

    // Types 21 and -1 give no result object.
    for (std::int64_t type : {21, -1}) EXPECT_FALSE(HOSHttpResponseParser(type).constructResultObject());
}

TEST(RecordsTest, RangeConfigurationAndClient) {
    struct RangeCase {
        std::int64_t s, e;
        const char* text;
    };
    // -1 marks a missing bound: start only gives "bytes=100-" and end only gives "bytes=-500".
    for (const auto& c : {RangeCase{0, 99, "bytes=0-99"}, RangeCase{100, -1, "bytes=100-"},
                          RangeCase{-1, 500, "bytes=-500"}, RangeCase{-1, -1, "bytes=-1--1"}})
        EXPECT_EQ(HOSRange(c.s, c.e).toHeaderString(), c.text);

    HOSClientConfiguration configuration;
    EXPECT_EQ(configuration.maxRetryCount(), 3u);
    EXPECT_EQ(configuration.maxConcurrentRequestCount(), 5u);
    EXPECT_TRUE(configuration.isHttpdnsEnable());
    EXPECT_EQ(configuration.backgroundSesseionIdentifier(), "com.halvane.hos.backgroundsession");
    EXPECT_EQ(configuration.timeoutIntervalForRequest(), 15.0);
    // 604800 seconds is seven days.
    EXPECT_EQ(configuration.timeoutIntervalForResource(), 604800.0);
    EXPECT_FALSE(configuration.crc64Verifiable());
    // Entries are lower-cased and lose their scheme, but a path stays, as "a.example/path" shows.
    configuration.setCnameExcludeList({"HTTPS://CDN.Example.com", "img.example.org", "http://a.example/path"});
    EXPECT_EQ(configuration.cnameExcludeList(),
              (std::vector<std::string>{"cdn.example.com", "img.example.org", "a.example/path"}));

    auto shared = std::make_shared<HOSClientConfiguration>();
    shared->setCrc64Verifiable(true);
    HOSClient client("  x.hos.halvane.com ", nullptr, shared);
    EXPECT_EQ(client.endpoint(), "https://x.hos.halvane.com");
    HOSNetworkingRequestDelegate d;
    // Unset falls back to the client configuration's true, while On and Off override it; the same
    // delegate is reused, so each call must set the value, not only turn it on.
    for (auto [flag, expected] : {std::pair{HOSCrcFlagUnset, true}, {HOSCrcFlagOn, true}, {HOSCrcFlagOff, false}}) {
        client.enableCRC64WithFlag(flag, d);
        EXPECT_EQ(d.crc64Verifiable(), expected);
    }
}

}  // namespace
}  // namespace pellix::test
