/*
 * Helpers the storage SDK shares: MD5, SHA-1, HMAC-SHA1 and CRC-64 of memory and files with their
 * hex and base64 text; URL and query encoding with the list of signed sub-resources; bucket-name
 * and object-key checks; the XML and form bodies of a few operations; and probes of hosts, proxy
 * settings, reachability and free disk space. Memory and files go through the same hasher in
 * 8192-byte pieces, and file digests give std::nullopt rather than a partial result when the file
 * cannot be read to its end. Proxy detection reads the usual environment variables, lower-case
 * name first, and honours no_proxy.
 */
#include "HOSSDK/HOSUtil.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include "HOSSDK/HOSContentTypeMap.h"
#include "HOSSDK/HOSFileLog/HOSLog.h"
#include "HOSSDK/HOSHttpdns.h"
#include "HOSSDK/HOSIPv6/HOSIPv6Adapter.h"
#include "HOSSDK/HOSIPv6/HOSReachability.h"
#include "HOSSDK/HOSIPv6/HOSReachabilityManager.h"
#include "HOSSDK/NSString+HOS.h"
#include "HOSSDK/aos_crc64.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"

namespace pellix {

namespace crypto = platform::crypto;

namespace {

// Size of each read from a file and of each slice of memory fed to a hasher.
constexpr std::size_t kChunk = 8192;

// Feeds a file to a digest in chunks; std::nullopt when the file cannot be
// opened or a read fails (a directory, an I/O error).
std::optional<platform::Bytes> fileDigest(crypto::Digest digest, const std::string& path) {
    // O_CLOEXEC keeps the descriptor from passing to a program started by exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    crypto::Hasher hasher(digest);
    std::array<std::uint8_t, kChunk> buf;
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        // A read interrupted by a signal is simply tried again, not counted as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!hasher.update(crypto::ByteView(buf.data(), static_cast<std::size_t>(n)))) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return hasher.finish();
}

// Memory is fed in the same 8192-byte slices a file is read in, so equal bytes give the same
// digest either way.
platform::Bytes digestOf(crypto::Digest digest, HOSUtil::ByteSpan data) {
    crypto::Hasher hasher(digest);
    // Consecutive slices, as a file is read.
    for (std::size_t off = 0; off < data.size(); off += kChunk)
        hasher.update(crypto::ByteView(data.data() + off, std::min(kChunk, data.size() - off)));
    std::optional<platform::Bytes> out = hasher.finish();
    // When the hasher gives nothing, the result is that digest's length of zero bytes, so callers
    // can always index it.
    return out ? std::move(*out) : platform::Bytes(crypto::digestLength(digest), 0);
}

// Two digits per byte, high nibble first: 0xAB gives "AB" or "ab".
std::string hexOf(const std::uint8_t* bytes, std::size_t n, bool upper) {
    static constexpr char kUpper[] = "0123456789ABCDEF";
    static constexpr char kLower[] = "0123456789abcdef";
    const char* digits = upper ? kUpper : kLower;
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

const std::vector<std::string_view>& subresources() {
    // Allocated once and never destroyed, so the list stays valid even while other statics are
    // being torn down.
    static const std::vector<std::string_view>* list = new std::vector<std::string_view>{
        "acl",          "uploads",
        "location",     "cors",
        "logging",      "website",
        "referer",      "lifecycle",
        "delete",       "append",
        "tagging",      "objectMeta",
        "uploadId",     "partNumber",
        "security-token", "position",
        "img",          "style",
        "styleName",    "replication",
        "replicationProgress", "replicationLocation",
        "cname",        "bucketInfo",
        "comp",         "qos",
        "live",         "status",
        "vod",          "startTime",
        "endTime",      "symlink",
        "x-hos-process", "response-content-type",
        "response-content-language", "response-expires",
        "response-cache-control", "response-content-disposition",
        "response-content-encoding"};
    return *list;
}

// A dictionary value as the text the query builders put in.
std::string valueText(const platform::Value& v) {
    // A string value is used as it stands; any other value goes in as its description text.
    if (const std::string* s = v.stringIf()) return *s;
    return v.description();
}

// Only ASCII A-Z are lowered; other bytes, including UTF-8 sequences, are kept as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Text after the last "." of the last path component ("" when none).
std::string pathExtension(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = last.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot + 1));
}

// Walks the text one encoded character at a time; the lead byte gives the sequence length and its
// payload bits.
bool isValidUTF8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t c;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, c = b & 0x07;
        } else {
            // A stray continuation byte (10xxxxxx) or a lead byte of five or more bytes is not
            // UTF-8.
            return false;
        }
        // A sequence cut off by the end of the text is rejected.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) return false;
            c = (c << 6) | (cb & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, code points past U+10FFFF and UTF-16 surrogates: C0 80 decodes
        // to 0, below the 0x80 a two-byte form needs, so it fails.
        if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

platform::Bytes utf8(const std::string& s) { return platform::Bytes(s.begin(), s.end()); }

std::string envProxy(const char* lowerName, const char* upperName) {
    // Empty values count as unset, so an empty lower-case name falls through to the upper-case
    // one.
    if (const char* v = std::getenv(lowerName); v && *v) return v;
    if (const char* v = std::getenv(upperName); v && *v) return v;
    return {};
}

// Whether no_proxy exempts the host ("*", the host itself, or a domain suffix).
bool exemptedByNoProxy(std::string_view host) {
    const std::string list = envProxy("no_proxy", "NO_PROXY");
    std::size_t pos = 0;
    // Using <= lets the entry after the last comma be read; an empty list yields one empty entry
    // and ends with false.
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        std::string entry = lower(hos_trim(std::string_view(list).substr(pos, comma - pos)));
        pos = comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        // A leading dot is dropped, so ".example.com" exempts "a.example.com" (via the "." suffix
        // test) and "example.com" itself, but not "badexample.com".
        if (entry.front() == '.') entry.erase(0, 1);
        // Entries are lowered but the host is compared as given, so callers pass it in lower case.
        if (host == entry || endsWith(host, "." + entry)) return true;
    }
    return false;
}

}  // namespace

// --- Digests, encodings and signing -------------------------------------

std::string HOSUtil::calBase64Sha1WithData(std::string_view text, std::string_view secret) {
    std::optional<platform::Bytes> mac = crypto::hmac(crypto::Digest::SHA1, secret, text);
    // A failed or wrong-sized HMAC is replaced by twenty zero bytes, so the result is always the
    // base64 of 20 bytes.
    if (!mac || mac->size() != 20) mac = platform::Bytes(20, 0);
    return calBase64WithData(mac->data());
}

std::string HOSUtil::calBase64WithData(const std::uint8_t* bytes20) {
    // Reads exactly 20 bytes from the pointer.
    return crypto::base64Encode(crypto::ByteView(bytes20, 20));
}

std::optional<std::string> HOSUtil::base64ForData(const std::uint8_t* bytes, std::int32_t length) {
    // A negative length would be read as a huge unsigned one; refuse it.
    if (!bytes || length < 0) return std::nullopt;
    // Encoded in one piece, then cut into lines of 64 characters joined by CRLF; none follows the
    // last line.
    const std::string flat = crypto::base64Encode(crypto::ByteView(bytes, static_cast<std::size_t>(length)));
    std::string out;
    // Room for one CRLF pair (two characters) per 64 characters.
    out.reserve(flat.size() + flat.size() / 32);
    for (std::size_t i = 0; i < flat.size(); i += 64) {
        if (i) out += "\r\n";
        out.append(flat, i, 64);
    }
    return out;
}

platform::Bytes HOSUtil::dataMD5(ByteSpan data) { return digestOf(crypto::Digest::MD5, data); }

std::optional<platform::Bytes> HOSUtil::fileMD5(const std::string& path) {
    return fileDigest(crypto::Digest::MD5, path);
}

// Upper-case hex of 16 bytes, 32 characters; the SHA-1 helpers below give lower-case text instead.
std::string HOSUtil::convertMd5Bytes2String(const std::uint8_t* md5) { return hexOf(md5, 16, true); }

std::string HOSUtil::dataMD5String(ByteSpan data) { return convertMd5Bytes2String(dataMD5(data).data()); }

std::optional<std::string> HOSUtil::fileMD5String(const std::string& path) {
    std::optional<platform::Bytes> md5 = fileMD5(path);
    if (!md5) return std::nullopt;
    return convertMd5Bytes2String(md5->data());
}

std::string HOSUtil::base64Md5ForData(ByteSpan data) { return crypto::base64Encode(dataMD5(data)); }

std::optional<std::string> HOSUtil::base64Md5ForFilePath(const std::string& path) {
    std::optional<platform::Bytes> md5 = fileMD5(path);
    if (!md5) return std::nullopt;
    return crypto::base64Encode(*md5);
}

std::optional<std::string> HOSUtil::base64Md5ForFileURL(const platform::URL& fileURL) {
    return base64Md5ForFilePath(fileURL.path());
}

std::string HOSUtil::sha1WithString(std::string_view text) {
    return sha1WithData(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The dereference cannot fail: the digest's data pointer is never null, so sha1WithDigest always
// gives a value here.
std::string HOSUtil::sha1WithData(ByteSpan data) { return *sha1WithDigest(digestOf(crypto::Digest::SHA1, data).data()); }

std::optional<std::string> HOSUtil::sha1WithDigest(const std::uint8_t* digest20) {
    if (!digest20) return std::nullopt;
    // Lower-case hex of 20 bytes, 40 characters.
    return hexOf(digest20, 20, false);
}

std::optional<std::string> HOSUtil::sha1WithFilePath(const std::string& path) {
    std::optional<platform::Bytes> sha1 = fileDigest(crypto::Digest::SHA1, path);
    if (!sha1) return std::nullopt;
    return sha1WithDigest(sha1->data());
}

std::uint64_t HOSUtil::crc64ecma(std::uint64_t crc, const void* buffer, std::uint64_t length) {
    // The length is narrowed to std::size_t before it reaches the CRC routine.
    return aos_crc64(crc, buffer, static_cast<std::size_t>(length));
}

std::uint64_t HOSUtil::crc64ForCombineCRC1(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t length) {
    // Gives the CRC of two consecutive pieces joined, from each piece's CRC and the byte count of
    // the second piece.
    return aos_crc64_combine(crc1, crc2, length);
}

// --- URL, query and path text -------------------------------------------

std::string HOSUtil::encodeURL(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        // A NUL byte ends the encoding; anything after it is dropped.
        if (b == 0) break;
        if (b == ' ') {
            // Space and "*" are always percent-encoded, so "a b*" becomes "a%20b%2A".
            out += "%20";
        } else if (b == '*') {
            out += "%2A";
        } else if (b == '/') {
            // The slash is kept as is, so path separators in object keys survive encoding.
            out += '/';  // "%2F" is turned back into "/"
        } else if (b == '.' || b == '-' || b == '_' || b == '~' || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                   (b >= '0' && b <= '9')) {
            // Letters, digits and . - _ ~ pass through; every other byte, including each byte of a
            // UTF-8 sequence, becomes %XX in upper-case hex.
            out += static_cast<char>(b);
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

bool HOSUtil::isSubresource(std::string_view name) {
    const auto& list = subresources();
    // A linear search over the fixed list; the match is exact and case-sensitive.
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::string HOSUtil::populateSubresourceStringFromParameter(const platform::Dictionary& parameters) {
    std::vector<std::string> items;
    for (const auto& [rawKey, rawValue] : parameters) {
        std::string key = hos_trim(rawKey);
        // Only listed sub-resources take part; any other parameter is left out of this text.
        if (!isSubresource(key)) continue;
        std::string value = hos_trim(valueText(rawValue));
        // Values are trimmed but not percent-encoded, and an empty value leaves the bare name:
        // {"uploadId":"7","acl":""} gives "acl&uploadId=7".
        items.push_back(value.empty() ? key : key + "=" + value);
    }
    std::sort(items.begin(), items.end(),
              [](const std::string& a, const std::string& b) { return platform::compareUTF16(a, b) < 0; });
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += '&';
        out += item;
    }
    return out;
}

std::string HOSUtil::populateQueryStringFromParameter(const platform::Dictionary& parameters) {
    std::string out;
    bool first = true;
    for (const auto& [rawKey, rawValue] : parameters) {
        const std::string key = encodeURL(hos_trim(rawKey));
        // Unlike the sub-resource text, keys and values are both percent-encoded, every parameter
        // is kept, and the order is the dictionary's own.
        const std::string value = encodeURL(hos_trim(valueText(rawValue)));
        if (!first) out += '&';
        first = false;
        out += key;
        // An empty value gives the bare key with no "=".
        if (!value.empty()) out += "=" + value;
    }
    return out;
}

std::string HOSUtil::getRelativePath(std::string_view path) {
    const std::string home = platform::Paths::homeDirectory();
    std::string out(path);
    if (home.empty()) return out;
    // Every occurrence of the home directory is removed, wherever it stands in the text, not only
    // a leading one.
    for (std::size_t pos = out.find(home); pos != std::string::npos; pos = out.find(home, pos)) out.erase(pos, home.size());
    return out;
}

// --- Validation -----------------------------------------------------------

bool HOSUtil::validateBucketName(const std::optional<std::string>& name) {
    // Three to 63 characters, counted in bytes.
    if (!name || name->size() < 3 || name->size() > 63) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    // The first character must be an ASCII letter or digit; upper case is accepted too.
    if (!alnum(name->front())) return false;
    return std::all_of(name->begin() + 1, name->end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

bool HOSUtil::validateObjectKey(const std::optional<std::string>& key) {
    if (!key || key->empty()) return false;
    if (!isValidUTF8(*key)) return false;
    const std::size_t units = platform::utf16Length(*key);
    // The limit is counted in UTF-16 code units, so a key of 1023 ASCII characters passes but one
    // of 600 characters outside the BMP does not.
    if (units < 1 || units > 1023) return false;
    // A leading slash or backslash is refused.
    if (key->front() == '/' || key->front() == '\\') return false;
    return !hasDotSegment(*key) && !hasControlCharacter(*key);
}

bool HOSUtil::hasControlCharacter(std::string_view key) {
    return std::any_of(key.begin(), key.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // Only C0 controls and DEL are caught; bytes of 0x80 and above pass, so C1 controls
        // encoded in UTF-8 are not seen here.
        return b < 0x20 || b == 0x7F;
    });
}

// "a/../b" and "a/." are caught; "a/..b", "..." and empty segments such as "a//b" are not.
bool HOSUtil::hasDotSegment(std::string_view key) {
    // Every transport and server resolves "." and ".." in a path, so such a
    // key would be sent as, and act on, another object's name.
    for (std::size_t start = 0;;) {
        const std::size_t end = key.find('/', start);
        const auto segment = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment == "." || segment == "..") return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

// --- Request bodies ---------------------------------------------------------

std::string HOSUtil::xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            // A carriage return is written as a character reference because XML line-end handling
            // would turn a literal one into a line feed.
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

// Parts go into the body in the order given; numbers are written as they are, with no check or
// sorting.
platform::Bytes HOSUtil::constructHttpBodyFromPartInfos(std::span<const std::pair<std::int32_t, std::string>> parts) {
    std::string body = "<CompleteMultipartUpload>\n";
    for (const auto& [number, eTag] : parts) {
        body += "<Part>\n<PartNumber>" + std::to_string(number) + "</PartNumber>\n<ETag>" + xmlEscape(eTag) +
                "</ETag>\n</Part>\n";
    }
    body += "</CompleteMultipartUpload>\n";
    HOS_LOG_VERBOSE("constucted complete multipart upload body:\n%s", body.c_str());
    return utf8(body);
}

platform::Bytes HOSUtil::constructHttpBodyForDeleteMultipleObjects(const std::vector<std::string>& keys, bool quiet) {
    std::string body = "<Delete>\n<Quiet>";
    body += quiet ? "true" : "false";
    body += "</Quiet>\n";
    // Keys are XML-escaped but otherwise sent as given, one Object element each.
    for (const std::string& key : keys) body += "<Object>\n<Key>" + xmlEscape(key) + "</Key>\n</Object>\n";
    body += "</Delete>\n";
    HOS_LOG_VERBOSE("constucted delete multiple objects body:\n%s", body.c_str());
    return utf8(body);
}

platform::Bytes HOSUtil::constructHttpBodyForCreateBucketWithLocation(std::string_view location) {
    // Unlike the other two XML bodies, this one begins with an XML declaration.
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CreateBucketConfiguration>\n<LocationConstraint>";
    body += xmlEscape(location);
    body += "</LocationConstraint>\n</CreateBucketConfiguration>\n";
    HOS_LOG_VERBOSE("constucted create bucket body:\n%s", body.c_str());
    return utf8(body);
}

platform::Bytes HOSUtil::constructHttpBodyForTriggerCallback(const std::optional<std::string>& callback,
                                                             const std::optional<std::string>& callbackVariables) {
    // The result reads
    // "x-hos-process=trigger/callback,callback_<callback>,callback-var_<variables>", with both
    // values put in unencoded.
    std::string body = "x-hos-process=trigger/callback,callback_";
    // An absent or empty value leaves nothing after its underscore; the separators are always
    // there.
    if (hos_isNotEmpty(callback)) body += *callback;
    body += ",callback-var_";
    if (hos_isNotEmpty(callbackVariables)) body += *callbackVariables;
    return utf8(body);
}

// --- Hosts and network ------------------------------------------------------

bool HOSUtil::isHosOriginBucketHost(std::string_view host) {
    // The host is lowered first, so the suffix test is case-insensitive.
    const std::string h = lower(host);
    return endsWith(h, kPublicDomainSuffix) || endsWith(h, kInternalDomainSuffix);
}

bool HOSUtil::isNetworkDelegateState() {
    const std::optional<platform::URL> probe = platform::URL::parse(kProxyProbeURL);
    // A probe host exempted by no_proxy means no proxy is in use, whatever the proxy variables
    // say.
    if (probe && exemptedByNoProxy(lower(probe->host()))) return false;
    std::string proxy = envProxy("https_proxy", "HTTPS_PROXY");
    // The HTTPS proxy variables are preferred; the all-proxy ones are read only when those are
    // unset or empty.
    if (proxy.empty()) proxy = envProxy("all_proxy", "ALL_PROXY");
    if (proxy.empty()) return false;
    // A bare "host:port" means an HTTP proxy.
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    const std::optional<platform::URL> url = platform::URL::parse(proxy);
    // Counts only a proxy whose URL has a host and an explicit port.
    return url && !url->host().empty() && url->port().has_value();
}

std::string HOSUtil::buildOperatorMsg() { return "[operator]: Unknown"; }

std::string HOSUtil::getIpByHost(const std::string& host) {
    // With a proxy set, the name is returned unresolved.
    if (isNetworkDelegateState()) {
        HOS_LOG_DEBUG("current network is delegate state");
        return host;
    }
    std::optional<std::string> ip = HOSHttpdns::sharedInstance().asynGetIpByHost(host);
    HOS_LOG_DEBUG("resolved host %s and get ip: %s", host.c_str(), ip ? ip->c_str() : "(null)");
    // With no address resolved, the name itself is returned.
    if (!ip) return host;
    // An address that cannot be made usable here falls back to the name.
    return HOSIPv6Adapter::getInstance().handleIpv4Address(ip).value_or(host);
}

std::string HOSUtil::buildNetWorkConnectedMsg() {
    auto reachability = HOSReachability::reachabilityWithHostName(HOSReachabilityManager::watchedHostName());
    if (reachability) {
        HOSNetworkStatus status = reachability->currentReachabilityStatus();
        // Only the Wi-Fi and WWAN states count as connected; any other state, or no reachability
        // object, is reported as disconnected.
        if (status == HOSReachableViaWiFi || status == HOSReachableViaWWAN) return "[network_state]: connected";
    }
    return "[network_state]: disconnected";
}

// --- Files and device -------------------------------------------------------

bool HOSUtil::hasPhoneFreeSpace() {
    struct statvfs st {};
    // A failed statvfs counts as no free space.
    if (::statvfs(platform::Paths::homeDirectory().c_str(), &st) != 0) return false;
    const unsigned long long freeBytes =
        static_cast<unsigned long long>(st.f_bavail) * static_cast<unsigned long long>(st.f_frsize);
    // Enough space means at least the default maximum log file size.
    return freeBytes >= hoskFLDefaultLogMaxFileSize;
}

std::string HOSUtil::detemineMimeTypeForFilePath(const std::optional<std::string>& filePath,
                                                 const std::optional<std::string>& uploadName) {
    std::string ext;
    if (filePath) ext = pathExtension(*filePath);
    // The upload name is consulted only when the file path gives no extension.
    if (ext.empty() && uploadName) ext = pathExtension(*uploadName);
    if (ext.empty()) return std::string(HOSContentTypeMap::kDefaultType);
    // The extension is looked up as found, without lowering its case; an unknown one falls back to
    // the default type.
    const std::string* type = HOSContentTypeMap::typeForExtension(ext);
    return type ? *type : std::string(HOSContentTypeMap::kDefaultType);
}

}  // namespace pellix
