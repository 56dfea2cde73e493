/*
 * Implements the request state's locked accessors, its cancellation, the start of the upload
 * file's CRC read, the parameter checks and the build of the concrete HTTP request. The host
 * resolver is one process-wide slot behind its own mutex; it is copied out before it is called, so
 * a slow resolver never holds the lock. cancel() and reset() share two flags: cancelRequested_
 * keeps what the caller asked, isRequestCancelled_ the state of the current attempt.
 * buildInternalHttpRequest validates first and stores internalRequest only when every later step
 * succeeded.
 */
#include "HOSSDK/HOSNetworkingRequestDelegate.h"

#include <sys/stat.h>

#include <cctype>

#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/HOSFileLog/HOSLog.h"
#include "HOSSDK/HOSHttpResponseParser.h"
#include "HOSSDK/HOSHttpdns.h"
#include "HOSSDK/HOSInputStreamHelper.h"
#include "HOSSDK/HOSUtil.h"
#include "HOSSDK/NSString+HOS.h"

namespace pellix {

namespace {
std::mutex& resolverLock() {
    static std::mutex lock;
    return lock;
}
HOSNetworkingRequestDelegate::HostResolver& resolverSlot() {
    static HOSNetworkingRequestDelegate::HostResolver resolver;
    return resolver;
}
// An empty slot falls back to HTTP-DNS; with no HTTP-DNS server the host comes back unchanged,
// which the builder reads as "no connect address".
std::string resolveHost(const std::string& host) {
    HOSNetworkingRequestDelegate::HostResolver resolver;
    {
        std::lock_guard<std::mutex> guard(resolverLock());
        resolver = resolverSlot();
    }
    if (resolver) return resolver(host);
    return HOSHttpdns::sharedInstance().hasServer() ? HOSUtil::getIpByHost(host) : host;
}

// "scheme://host[:port]": the endpoint's port is kept, so a service on a
// non-default port (and every loopback test) is still reached there.
std::string origin(const platform::URL& url, const std::string& host) {
    std::string text = url.scheme() + "://" + host;
    if (url.port()) text += ":" + std::to_string(*url.port());
    return text;
}
// The scheme is compared case-insensitively, so "HTTPS" with port 443 counts as default and gets
// no port in "Host", while 8443 does. Any other scheme gives -1, so every explicit port on it is
// kept.
int defaultPort(const std::string& scheme) {
    std::string lower = scheme;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "https" ? 443 : lower == "http" ? 80 : -1;
}
}  // namespace

void HOSNetworkingRequestDelegate::setHostResolver(HostResolver resolver) {
    std::lock_guard<std::mutex> guard(resolverLock());
    resolverSlot() = std::move(resolver);
}

HOSNetworkingRequestDelegate::HOSNetworkingRequestDelegate() {
    retryHandler_ = HOSURLRequestRetryHandler::defaultRetryHandler();
    isHttpdnsEnable_ = true;
}

// Abandons a CRC reader that startReadingUploadFileCRC may have left running for this request.
HOSNetworkingRequestDelegate::~HOSNetworkingRequestDelegate() {
    if (uploadFileCRC_) uploadFileCRC_->abandon();
}

void HOSNetworkingRequestDelegate::startReadingUploadFileCRC() {
    // Only a file body of a CRC-checked request is read; a request that also has in-memory data
    // reads nothing.
    if (!crc64Verifiable_ || !uploadingFileURL_ || uploadingData_) return;
    std::lock_guard<std::mutex> guard(taskLock_);
    // Checked under taskLock_, the lock cancel() takes: the reader starts once for all attempts
    // and never after a cancel, which would otherwise leave a reader nobody abandons.
    if (!uploadFileCRC_ && !isRequestCancelled_) uploadFileCRC_ = HOSInputStreamHelper::readInBackground(*uploadingFileURL_);
}

std::shared_ptr<HOSInputStreamHelper> HOSNetworkingRequestDelegate::uploadFileCRC() const {
    std::lock_guard<std::mutex> guard(taskLock_);
    return uploadFileCRC_;
}

std::shared_ptr<platform::URLSessionTask> HOSNetworkingRequestDelegate::currentSessionTask() const {
    std::lock_guard<std::mutex> guard(taskLock_);
    return currentSessionTask_;
}

void HOSNetworkingRequestDelegate::setCurrentSessionTask(std::shared_ptr<platform::URLSessionTask> task) {
    std::lock_guard<std::mutex> guard(taskLock_);
    currentSessionTask_ = std::move(task);
}

void HOSNetworkingRequestDelegate::reset() {
    isHttpRequestNotSuccessResponse_ = false;
    error_ = nullptr;
    payloadTotalBytesWritten_ = 0;
    // A cancel the caller asked for must outlive the reset before a retry:
    // clearing it would start the next attempt anyway.
    isRequestCancelled_ = cancelRequested_.load();
    if (responseParser_) responseParser_->reset();
}

void HOSNetworkingRequestDelegate::cancel() {
    std::shared_ptr<platform::URLSessionTask> task;
    {
        std::lock_guard<std::mutex> guard(taskLock_);
        // Both flags, the task and the reader are taken under one lock, so an attempt that stores
        // its task right after this is still seen as cancelled; the task itself is cancelled
        // outside the lock.
        cancelRequested_ = true;
        isRequestCancelled_ = true;
        task = currentSessionTask_;
        if (uploadFileCRC_) uploadFileCRC_->abandon();
    }
    // A download file's write may be waiting for its destination on the
    // delegate thread, where the task's cancel does not reach.
    if (responseParser_) responseParser_->abandon();
    if (task) {
        HOS_LOG_DEBUG("%s", "this task is cancelled now!");
        task->cancel();
    }
}

HOSTaskPtr HOSNetworkingRequestDelegate::validateRequestParams() const {
    const char* message = nullptr;
    // These three operation types send a body; a request of them with neither data nor a file is
    // rejected.
    if ((operType_ == 10 || operType_ == 8 || operType_ == 15) && !uploadingData_ && !uploadingFileURL_)
        message = HOSErrorMessage::kNoBodyToUpload;
    struct stat st {};
    // A missing file overrides the no-body message when both apply; either way the error is an
    // invalid argument.
    if (uploadingFileURL_ && ::stat(uploadingFileURL_->path().c_str(), &st) != 0)
        message = HOSErrorMessage::kFileDoesNotExist;
    if (message) return HOSTask::taskWithError(HOSClientError(HOSClientErrorCodeInvalidArgument, message));
    if (!allNeededMessage_)
        return HOSTask::taskWithError(
            HOSClientError(HOSClientErrorCodeInvalidArgument, HOSErrorMessage::kEndpointNil));
    // The message's own per-operation checks run only after the local ones passed.
    return allNeededMessage_->validateRequestParamsInOperationType(operType_);
}

HOSTaskPtr HOSNetworkingRequestDelegate::buildInternalHttpRequest() {
    auto validation = validateRequestParams();
    if (validation->error()) return validation;
    HOS_LOG_DEBUG("%s", "start to build request");
    const auto& message = *allNeededMessage_;

    auto endpoint = platform::URL::parse(*message.endpoint());
    // An endpoint that does not parse or has no host fails the same way as a missing endpoint.
    if (!endpoint || endpoint->host().empty())
        return HOSTask::taskWithError(HOSClientError(HOSClientErrorCodeInvalidArgument,
                                                     HOSErrorMessage::kEndpointNil));
    const bool originHost = HOSUtil::isHosOriginBucketHost(endpoint->host());
    std::string realHost = endpoint->host();
    std::string urlText;
    if (originHost && message.bucketName()) {
        realHost = *message.bucketName() + "." + endpoint->host();
        urlText = origin(*endpoint, realHost);
    } else {
        urlText = *message.endpoint();
    }
    // An HTTP-DNS address only says where to connect: the URL keeps the
    // name, so the Host field, SNI and the certificate check still see it.
    std::optional<std::string> connectTo;
    // HTTP-DNS is asked only for origin hosts reached without a proxy, and only an answer that
    // differs from the name becomes a connect address.
    if (!isAccessViaProxy_ && originHost && isHttpdnsEnable_) {
        const std::string address = resolveHost(realHost);
        if (address != realHost) connectTo = address;
    }
    if (message.objectKey())
        urlText = hos_stringByAppendingPathComponentForURL(urlText, HOSUtil::encodeURL(*message.objectKey()));
    std::string query;
    // Pairs are joined in the order querys() yields them; an empty value gives the bare name, so
    // {"uploads": ""} adds "uploads". Values that are not strings are written by their
    // description.
    for (const auto& [name, value] : message.querys()) {
        const std::string text = value.isString() ? value.asString() : value.description();
        query += query.empty() ? "" : "&";
        query += text.empty() ? HOSUtil::encodeURL(name) : HOSUtil::encodeURL(name) + "=" + HOSUtil::encodeURL(text);
    }
    if (!query.empty()) urlText += "?" + query;
    HOS_LOG_DEBUG("built full url: %s", urlText.c_str());

    // A host containing ':' is an IPv6 literal and is bracketed in "Host".
    std::string hostHeader = realHost.find(':') == std::string::npos ? realHost : "[" + realHost + "]";
    // A non-origin host on the CNAME exclude list gets the bucket only in "Host"; the URL keeps
    // the bare host.
    if (!HOSUtil::isHosOriginBucketHost(realHost) && message.isHostInCnameExcludeList() && message.bucketName())
        hostHeader = *message.bucketName() + "." + realHost;
    // HTTP wants the port in "Host" unless it is the scheme's own; the
    // service and any proxy on the way route by what is sent.
    if (const auto port = endpoint->port(); port && *port != defaultPort(endpoint->scheme()))
        hostHeader += ":" + std::to_string(*port);

    auto url = platform::URL::parse(urlText);
    if (!url)
        return HOSTask::taskWithError(HOSClientError(HOSClientErrorCodeInvalidArgument,
                                                     HOSErrorMessage::kEndpointNil));
    auto request = std::make_shared<platform::URLRequest>(*url);
    // An answer that is not an address literal is logged and the request connects by name rather
    // than failing.
    if (connectTo && !request->setConnectToAddress(*connectTo))
        HOS_LOG_DEBUG("HTTP-DNS answer %s is no address literal, connecting by name", connectTo->c_str());
    request->setValue(hostHeader, "Host");
    // An object comes as it is stored, whatever Content-Encoding it was put
    // with: the service's CRC-64 is of those bytes, and a caller that stored
    // them compressed reads them back compressed. Naming the coding also
    // keeps the URL session from decoding the body.
    request->setValue("identity", "Accept-Encoding");
    if (message.httpMethod()) request->setHTTPMethod(*message.httpMethod());
    if (message.contentType()) request->setValue(*message.contentType(), "Content-Type");
    if (message.contentMd5()) request->setValue(*message.contentMd5(), "Content-MD5");
    if (message.date()) request->setValue(*message.date(), "Date");
    if (message.range()) request->setValue(*message.range(), "Range");
    if (message.contentSHA1()) request->setValue(*message.contentSHA1(), "x-hos-hash-sha1");
    // Caller headers are set after the fixed ones above.
    for (const auto& [name, value] : message.headerParams())
        request->setValue(value.isString() ? value.asString() : value.description(), name);
    // Headers are copied and masked only while logging is on, so the dump costs nothing otherwise.
    if (HOSLog::isLogEnable()) {
        platform::Dictionary headers;
        for (const auto& [name, value] : request->allHTTPHeaderFields()) headers.set(name, value);
        HOS_LOG_VERBOSE("buidlInternalHttpRequest -\nmethod: %s\nurl: %s\nheader: %s",
                        request->httpMethod().c_str(), urlText.c_str(), hosDescribeHeadersMasked(headers).c_str());
    }
    // Reached only on success: a build that fails leaves the earlier internalRequest in place.
    internalRequest_ = std::move(request);
    return HOSTask::taskWithResult(std::any());
}

}  // namespace pellix
