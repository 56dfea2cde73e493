/*
 * Describes each storage operation as one row of a constant table and builds its request and
 * result through that row. A row holds the operation's verb, target and CRC rule, a collector and
 * a result maker. The collector copies a request record's fields into HOSRequestParts (bucket,
 * key, headers, query) and into the HOSNetworkingRequestDelegate (upload body, progress and retry
 * blocks). Bad input is reported by setting parts.invalid instead. The maker turns an
 * HOSResultSource (the response, its body and the flags set while receiving) into the operation's
 * typed result. XML replies are read through XmlReply, which records the first fault of each kind
 * on the source. hosOperation finds a row by its type.
 */
#include "HOSSDK/HOSOperation.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <strings.h>

#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/HOSFileLog/HOSLog.h"
#include "HOSSDK/HOSNetworkingRequestDelegate.h"
#include "HOSSDK/HOSObjectMetaFieldNames.h"
#include "HOSSDK/HOSUtil.h"
#include "HOSSDK/HOSXMLDictionary.h"
#include "HOSSDK/HOSXMLDictionaryParser.h"
#include "HOSSDK/NSDictionary+HOS.h"
#include "HOSSDK/NSMutableData+HOS_CRC.h"
#include "HOSSDK/NSString+HOS.h"

namespace pellix {

namespace {

// The length check comes first, so strncasecmp never reads past a shorter text; only the prefix's
// length is compared, so "X-Hos-Meta-Color" matches "x-hos-meta".
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Formats the CRC as unsigned decimal through PRIu64; the largest 64-bit value has 20 digits, so
// 32 chars always fit, and a CRC of 0 gives "0".
std::string crcText(std::uint64_t crc) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64, crc);
    return text;
}

// An absent value adds nothing, so an unset field never sends an empty header; a present one
// replaces any entry of the same name.
void setIf(platform::Dictionary& headers, const char* name, const HOSOptString& value) {
    if (value) headers.set(name, *value);
}

// An upload body (data or file) and its progress; data gets its CRC-64 up
// front when the request verifies it.
void collectBody(HOSNetworkingRequestDelegate& state, std::shared_ptr<const platform::Bytes> data,
                 const std::optional<platform::URL>& file, const HOSProgressBlock& progress) {
    // The CRC is taken before the move, since the pointer is empty afterwards; data without a
    // verifiable request goes out with no CRC set.
    if (data) {
        if (state.crc64Verifiable()) state.setContentCRC(crcText(hos_crc64(*data)));
        state.setUploadingData(std::move(data));
    }
    // A file URL is passed on even when data was also set; this function does not choose between
    // them.
    if (file) state.setUploadingFileURL(file);
    if (progress) state.setUploadProgress(progress);
}

// A body built here (XML, callback text): sent from memory with its MD5.
void collectBuiltBody(HOSNetworkingRequestDelegate& state, HOSRequestParts& parts, platform::Bytes body) {
    // Hashing before the move is needed because the body is gone afterwards; this overwrites any
    // contentMd5 already in parts.
    parts.contentMd5 = HOSUtil::base64Md5ForData(body);
    state.setUploadingData(std::move(body));
}

// Each dictionary is sent as base64 of its JSON text; an absent one adds no header.
void collectCallbackHeaders(const std::optional<platform::Dictionary>& param,
                            const std::optional<platform::Dictionary>& var, platform::Dictionary& headers) {
    if (param) headers.set("x-hos-callback", base64JsonString(*param));
    if (var) headers.set("x-hos-callback-var", base64JsonString(*var));
}

// The body and the headers put and append share.
void collectUpload(HOSUploadObjectFields& record, HOSNetworkingRequestDelegate& state, HOSRequestParts& parts) {
    parts.bucketName = record.bucketName();
    parts.objectKey = record.objectKey();
    parts.contentType = record.contentType();
    parts.contentMd5 = record.contentMd5();
    parts.contentSHA1 = record.contentSHA1();
    // Assigning the metadata replaces whatever headers parts held, so this must run before any
    // other header is added; collectPut adds its callback headers after it.
    parts.headers = record.objectMeta();
    const auto& data = record.uploadingData();
    // The record's data is copied into a new shared buffer, so the record keeps its own bytes
    // while the delegate owns the copy.
    collectBody(state, data ? std::make_shared<const platform::Bytes>(*data) : nullptr, record.uploadingFileURL(),
                record.uploadProgress());
}

// After the metadata, so they replace a same-named metadata entry.
template <class Record>
void collectStandardHeaders(Record& record, platform::Dictionary& headers) {
    setIf(headers, "Content-Disposition", record.contentDisposition());
    setIf(headers, "Content-Encoding", record.contentEncoding());
    setIf(headers, "Expires", record.expires());
    setIf(headers, "Cache-Control", record.cacheControl());
}

// For operations that need only the bucket and key; the delegate is left untouched.
template <class Record>
void collectTarget(HOSRequest& record, HOSNetworkingRequestDelegate&, HOSRequestParts& parts) {
    auto& r = static_cast<Record&>(record);
    parts.bucketName = r.bucketName();
    parts.objectKey = r.objectKey();
}

// A download is shaped by four optional inputs: range header, target file, progress and receive
// block; each goes out only when set.
void collectGet(HOSRequest& base, HOSNetworkingRequestDelegate& state, HOSRequestParts& parts) {
    auto& record = static_cast<HOSGetObjectRequest&>(base);
    parts.bucketName = record.bucketName();
    parts.objectKey = record.objectKey();
    // A receive block takes the body: no file is made (nor emptied) then.
    if (!record.onRecieveData()) parts.downloadToFileURL = record.downloadToFileURL();
    // The range goes out as the text its toHeaderString gives.
    if (record.range()) parts.range = record.range()->toHeaderString();
    if (record.downloadProgress()) state.setDownloadProgress(record.downloadProgress());
    if (record.onRecieveData()) state.setOnRecieveData(record.onRecieveData());
    // Passed through as a query value exactly as the caller set it.
    if (record.xHosProcess()) parts.query.set("x-hos-process", *record.xHosProcess());
}

// Order matters: metadata first, then callback headers, then the standard headers, so each later
// step replaces same-named entries of the earlier ones.
void collectPut(HOSRequest& base, HOSNetworkingRequestDelegate& state, HOSRequestParts& parts) {
    auto& record = static_cast<HOSPutObjectRequest&>(base);
    collectUpload(record, state, parts);
    collectCallbackHeaders(record.callbackParam(), record.callbackVar(), parts.headers);
    if (record.uploadRetryCallback()) state.setRetryCallback(record.uploadRetryCallback());
    collectStandardHeaders(record, parts.headers);
}

// Same body and header handling as put, with no callback or retry block.
void collectAppend(HOSRequest& base, HOSNetworkingRequestDelegate& state, HOSRequestParts& parts) {
    auto& record = static_cast<HOSAppendObjectRequest&>(base);
    collectUpload(record, state, parts);
    collectStandardHeaders(record, parts.headers);
    // "append" goes as a query key with an empty value, and the position as decimal text:
    // appendPosition 1024 gives position=1024.
    parts.query.set("append", "");
    parts.query.set("position", std::to_string(record.appendPosition()));
}

// Without a response the result has no metadata; nothing else is read from a HEAD reply.
HOSResultPtr makeHead(const HOSResultSource& source) {
    auto result = std::make_shared<HOSHeadObjectResult>();
    if (source.response) result->setObjectMeta(source.objectMeta());
    return result;
}

// The CRC is set only when the receiver computed one, so a result without it means no local check
// was made.
HOSResultPtr makeGet(const HOSResultSource& source) {
    auto result = std::make_shared<HOSGetObjectResult>();
    if (source.response) {
        result->setObjectMeta(source.objectMeta());
        if (source.crc64Computed) result->setLocalCRC64ecma(crcText(source.crc64));
    }
    // Moved, not copied: a download to memory may be as large as the object.
    if (source.body && *source.body) {
        result->setDownloadedData(std::move(*source.body));
        // Resetting leaves the source without a body, so bodyText and any later reader see none
        // instead of a moved-from buffer.
        source.body->reset();
    }
    return result;
}

// Both fields come out absent when there is no response or no body; the body is kept as text
// whatever its type.
HOSResultPtr makePut(const HOSResultSource& source) {
    auto result = std::make_shared<HOSPutObjectResult>();
    result->setETag(source.header("Etag"));
    result->setServerReturnJsonString(source.bodyText());
    return result;
}

// The next position is parsed with Value::intValue; with no such header the field stays unset.
HOSResultPtr makeAppend(const HOSResultSource& source) {
    auto result = std::make_shared<HOSAppendObjectResult>();
    result->setETag(source.header("Etag"));
    if (auto next = source.header("x-hos-next-append-position"))
        result->setXHosNextAppendPosition(platform::Value(*next).intValue());
    return result;
}


// --- Multipart ----------------------------------------------------------

// An operation on an open upload cannot go without its id: the same verb on
// the bare object is another operation (a DELETE would remove the object, a
// PUT replace it).
void collectUploadId(const HOSOptString& uploadId, HOSRequestParts& parts) {
    // The missing id only marks parts.invalid: nothing goes into the query, and it is up to the
    // caller to refuse the request.
    if (uploadId)
        parts.query.set("uploadId", *uploadId);
    else
        parts.invalid = HOSClientError(HOSClientErrorCodeInvalidArgument, HOSErrorMessage::kUploadIdNil);
}

// Metadata first, then the standard headers, the same order put uses, so the standard ones win on
// a name clash.
void collectInitMultipart(HOSRequest& base, HOSNetworkingRequestDelegate&, HOSRequestParts& parts) {
    auto& record = static_cast<HOSInitMultipartUploadRequest&>(base);
    parts.bucketName = record.bucketName();
    parts.objectKey = record.objectKey();
    parts.contentType = record.contentType();
    parts.headers = record.objectMeta();
    collectStandardHeaders(record, parts.headers);
    // "sequential" is a valueless query flag, sent only when the record asks for it.
    if (record.sequential()) parts.query.set("sequential", "");
}

// The part body keeps the record's shared pointer, so no copy is made; its CRC is set under the
// same rule as a put.
void collectUploadPart(HOSRequest& base, HOSNetworkingRequestDelegate& state, HOSRequestParts& parts) {
    auto& record = static_cast<HOSUploadPartRequest&>(base);
    parts.bucketName = record.bucketName();
    parts.objectKey = record.objectkey();
    parts.contentMd5 = record.contentMd5();
    parts.contentSHA1 = record.contentSHA1();
    // Part numbers go as decimal text, e.g. partNumber 3 gives partNumber=3.
    parts.query.set("partNumber", std::to_string(record.partNumber()));
    collectUploadId(record.uploadId(), parts);
    collectBody(state, record.uploadPartData(), record.uploadPartFileURL(), record.uploadPartProgress());
}

void collectCompleteMultipart(HOSRequest& base, HOSNetworkingRequestDelegate& state, HOSRequestParts& parts) {
    auto& record = static_cast<HOSCompleteMultipartUploadRequest&>(base);
    parts.bucketName = record.bucketName();
    parts.objectKey = record.objectKey();
    parts.contentMd5 = record.contentMd5();
    parts.contentSHA1 = record.contentSHA1();
    collectUploadId(record.uploadId(), parts);
    collectCallbackHeaders(record.callbackParam(), record.callbackVar(), parts.headers);
    // Last, so the caller's entries replace callback headers of the same name.
    for (const auto& [name, value] : record.completeMetaHeader()) parts.headers.set(name, value);
    // Null part entries are skipped and a part with no ETag is sent with an empty one; parts keep
    // the order the record lists them in. No MD5 is computed for this body, unlike
    // collectBuiltBody.
    if (record.partInfos()) {
        std::vector<std::pair<std::int32_t, std::string>> list;
        for (const auto& info : *record.partInfos())
            if (info) list.emplace_back(info->partNum(), info->eTag().value_or(""));
        state.setUploadingData(HOSUtil::constructHttpBodyFromPartInfos(
            std::span<const std::pair<std::int32_t, std::string>>(list)));
    }
}

// For operations on an open upload that send only its target and id, such as abort and list parts.
template <class Record>
void collectOpenUpload(HOSRequest& base, HOSNetworkingRequestDelegate&, HOSRequestParts& parts) {
    auto& record = static_cast<Record&>(base);
    parts.bucketName = record.bucketName();
    parts.objectKey = record.objectKey();
    collectUploadId(record.uploadId(), parts);
}

// The paging fields go out only when set: a listing longer than a page is
// read by following its markers.
void collectListParts(HOSRequest& base, HOSNetworkingRequestDelegate& state, HOSRequestParts& parts) {
    collectOpenUpload<HOSListPartsRequest>(base, state, parts);
    auto& record = static_cast<HOSListPartsRequest&>(base);
    // Zero or negative values leave the field out, so the service uses its own page size and
    // starts from the first part.
    if (record.maxParts() > 0) parts.query.set("max-parts", std::to_string(record.maxParts()));
    if (record.partNumberMarker() > 0) parts.query.set("part-number-marker", std::to_string(record.partNumberMarker()));
}

// --- Reading XML replies ------------------------------------------------

// The reply's XML, read by element: "A" is a child of the root element,
// "A/B" the child B inside A. Only what the reply holds is read; an element
// of the wrong kind is recorded on the source as the reply's fault, and so
// is a body the XML parser refuses (nothing of it is read then).
class XmlReply {
public:
    // The parser reads the body through a view, so the source's body must stay alive while it
    // parses; an absent or null body is parsed as an empty buffer.
    explicit XmlReply(const HOSResultSource& source) : source_(source) {
        // A static empty buffer gives the view valid storage when there is no body.
        static const platform::Bytes kNoBody;
        const platform::Bytes& body = source.body && *source.body ? **source.body : kNoBody;
        platform::XMLParser parser(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                                   platform::XMLParser::kBorrow);
        root_ = HOSXMLDictionary::hos_dictionaryWithXMLParser(parser);
        if (const auto& error = parser.parserError()) {
            root_.reset();
            // Only the first unreadable reason is kept; the root is dropped, so every later read
            // finds nothing.
            if (!source.unreadableXML) source.unreadableXML = error;
        }
    }
    const std::optional<platform::Dictionary>& root() const { return root_; }

    // Whether the reply is a document of the result's own: the service
    // sends its 200 before some work is done (a copy, a completion), so work
    // that failed afterwards comes as a 200 with its <Error> document, which
    // is recorded as the service's error, as a failed reply would give it.
    // Any other root than `result` is the reply's fault; an empty `result`
    // takes any root but <Error> (a callback's own answer). A body that
    // could not be read is false too, its reason already recorded.
    bool isResult(std::string_view result = {}) const {
        if (!root_) return false;
        const auto name = HOSXMLDictionary::hos_nodeName(*root_);
        if (name == "Error") {
            // The first service error wins; its status comes from the response, or 200 when there
            // is none.
            if (!source_.serviceError)
                source_.serviceError =
                    HOSServerError(source_.response ? source_.response->statusCode() : 200, *root_);
            return false;
        }
        // Expecting "ListBucketResult" but reading <Foo> records "its root element is <Foo>, not
        // <ListBucketResult>".
        if (!result.empty() && name != result) {
            if (!source_.wrongShape)
                source_.wrongShape =
                    "its root element is <" + name.value_or("") + ">, not <" + std::string(result) + ">";
            return false;
        }
        return true;
    }
    // The result's text at `path`, which it cannot be read without.
    HOSOptString required(std::string_view path) const {
        // Absent or empty text records "it names no ETag" for the path "ETag", unless a fault is
        // already recorded; the text is returned either way.
        auto t = text(path);
        if (!hos_isNotEmpty(t) && !source_.wrongShape) source_.wrongShape = "it names no " + std::string(path);
        return t;
    }

    // A missing element is absent without any fault; one present but not text records a fault
    // through textOf.
    HOSOptString text(std::string_view path) const {
        const platform::Value* value = find(path);
        return value ? textOf(*value, path) : std::nullopt;
    }
    std::int32_t int32(std::string_view path) const {
        auto t = text(path);
        // Missing text gives 0; the parsed value is cast to 32 bits, which cuts off anything
        // wider.
        return t ? static_cast<std::int32_t>(platform::Value(*t).intValue()) : 0;
    }
    bool boolean(std::string_view path) const {
        auto t = text(path);
        // Missing text gives false.
        return t && platform::Value(*t).boolValue();
    }
    // Repeated entries: a list even when the reply held one.
    std::optional<platform::Array> list(std::string_view path) const {
        // The dictionary parser gives one repeated element as a single dictionary and several as
        // an array, so one <Part> is wrapped into a one-entry array.
        const platform::Value* value = find(path);
        if (!value) return std::nullopt;
        if (value->isDictionary()) return platform::Array{*value};
        const auto* items = value->arrayIf();
        // A path that resolves to plain text is not a list, so a fault is recorded and nothing is
        // returned.
        if (!items) return wrong(path, "is not an element with children");
        for (const auto& item : *items)
            if (!item.isDictionary()) return wrong(path, "holds an entry that is not an element with children");
        return *items;
    }
    // The "Prefix" text of each entry at the path.
    std::optional<platform::Array> prefixes(std::string_view path) const {
        // Entries without a Prefix child are skipped; prefixPath is used only to name the element
        // in a fault.
        auto entries = list(path);
        if (!entries) return std::nullopt;
        platform::Array out;
        const std::string prefixPath = std::string(path) + "/Prefix";
        for (const auto& entry : *entries)
            if (const auto* p = entry.get("Prefix"))
                if (auto t = textOf(*p, prefixPath)) out.push_back(*t);
        return out;
    }

private:
    // Returns nullopt so each caller can hand its result straight back; only the first shape fault
    // is kept.
    std::nullopt_t wrong(std::string_view path, const char* what) const {
        if (!source_.wrongShape) source_.wrongShape = "element \"" + std::string(path) + "\" " + what;
        return std::nullopt;
    }
    // Walks the path one segment at a time: for "Owner/ID", "Owner" is found in the root, its
    // dictionary becomes the node, from moves to 6, and "ID" is then looked up with no slash left
    // and returned.
    const platform::Value* find(std::string_view path) const {
        if (!root_) return nullptr;
        const platform::Dictionary* node = &*root_;
        const platform::Value* value = nullptr;
        std::size_t from = 0;
        while (true) {
            const auto slash = path.find('/', from);
            // With no slash, npos as the length takes the rest of the path; otherwise the segment
            // runs up to the slash.
            value = node->find(path.substr(from, slash == std::string_view::npos ? slash : slash - from));
            // A missing segment ends the walk with no fault, so optional elements simply read as
            // absent.
            if (!value || slash == std::string_view::npos) return value;
            node = value->dictionaryIf();
            if (!node) {
                // The fault names only the path walked so far, e.g. "Owner" when Owner holds plain
                // text.
                wrong(path.substr(0, slash), "is not an element with children");
                return nullptr;
            }
            from = slash + 1;
        }
    }
    // Text, or an element that holds only text (and attributes).
    HOSOptString textOf(const platform::Value& value, std::string_view path) const {
        // A plain string is the text itself; an element is read only when it has no child
        // elements, and its text key must be a string.
        if (const auto* t = value.stringIf()) return *t;
        if (const auto* node = value.dictionaryIf(); node && !HOSXMLDictionary::hos_childNodes(*node)) {
            const auto* t = node->find(HOSXMLDictionaryTextKey);
            // A text key that is missing or not a string gives nullopt without a fault.
            return t && t->isString() ? HOSOptString(t->asString()) : std::nullopt;
        }
        return wrong(path, "does not hold text");
    }

    // Held by reference: an XmlReply must not outlive the source it reads and records faults on.
    const HOSResultSource& source_;
    std::optional<platform::Dictionary> root_;
};

// Logs only when a root was parsed, so unreadable replies log nothing here.
void logXml(const char* format, const XmlReply& xml) {
    if (xml.root()) HOS_LOG_VERBOSE(format, platform::Value(*xml.root()).description().c_str());
}

HOSResultPtr makeInitMultipart(const HOSResultSource& source) {
    auto result = std::make_shared<HOSInitMultipartUploadResult>();
    XmlReply xml(source);
    // A wrong or <Error> root returns an empty result; the reason is already recorded on the
    // source.
    if (!xml.isResult("InitiateMultipartUploadResult")) return result;
    result->setUploadId(xml.required("UploadId"));
    logXml("init multipart upload result: %s", xml);
    return result;
}

// Only the ETag header is read; no body is parsed.
HOSResultPtr makeUploadPart(const HOSResultSource& source) {
    auto result = std::make_shared<HOSUploadPartResult>();
    result->setETag(source.header("Etag"));
    return result;
}

HOSResultPtr makeCompleteMultipart(const HOSResultSource& source) {
    auto result = std::make_shared<HOSCompleteMultipartUploadResult>();
    // Empty covers a null pointer, a null buffer and a zero-length body alike.
    const bool empty = !source.body || !*source.body || (*source.body)->empty();
    // Types are matched without their parameters: "application/xml;
    // charset=utf-8" and "text/xml" are XML as much as "application/xml".
    const HOSOptString type = source.response ? source.response->mimeType() : std::nullopt;
    // Without a response, or with no MIME type, the body is still treated as XML.
    const bool xmlTyped = !type || *type == "application/xml" || *type == "text/xml";
    // The service sends its 200 before the completion is done, so one that
    // failed afterwards is a 200 with its <Error> document; an empty reply,
    // or anything but the completion result naming the object's ETag, says
    // nothing was completed. Only where a callback was asked for does the
    // service answer with the callback's reply instead, taken as it is.
    if (source.callbackAsked && !empty) {
        // For example, a callback answer typed application/json is not parsed, name stays absent
        // and its text is stored; an XML reply rooted in CompleteMultipartUploadResult or Error
        // falls through to the normal reading below.
        const auto root = xmlTyped ? HOSXMLDictionary::hos_dictionaryWithXMLData(**source.body) : std::nullopt;
        const auto name = root ? HOSXMLDictionary::hos_nodeName(*root) : std::nullopt;
        if (name != "Error" && name != "CompleteMultipartUploadResult") {
            result->setServerReturnJsonString(source.bodyText());
            return result;
        }
    }
    if (!xmlTyped) {
        // With a callback asked, a non-empty non-XML body has already returned above, so only an
        // empty one reaches here.
        source.wrongShape = source.callbackAsked ? "the callback's answer is empty" : "it is typed " + *type + ", not XML";
        return result;
    }
    XmlReply xml(source);
    if (!xml.isResult("CompleteMultipartUploadResult")) return result;
    result->setLocation(xml.text("Location"));
    // The ETag is required, so a result without one is recorded as a fault of the reply.
    result->setETag(xml.required("ETag"));
    logXml("complete multipart upload result: %s", xml);
    return result;
}

HOSResultPtr makeListParts(const HOSResultSource& source) {
    auto result = std::make_shared<HOSListPartsResult>();
    XmlReply xml(source);
    if (!xml.isResult("ListPartsResult")) return result;
    // Missing numbers read as 0 and a missing flag as false, so an absent IsTruncated ends paging.
    result->setNextPartNumberMarker(xml.int32("NextPartNumberMarker"));
    result->setMaxParts(xml.int32("MaxParts"));
    result->setIsTruncated(xml.boolean("IsTruncated"));
    result->setParts(xml.list("Part"));
    logXml("list multipart upload result: %s", xml);
    return result;
}

// Every field is optional here; only the root element must match.
HOSResultPtr makeListUploads(const HOSResultSource& source) {
    auto result = std::make_shared<HOSListMultipartUploadsResult>();
    XmlReply xml(source);
    if (!xml.isResult("ListMultipartUploadsResult")) return result;
    result->setBucketName(xml.text("Bucket"));
    result->setPrefix(xml.text("Prefix"));
    result->setUploadIdMarker(xml.text("UploadIdMarker"));
    result->setKeyMarker(xml.text("KeyMarker"));
    result->setNextKeyMarker(xml.text("NextKeyMarker"));
    result->setNextUploadIdMarker(xml.text("NextUploadIdMarker"));
    result->setMaxUploads(xml.int32("MaxUploads"));
    result->setDelimiter(xml.text("Delimiter"));
    result->setIsTruncated(xml.boolean("IsTruncated"));
    result->setUploads(xml.list("Upload"));
    // CommonPrefixes entries are reduced to their Prefix texts.
    result->setCommonPrefixes(xml.prefixes("CommonPrefixes"));
    logXml("List multipart uploads dict: %s", xml);
    return result;
}

// --- Service, buckets, ACLs, batch delete, copy, callback --------------------

template <class Record>
void collectBucket(HOSRequest& record, HOSNetworkingRequestDelegate&, HOSRequestParts& parts) {
    parts.bucketName = static_cast<Record&>(record).bucketName();
}

template <class Record>
void collectListing(HOSRequest& base, HOSNetworkingRequestDelegate&, HOSRequestParts& parts) {
    auto& record = static_cast<Record&>(base);
    // The service listing's request has no bucket, so this line is compiled only for records that
    // have bucketName.
    if constexpr (requires { record.bucketName(); }) parts.bucketName = record.bucketName();
    // The record's own query entries are copied as given; paging and filters travel this way.
    for (const auto& [name, value] : record.getQueryDict()) parts.query.set(name, value);
}

// These records name the object through objectName instead of objectKey.
template <class Record>
void collectNamedObject(HOSRequest& base, HOSNetworkingRequestDelegate&, HOSRequestParts& parts) {
    auto& record = static_cast<Record&>(base);
    parts.bucketName = record.bucketName();
    parts.objectKey = record.objectName();
}

void collectCreateBucket(HOSRequest& base, HOSNetworkingRequestDelegate& state, HOSRequestParts& parts) {
    auto& record = static_cast<HOSCreateBucketRequest&>(base);
    parts.bucketName = record.bucketName();
    setIf(parts.headers, "x-hos-acl", record.xHosACL());
    // A body is built only when a location is set; it carries no MD5.
    if (record.location()) state.setUploadingData(HOSUtil::constructHttpBodyForCreateBucketWithLocation(*record.location()));
}

void collectPutObjectACL(HOSRequest& base, HOSNetworkingRequestDelegate& state, HOSRequestParts& parts) {
    auto& record = static_cast<HOSPutObjectACLRequest&>(base);
    parts.bucketName = record.bucketName();
    parts.objectKey = record.objectKey();
    // An unset ACL sends the value "default" rather than leaving the header out.
    parts.headers.set("x-hos-object-acl", record.acl().value_or("default"));
    if (record.uploadRetryCallback()) state.setRetryCallback(record.uploadRetryCallback());
}

void collectDeleteMultiple(HOSRequest& base, HOSNetworkingRequestDelegate& state, HOSRequestParts& parts) {
    auto& record = static_cast<HOSDeleteMultipleObjectsRequest&>(base);
    // Both checks run before any field is set, so an invalid request leaves parts empty apart from
    // the error.
    if (!hos_isNotEmpty(record.bucketName())) {
        parts.invalid = HOSClientError(HOSClientErrorCodeInvalidArgument, HOSErrorMessage::kBucketNameEmpty);
        return;
    }
    if (record.keys().empty()) {
        parts.invalid = HOSClientError(HOSClientErrorCodeInvalidArgument, HOSErrorMessage::kKeysEmpty);
        return;
    }
    parts.bucketName = record.bucketName();
    // Only the exact value "url" turns on URL encoding; any other value is not sent.
    if (record.encodingType() == "url") parts.query.set("encoding-type", "url");
    // The XML list of keys is built here, so its MD5 is computed from it.
    collectBuiltBody(state, parts, HOSUtil::constructHttpBodyForDeleteMultipleObjects(record.keys(), record.quiet()));
}

void collectCopy(HOSRequest& base, HOSNetworkingRequestDelegate&, HOSRequestParts& parts) {
    auto& record = static_cast<HOSCopyObjectRequest&>(base);
    parts.bucketName = record.bucketName();
    parts.objectKey = record.objectKey();
    parts.contentType = record.contentType();
    parts.contentMd5 = record.contentMd5();
    parts.contentSHA1 = record.contentSHA1();
    parts.headers = record.objectMeta();
    // The source names an object as a path too: dot segments there would
    // copy another object than the one named, and a NUL or a line break would
    // cut the header short or drop it (the copy would then store an empty
    // object under the destination).
    if (record.sourceCopyFrom() && (HOSUtil::hasDotSegment(*record.sourceCopyFrom()) ||
                                    HOSUtil::hasControlCharacter(*record.sourceCopyFrom()))) {
        parts.invalid = HOSClientError(HOSClientErrorCodeInvalidArgument, HOSErrorMessage::kObjectKeyInvalid);
        return;
    }
    // With no source set, no copy-source header is sent.
    setIf(parts.headers, "x-hos-copy-source", record.sourceCopyFrom());
}

void collectTriggerCallback(HOSRequest& base, HOSNetworkingRequestDelegate& state, HOSRequestParts& parts) {
    auto& record = static_cast<HOSCallBackRequest&>(base);
    // The bucket is checked before the object, so when both are empty only the bucket error is
    // reported.
    const char* missing = !hos_isNotEmpty(record.bucketName())   ? HOSErrorMessage::kTriggerBucketNameEmpty
                          : !hos_isNotEmpty(record.objectName()) ? HOSErrorMessage::kTriggerObjectNameEmpty
                                                                 : nullptr;
    if (missing) {
        // The error is built directly in the task error domain with its message under
        // HOSErrorMessageKey, not through HOSClientError.
        parts.invalid = platform::Error::make(HOSTaskErrorDomain, HOSClientErrorCodeInvalidArgument,
                                              platform::Dictionary{{HOSErrorMessageKey, missing}});
        return;
    }
    parts.bucketName = record.bucketName();
    parts.objectKey = record.objectName();
    // An absent dictionary stays absent instead of becoming an encoded empty one.
    auto json = [](const std::optional<platform::Dictionary>& d) {
        return d ? HOSOptString(base64JsonString(*d)) : std::nullopt;
    };
    collectBuiltBody(state, parts,
                     HOSUtil::constructHttpBodyForTriggerCallback(json(record.callbackParam()), json(record.callbackVar())));
}

// The paging fields the service and bucket listings share. NextMarker is
// read for the service listing too: without it a truncated listing could
// not be continued.
template <class Result>
void readPaging(const XmlReply& xml, Result& result) {
    result.setPrefix(xml.text("Prefix"));
    result.setMarker(xml.text("Marker"));
    result.setNextMarker(xml.text("NextMarker"));
    // Missing MaxKeys reads as 0 and a missing IsTruncated as false.
    result.setMaxKeys(xml.int32("MaxKeys"));
    result.setIsTruncated(xml.boolean("IsTruncated"));
}

HOSResultPtr makeGetService(const HOSResultSource& source) {
    auto result = std::make_shared<HOSGetServiceResult>();
    XmlReply xml(source);
    if (!xml.isResult("ListAllMyBucketsResult")) return result;
    // Owner fields are read one level down; a text Owner records a fault and both stay absent.
    result->setOwnerId(xml.text("Owner/ID"));
    result->setOwnerDispName(xml.text("Owner/DisplayName"));
    readPaging(xml, *result);
    // Buckets are read from inside the Buckets wrapper, one entry per Bucket element.
    result->setBuckets(xml.list("Buckets/Bucket"));
    logXml("Get service dict: %s", xml);
    return result;
}

HOSResultPtr makeCreateBucket(const HOSResultSource& source) {
    auto result = std::make_shared<HOSCreateBucketResult>();
    // Only the Location header is read; the body is ignored.
    result->setLocation(source.header("Location"));
    return result;
}

HOSResultPtr makeGetBucket(const HOSResultSource& source) {
    auto result = std::make_shared<HOSGetBucketResult>();
    XmlReply xml(source);
    if (!xml.isResult("ListBucketResult")) return result;
    result->setBucketName(xml.text("Name"));
    readPaging(xml, *result);
    result->setDelimiter(xml.text("Delimiter"));
    result->setContents(xml.list("Contents"));
    // CommonPrefixes go to setCommentPrefixes as their Prefix texts.
    result->setCommentPrefixes(xml.prefixes("CommonPrefixes"));
    logXml("Get bucket dict: %s", xml);
    return result;
}

// Bucket and object ACL replies share their shape; only the field differs.
template <class Result, void (Result::*setGrant)(HOSOptString)>
HOSResultPtr makeACL(const HOSResultSource& source) {
    // The setter is a template argument: bucket ACLs use setAclGranted, object ACLs setGrant; the
    // value is the Grant text, and a Grant with child elements records a fault.
    auto result = std::make_shared<Result>();
    XmlReply xml(source);
    if (!xml.isResult("AccessControlPolicy")) return result;
    ((*result).*setGrant)(xml.text("AccessControlList/Grant"));
    logXml("acl dict: %s", xml);
    return result;
}

HOSResultPtr makeDeleteMultiple(const HOSResultSource& source) {
    auto result = std::make_shared<HOSDeleteMultipleObjectsResult>();
    XmlReply xml(source);
    if (!xml.isResult("DeleteResult")) return result;
    result->setEncodingType(xml.text("EncodingType"));
    // A reply with no Deleted element leaves the list absent without a fault.
    result->setDeletedObjects(xml.list("Deleted"));
    return result;
}

HOSResultPtr makeCopy(const HOSResultSource& source) {
    auto result = std::make_shared<HOSCopyObjectResult>();
    XmlReply xml(source);
    // An <Error> root in a 200 reply is recorded as the service's error by isResult.
    if (!xml.isResult("CopyObjectResult")) return result;
    result->setLastModifed(xml.text("LastModified"));
    result->setETag(xml.required("ETag"));
    logXml("copy object dict: %s", xml);
    return result;
}

HOSResultPtr makeTriggerCallback(const HOSResultSource& source) {
    auto result = std::make_shared<HOSCallBackResult>();
    // With no body the result stays empty and no fault is recorded.
    if (!source.body || !*source.body) return result;
    // Exactly these types: anything else is a reply this client cannot read.
    const auto type = source.header("Content-Type");
    // The header is compared whole, so "application/xml; charset=utf-8" matches neither branch and
    // the result stays empty.
    if (type == "application/xml") {
        XmlReply xml(source);
        // No root name is required: any root but <Error> is accepted.
        if (!xml.isResult()) return result;
        result->setServerReturnXML(xml.root());
        logXml("callback trigger result<xml>: %s", xml);
    } else if (type == "application/json") {
        result->setServerReturnJsonString(source.bodyText());
        // The body was checked above, so the string just set is present when it is logged.
        HOS_LOG_VERBOSE("callback trigger result<json>: %s", result->serverReturnJsonString()->c_str());
    }
    return result;
}

// For operations whose reply carries nothing to read; the source is not looked at.
template <class Result>
HOSResultPtr makeBare(const HOSResultSource&) {
    return std::make_shared<Result>();
}

// Lookup is by type, so row order does not matter; the sub-resource column is nullptr for
// operations without one.
constexpr std::array kOperations{
    // type, name, verb, target, CRC rule, bare sub-resource, request, result
    HOSOperation{HOSOperationTypeGetService, "GetService", "GET", HOSTarget::Service, HOSCrcRule::None, nullptr,
                 collectListing<HOSGetServiceRequest>, makeGetService},
    HOSOperation{HOSOperationTypeCreateBucket, "CreateBucket", "PUT", HOSTarget::Bucket, HOSCrcRule::None, nullptr,
                 collectCreateBucket, makeCreateBucket},
    HOSOperation{HOSOperationTypeDeleteBucket, "DeleteBucket", "DELETE", HOSTarget::Bucket, HOSCrcRule::None, nullptr,
                 collectBucket<HOSDeleteBucketRequest>, makeBare<HOSDeleteBucketResult>},
    HOSOperation{HOSOperationTypeGetBucket, "GetBucket", "GET", HOSTarget::Bucket, HOSCrcRule::None, nullptr,
                 collectListing<HOSGetBucketRequest>, makeGetBucket},
    HOSOperation{HOSOperationTypeGetBucketACL, "GetBucketACL", "GET", HOSTarget::Bucket, HOSCrcRule::None, "acl",
                 collectBucket<HOSGetBucketACLRequest>, makeACL<HOSGetBucketACLResult, &HOSGetBucketACLResult::setAclGranted>},
    HOSOperation{HOSOperationTypeHeadObject, "HeadObject", "HEAD", HOSTarget::Object, HOSCrcRule::None, nullptr,
                 collectTarget<HOSHeadObjectRequest>, makeHead},
    HOSOperation{HOSOperationTypeGetObject, "GetObject", "GET", HOSTarget::Object, HOSCrcRule::Verify, nullptr,
                 collectGet, makeGet},
    HOSOperation{HOSOperationTypeGetObjectACL, "GetObjectACL", "GET", HOSTarget::Object, HOSCrcRule::None, "acl",
                 collectNamedObject<HOSGetObjectACLRequest>,
                 makeACL<HOSGetObjectACLResult, &HOSGetObjectACLResult::setGrant>},
    HOSOperation{HOSOperationTypePutObject, "PutObject", "PUT", HOSTarget::Object, HOSCrcRule::Verify, nullptr,
                 collectPut, makePut},
    HOSOperation{HOSOperationTypePutObjectACL, "PutObjectACL", "PUT", HOSTarget::Object, HOSCrcRule::None, "acl",
                 collectPutObjectACL, makeBare<HOSPutObjectACLResult>},
    HOSOperation{HOSOperationTypeAppendObject, "AppendObject", "POST", HOSTarget::Object, HOSCrcRule::Verify, nullptr,
                 collectAppend, makeAppend},
    HOSOperation{HOSOperationTypeDeleteObject, "DeleteObject", "DELETE", HOSTarget::Object, HOSCrcRule::None, nullptr,
                 collectTarget<HOSDeleteObjectRequest>, makeBare<HOSDeleteObjectResult>},
    HOSOperation{HOSOperationTypeDeleteMultipleObjects, "DeleteMultipleObjects", "POST", HOSTarget::Bucket,
                 HOSCrcRule::None, "delete", collectDeleteMultiple, makeDeleteMultiple},
    HOSOperation{HOSOperationTypeCopyObject, "CopyObject", "PUT", HOSTarget::Object, HOSCrcRule::None, nullptr,
                 collectCopy, makeCopy},
    HOSOperation{HOSOperationTypeInitMultipartUpload, "InitMultipartUpload", "POST", HOSTarget::Object,
                 HOSCrcRule::None, "uploads", collectInitMultipart, makeInitMultipart},
    HOSOperation{HOSOperationTypeUploadPart, "UploadPart", "PUT", HOSTarget::Object, HOSCrcRule::Verify, nullptr,
                 collectUploadPart, makeUploadPart},
    HOSOperation{HOSOperationTypeCompleteMultipartUpload, "CompleteMultipartUpload", "POST", HOSTarget::Object,
                 HOSCrcRule::ParserOnly, nullptr, collectCompleteMultipart, makeCompleteMultipart},
    HOSOperation{HOSOperationTypeAbortMultipartUpload, "AbortMultipartUpload", "DELETE", HOSTarget::Object,
                 HOSCrcRule::None, nullptr, collectOpenUpload<HOSAbortMultipartUploadRequest>,
                 makeBare<HOSAbortMultipartUploadResult>},
    HOSOperation{HOSOperationTypeListParts, "ListParts", "GET", HOSTarget::Object, HOSCrcRule::None, nullptr,
                 collectListParts, makeListParts},
    HOSOperation{HOSOperationTypeListMultipartUploads, "ListMultipartUploads", "GET", HOSTarget::Bucket,
                 HOSCrcRule::None, "uploads", collectListing<HOSListMultipartUploadsRequest>, makeListUploads},
    HOSOperation{HOSOperationTypeTriggerCallBack, "TriggerCallBack", "POST", HOSTarget::Object, HOSCrcRule::None,
                 "x-hos-process", collectTriggerCallback, makeTriggerCallback},
};

}  // namespace

// Without a response every header reads as absent.
HOSOptString HOSResultSource::header(std::string_view name) const {
    if (!response) return std::nullopt;
    return response->valueForHTTPHeaderField(name);
}

// A header is kept when its name is in HOSObjectMetaFieldNames, compared without case, or starts
// with x-hos-meta; names keep the response's own case, so "X-Hos-Meta-Color: red" is kept as it
// came.
platform::Dictionary HOSResultSource::objectMeta() const {
    platform::Dictionary meta;
    if (!response) return meta;
    for (const auto& field : response->allHeaderFields()) {
        const auto& name = field.first;
        const auto& value = field.second;
        const bool listed = std::any_of(HOSObjectMetaFieldNames.begin(), HOSObjectMetaFieldNames.end(),
                                        [&](const char* known) { return ::strcasecmp(known, name.c_str()) == 0; });
        if (listed || startsWithNoCase(name, "x-hos-meta")) meta.set(name, value);
    }
    return meta;
}

// The bytes are copied as they are, with no check of their encoding; a zero-length body gives ""
// rather than nullopt.
HOSOptString HOSResultSource::bodyText() const {
    if (!body || !*body) return std::nullopt;
    return std::string((*body)->begin(), (*body)->end());
}

// A linear scan over the table; the first row with the type is returned, and an unknown type gives
// nullptr.
const HOSOperation* hosOperation(std::int64_t type) {
    for (const auto& operation : kOperations)
        if (operation.type == type) return &operation;
    return nullptr;
}

}  // namespace pellix
