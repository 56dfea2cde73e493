// Digests, encodings, query strings, validation and text helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "HOSSDK/HOSInputStreamHelper.h"
#include "HOSSDK/HOSUtil.h"
#include "HOSSDK/NSMutableData+HOS_CRC.h"
#include "HOSSDK/NSDictionary+HOS.h"
#include "HOSSDK/NSString+HOS.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace pellix {
namespace {

// Copies the characters into Bytes, so the string and data overloads get identical input.
platform::Bytes bytesOf(std::string_view s) { return platform::Bytes(s.begin(), s.end()); }

// The expected MD5 strings are upper-case hex and the SHA-1 strings lower-case, so each function's
// letter case is pinned along with its value.
TEST(HOSUtilDigest, KnownValues) {
    struct {
        std::string input, md5, sha1;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"The quick brown fox jumps over the lazy dog", "9E107D9D372BB6826BD81D3542A419D6",
         "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
    };
    for (const auto& c : cases) {
        const platform::Bytes data = bytesOf(c.input);
        EXPECT_EQ(HOSUtil::dataMD5String(data), c.md5);
        EXPECT_EQ(HOSUtil::sha1WithString(c.input), c.sha1);
        EXPECT_EQ(HOSUtil::sha1WithData(data), c.sha1);
        // Content-MD5: Base64 of the raw digest, 24 characters ending "==".
        const std::string b64 = HOSUtil::base64Md5ForData(data);
        // A 16-byte digest is ceil(16/3) = 6 groups of 4 characters, which is 24 characters with
        // two padding '=' because 16 mod 3 = 1.
        EXPECT_EQ(b64.size(), 24u);
        EXPECT_EQ(b64.substr(22), "==");
        // Decoding the Base64 and hex-printing it must give the lower-cased MD5 string, so the
        // Content-MD5 form carries the same digest as dataMD5String.
        EXPECT_EQ(platform::crypto::hex(*platform::crypto::base64Decode(b64)), [&] {
            std::string lower = c.md5;
            for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
            return lower;
        }());
    }
    EXPECT_EQ(HOSUtil::base64Md5ForData(platform::Bytes{}), "1B2M2Y8AsgTpgAmY7PhCfg==");
    // A null digest pointer yields no value rather than a string.
    EXPECT_FALSE(HOSUtil::sha1WithDigest(nullptr).has_value());
    // RFC 2202-style HMAC-SHA1 vector.
    EXPECT_EQ(HOSUtil::calBase64Sha1WithData("The quick brown fox jumps over the lazy dog", "key"),
              "3nybhbi3iqa8ino29wqQcBydtNk=");
    // Empty text and an empty key still give a 20-byte MAC: 7 groups of 4, which is 28 characters.
    EXPECT_EQ(HOSUtil::calBase64Sha1WithData("", "").size(), 28u);
}

TEST(HOSUtilDigest, FilesMatchDataAndMissingFilesGiveNothing) {
    test::TempDir dir;
    std::mt19937 rng(3);
    // 8192 * 3 + 17 = 24593 bytes. The fixed seed makes the content the same on every run.
    std::string content(8192 * 3 + 17, '\0');  // crosses chunk boundaries
    for (char& c : content) c = static_cast<char>(rng());
    test::writeFile(dir.file("blob"), content);
    const platform::Bytes data = bytesOf(content);

    // Each file-based digest must equal the digest of the same bytes held in memory.
    EXPECT_EQ(HOSUtil::fileMD5(dir.file("blob")), HOSUtil::dataMD5(data));
    EXPECT_EQ(HOSUtil::fileMD5String(dir.file("blob")), HOSUtil::dataMD5String(data));
    EXPECT_EQ(HOSUtil::base64Md5ForFilePath(dir.file("blob")), HOSUtil::base64Md5ForData(data));
    EXPECT_EQ(HOSUtil::base64Md5ForFileURL(platform::URL::fileURL(dir.file("blob"))), HOSUtil::base64Md5ForData(data));
    EXPECT_EQ(HOSUtil::sha1WithFilePath(dir.file("blob")), HOSUtil::sha1WithData(data));

    test::writeFile(dir.file("empty"), "");
    // An empty file gives the same MD5 string as the empty input in KnownValues.
    EXPECT_EQ(HOSUtil::fileMD5String(dir.file("empty")), "D41D8CD98F00B204E9800998ECF8427E");

    // Both a missing path and a directory must yield no value from every file digest.
    for (const std::string& bad : {dir.file("missing"), dir.path()}) {  // absent, and a directory
        EXPECT_FALSE(HOSUtil::fileMD5(bad).has_value()) << bad;
        EXPECT_FALSE(HOSUtil::fileMD5String(bad).has_value());
        EXPECT_FALSE(HOSUtil::base64Md5ForFilePath(bad).has_value());
        EXPECT_FALSE(HOSUtil::sha1WithFilePath(bad).has_value());
    }
}

// The upload check's CRC, read on a worker while the file is sent: the whole
// file's value, a read error said as one, and an abandoned read never passed
// off as the whole file's value.
TEST(HOSInputStreamHelper, BackgroundReadGivesTheWholeFileOrSaysItDidNot) {
    test::TempDir dir;
    std::mt19937 rng(5);
    // 3 << 20 plus 4099 is 3149827 bytes. The comparison value is the CRC of the whole content,
    // computed in memory first.
    std::string content((std::size_t{3} << 20) + 4099, '\0');  // several of its buffers
    for (char& c : content) c = static_cast<char>(rng());
    test::writeFile(dir.file("blob"), content);
    const std::uint64_t whole = hos_crc64(bytesOf(content));

    auto read = HOSInputStreamHelper::readInBackground(platform::URL::fileURL(dir.file("blob")));
    // true here means the read finished; error() then tells whether it failed.
    ASSERT_TRUE(read->waitUntilRead());
    EXPECT_FALSE(read->error());
    EXPECT_EQ(read->crc64(), whole);
    EXPECT_TRUE(read->waitUntilRead());  // asking again waits for nothing

    for (const std::string& bad : {dir.file("missing"), dir.path()}) {
        auto failed = HOSInputStreamHelper::readInBackground(platform::URL::fileURL(bad));
        // A failed read still reports it finished (true), and marks the failure through error().
        EXPECT_TRUE(failed->waitUntilRead()) << bad;
        EXPECT_TRUE(failed->error()) << bad;
    }

    // abandon() races the worker, so the read may or may not finish, and 20 tries give both
    // outcomes a chance. Whenever waitUntilRead reports a finished read, the CRC must be the whole
    // file's.
    for (int i = 0; i < 20; ++i) {
        auto abandoned = HOSInputStreamHelper::readInBackground(platform::URL::fileURL(dir.file("blob")));
        abandoned->abandon();
        if (abandoned->waitUntilRead()) {
            EXPECT_EQ(abandoned->crc64(), whole);
        }
    }
}

TEST(HOSUtilBase64, FixedAndLineBrokenForms) {
    std::uint8_t twenty[20];
    // The byte values are i * 13, that is 0 to 247.
    for (int i = 0; i < 20; ++i) twenty[i] = static_cast<std::uint8_t>(i * 13);
    const std::string b = HOSUtil::calBase64WithData(twenty);
    // 20 bytes make 7 groups (28 characters). Since 20 mod 3 = 2, only the last character is
    // padding, which b[26] checks.
    EXPECT_EQ(b.size(), 28u);
    EXPECT_EQ(b.back(), '=');
    EXPECT_NE(b[26], '=');

    // A null pointer or a negative length gives no value; a length of 0 gives an empty string.
    EXPECT_FALSE(HOSUtil::base64ForData(nullptr, 3).has_value());
    EXPECT_FALSE(HOSUtil::base64ForData(twenty, -1).has_value());
    EXPECT_EQ(HOSUtil::base64ForData(twenty, 0), "");
    std::vector<std::uint8_t> data(100, 0xAB);
    // 48 bytes make exactly 64 characters: no break yet.
    EXPECT_EQ(HOSUtil::base64ForData(data.data(), 48)->find('\r'), std::string::npos);
    // 100 bytes make 34 groups, which is 136 characters. A CRLF goes after every 64 characters: at
    // 64, and at 64 + 2 + 64 = 130.
    const std::string broken = *HOSUtil::base64ForData(data.data(), 100);  // 136 characters
    EXPECT_EQ(broken.size(), 136u + 2 * 2);
    EXPECT_EQ(broken.substr(64, 2), "\r\n");
    EXPECT_EQ(broken.substr(130, 2), "\r\n");
    // With the line breaks removed, the text must equal plain Base64 of the same 100 bytes.
    std::string flat = broken;
    std::erase(flat, '\r');
    std::erase(flat, '\n');
    EXPECT_EQ(flat, platform::crypto::base64Encode(platform::crypto::ByteView(data.data(), 100)));
}

TEST(HOSUtilURL, EncodeURL) {
    struct {
        std::string in, out;
    } cases[] = {
        {"a b*c/d~e", "a%20b%2Ac/d~e"},
        {"\xC3\xA9", "%C3%A9"},
        {"+", "%2B"},
        {"", ""},
        {"AZaz09.-_", "AZaz09.-_"},
        {"%2F", "%252F"},  // an encoded slash in the input stays encoded
        {"?&=#", "%3F%26%3D%23"},
        {std::string("ab\0cd", 5), "ab"},
    };
    // Space and '*' are escaped, '/' and '~' are kept, UTF-8 bytes become upper-case %XX, '%'
    // itself is escaped, and output stops at an embedded NUL, so "ab\0cd" gives "ab".
    for (const auto& c : cases) EXPECT_EQ(HOSUtil::encodeURL(c.in), c.out) << c.in;
}

TEST(HOSUtilURL, SubresourceAndQueryStrings) {
    platform::Dictionary params{{"uploadId", "x"}, {"partNumber", "2"}, {"foo", "1"}, {"acl", ""}};
    // Only names from a fixed set are kept, so "foo" is dropped. The output is sorted by name,
    // unlike the input order, and an empty value leaves the bare name.
    EXPECT_EQ(HOSUtil::populateSubresourceStringFromParameter(params), "acl&partNumber=2&uploadId=x");
    // Matching is case-sensitive: "Acl" is not "acl", so nothing remains.
    EXPECT_EQ(HOSUtil::populateSubresourceStringFromParameter({{"foo", "1"}, {"Acl", "x"}}), "");
    // Names and values are trimmed: " uploads " becomes "uploads", and a value of " \n" trims to
    // empty, leaving the bare name. A kept value is not percent-encoded.
    EXPECT_EQ(HOSUtil::populateSubresourceStringFromParameter({{" uploads ", " \n"}, {"x-hos-process", "image/resize"}}),
              "uploads&x-hos-process=image/resize");
    EXPECT_TRUE(HOSUtil::isSubresource("response-content-encoding"));
    EXPECT_FALSE(HOSUtil::isSubresource("ACL"));

    // Unlike the subresource string, names and values are percent-encoded here.
    EXPECT_EQ(HOSUtil::populateQueryStringFromParameter({{"a b", "c d"}}), "a%20b=c%20d");
    // Entries come out in the dictionary's order, not sorted. An empty value gives the bare name,
    // and '/' is not escaped.
    EXPECT_EQ(HOSUtil::populateQueryStringFromParameter({{"z", "1"}, {"empty", ""}, {"a", "x/y"}}),
              "z=1&empty&a=x/y");
    EXPECT_EQ(HOSUtil::populateQueryStringFromParameter({}), "");
}

TEST(HOSUtilValidation, BucketNames) {
    // The long accepted name is 63 characters. Letters of either case, digits, '-' and '_' are
    // allowed, and the name starts with a letter or digit.
    for (const char* ok : {"abc", "ABC", "a-b_c", "0bucket", "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabc"})
        EXPECT_TRUE(HOSUtil::validateBucketName(std::string(ok))) << ok;
    // Rejected names: "ab" is one character too short, the last is 64 characters, a first '-' or
    // '_' is not allowed, and dots, whitespace and non-ASCII bytes are refused.
    for (const char* bad : {"ab", "-abc", "_abc", "ab.c", "abc\n", "abc def", "b\xC3\xA9\x63",
                            "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcd"})
        EXPECT_FALSE(HOSUtil::validateBucketName(std::string(bad))) << bad;
    EXPECT_FALSE(HOSUtil::validateBucketName(std::nullopt));
}

TEST(HOSUtilValidation, ObjectKeys) {
    EXPECT_TRUE(HOSUtil::validateObjectKey(std::string("a")));
    // Length is limited to 1023; the key of 1024 'k' below is refused.
    EXPECT_TRUE(HOSUtil::validateObjectKey(std::string(1023, 'k')));
    EXPECT_TRUE(HOSUtil::validateObjectKey(std::string("dir/\xE5\x9B\xBE\xE7\x89\x87.jpg")));
    // 1021 CJK characters (one UTF-16 unit each) and an emoji (two units).
    std::string cjk;
    // Each CJK character is 3 UTF-8 bytes but one UTF-16 unit, so the limit counts UTF-16 units,
    // not the 3063 + 4 bytes.
    for (int i = 0; i < 1021; ++i) cjk += "\xE5\x9B\xBE";
    EXPECT_TRUE(HOSUtil::validateObjectKey(cjk + "\xF0\x9F\x98\x80"));       // 1023 units
    EXPECT_FALSE(HOSUtil::validateObjectKey(cjk + "\xF0\x9F\x98\x80" + "x"));  // 1024 units
    // An empty key, a leading '/' or '\\', over-length, and malformed UTF-8 (a lone 0xFF, an
    // overlong two-byte form) are all refused.
    for (const std::string& bad : {std::string(), std::string("/a"), std::string("\\a"), std::string(1024, 'k'),
                                   std::string("bad\xFF"), std::string("\xC0\xAF")})
        EXPECT_FALSE(HOSUtil::validateObjectKey(bad)) << bad;
    EXPECT_FALSE(HOSUtil::validateObjectKey(std::nullopt));
    // Dot segments would be resolved on the way and name another object;
    // dots inside a segment are ordinary characters.
    for (const char* dotted : {".", "..", "a/../victim", "../victim", "a/./b", "a/..", "a/.", "./a", "a//../b"})
        EXPECT_FALSE(HOSUtil::validateObjectKey(std::string(dotted))) << dotted;
    for (const char* plain : {"...", "a/..b", "a/b..", ".hidden/x", "a/.b/c", "a..b", "a/.../b"})
        EXPECT_TRUE(HOSUtil::validateObjectKey(std::string(plain))) << plain;
    // Control characters, a NUL first (it would end the key early): every
    // byte below 0x20 and 0x7F, alone, leading, inside and trailing.
    for (int c = 0; c < 0x80; ++c) {
        // Skips printable bytes, so only 0x00 to 0x1F and 0x7F are tried.
        if (c >= 0x20 && c != 0x7F) continue;
        const std::string b(1, static_cast<char>(c));
        for (const std::string& bad : {b, b + "victim", "victim" + b + "tail", "victim" + b})
            EXPECT_FALSE(HOSUtil::validateObjectKey(bad)) << "byte " << c;
    }
}

TEST(HOSUtilText, TrimJoinAndBodies) {
    EXPECT_EQ(hos_trim(" \t\r\n a b \n"), "a b");
    EXPECT_EQ(hos_trim("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic and no-break spaces
    // A non-space multi-byte character is left whole.
    EXPECT_EQ(hos_trim("\xE5\x9B\xBE"), "\xE5\x9B\xBE");
    EXPECT_FALSE(hos_isNotEmpty(std::optional<std::string>()));
    // The string is trimmed before the check, so whitespace alone counts as empty.
    EXPECT_FALSE(hos_isNotEmpty(std::optional<std::string>(" \n")));
    EXPECT_TRUE(hos_isNotEmpty(std::optional<std::string>(" x")));

    // A '/' is added only when the base lacks one at its end. A leading '/' on the component is
    // kept, which gives "a//b".
    EXPECT_EQ(hos_stringByAppendingPathComponentForURL("a/", "b"), "a/b");
    EXPECT_EQ(hos_stringByAppendingPathComponentForURL("a", "b"), "a/b");
    EXPECT_EQ(hos_stringByAppendingPathComponentForURL("a", "/b"), "a//b");

    auto text = [](const platform::Bytes& b) { return std::string(b.begin(), b.end()); };
    // An empty callback and an empty or absent variable each leave their prefix with nothing after
    // it. A given callback value is inserted verbatim.
    EXPECT_EQ(text(HOSUtil::constructHttpBodyForTriggerCallback(std::string(), std::string())),
              "x-hos-process=trigger/callback,callback_,callback-var_");
    EXPECT_EQ(text(HOSUtil::constructHttpBodyForTriggerCallback(std::string("Y2I="), std::nullopt)),
              "x-hos-process=trigger/callback,callback_Y2I=,callback-var_");
}

TEST(HOSUtilText, Base64Json) {
    EXPECT_EQ(base64JsonString({}), "e30=");
    auto decoded = [](const std::string& b64) {
        auto bytes = platform::crypto::base64Decode(b64);
        return std::string(bytes->begin(), bytes->end());
    };
    // Keys appear in the given order, with no spaces between tokens.
    EXPECT_EQ(decoded(base64JsonString({{"callbackUrl", "http://a.example/cb"}, {"n", 1}})),
              R"({"callbackUrl":"http://a.example/cb","n":1})");
    // A literal backslash before a slash survives.
    EXPECT_EQ(decoded(base64JsonString({{"p", "a\\/b"}})), R"({"p":"a\\/b"})");
    // Not writable as JSON (a non-finite number): the empty object.
    EXPECT_EQ(base64JsonString({{"x", std::numeric_limits<double>::infinity()}}), "e30=");
}

TEST(HOSUtilHost, OriginHostsAndProxy) {
    // Matching ignores case ("HOS") and works on domain suffixes. A name that only contains the
    // domain in the middle, or an IP address, is not counted.
    EXPECT_TRUE(HOSUtil::isHosOriginBucketHost("bucket.HOS.halvane.com"));
    EXPECT_TRUE(HOSUtil::isHosOriginBucketHost("b.cn-east.hos-internal.halvane.com"));
    EXPECT_FALSE(HOSUtil::isHosOriginBucketHost("hos.halvane.com.evil.example"));
    EXPECT_FALSE(HOSUtil::isHosOriginBucketHost("127.0.0.1"));

    // Proxy variables are process-wide, so the runner's own settings are cleared first. Each step
    // below unsets what it set.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(v);
    EXPECT_FALSE(HOSUtil::isNetworkDelegateState());
    setenv("https_proxy", "http://127.0.0.1:3128", 1);
    // A proxy with a host and a port turns the state on; the upper-case ALL_PROXY also counts,
    // even without a scheme.
    EXPECT_TRUE(HOSUtil::isNetworkDelegateState());
    setenv("no_proxy", "localhost,.halvane.com", 1);
    // A no_proxy entry covering the service's domain turns it off again, as does a proxy URL
    // without a port.
    EXPECT_FALSE(HOSUtil::isNetworkDelegateState());
    unsetenv("no_proxy");
    setenv("https_proxy", "http://127.0.0.1", 1);  // no port named
    EXPECT_FALSE(HOSUtil::isNetworkDelegateState());
    unsetenv("https_proxy");
    setenv("ALL_PROXY", "127.0.0.1:1080", 1);
    EXPECT_TRUE(HOSUtil::isNetworkDelegateState());
    unsetenv("ALL_PROXY");
    EXPECT_EQ(HOSUtil::buildOperatorMsg(), "[operator]: Unknown");
}

TEST(HOSUtilFiles, HomeRelativePathsAndFreeSpace) {
    test::TempDir home;
    // The home override is reset to "" at the end, so later tests see the default home again.
    platform::Paths::setHomeDirectory(home.path());
    // The home prefix is removed from paths under it; any other path is returned unchanged.
    EXPECT_EQ(HOSUtil::getRelativePath(home.path() + "/Documents/a.txt"), "/Documents/a.txt");
    EXPECT_EQ(HOSUtil::getRelativePath("/elsewhere/a.txt"), "/elsewhere/a.txt");
    EXPECT_TRUE(HOSUtil::hasPhoneFreeSpace());
    EXPECT_EQ(hos_documentDirectory(), platform::Paths::documentsDirectory());
    platform::Paths::setHomeDirectory("");
}

}  // namespace
}  // namespace pellix

namespace pellix {
namespace {

// sign works with any token type whose getters return either an optional or a plain string. The
// result is "HOS <access>:<HMAC>", and the HMAC matches calBase64Sha1WithData above for the same
// text and key.
TEST(HOSUtilSign, SignsWithTheTokensKeys) {
    struct Token {
        std::optional<std::string> access, secret;
        const std::optional<std::string>& tAccessKey() const { return access; }
        const std::optional<std::string>& tSecretKey() const { return secret; }
    };
    const std::string text = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(HOSUtil::sign(text, Token{"AK", "key"}), "HOS AK:3nybhbi3iqa8ino29wqQcBydtNk=");
    // An absent access key is written as "(null)", and the signature is unchanged.
    EXPECT_EQ(HOSUtil::sign(text, Token{std::nullopt, "key"}), "HOS (null):3nybhbi3iqa8ino29wqQcBydtNk=");
    struct PlainToken {
        std::string tAccessKey() const { return "AK"; }
        std::string tSecretKey() const { return "key"; }
    };
    EXPECT_EQ(HOSUtil::sign(text, PlainToken{}), "HOS AK:3nybhbi3iqa8ino29wqQcBydtNk=");
}

}  // namespace
}  // namespace pellix
