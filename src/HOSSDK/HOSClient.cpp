/*
 * Builds the client's shared state and sends every request through one path. The constructor
 * stores credentials and configuration, creates a three-wide operation queue and a run queue
 * bounded by the same width, normalises the endpoint and builds the networking stack from the
 * configuration. Most public calls look up an operation description and pass it to perform.
 * perform gathers the request parts, sets up a response parser and the message to sign, then hands
 * off to invokeRequest, which adds the content type, the CNAME-exclusion mark, interceptors and
 * the HTTPDNS switch before networking sends the request. Resumable uploads derive record and
 * part-info file paths here, and an abort deletes those files.
 */
#include "HOSSDK/HOSClient.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <strings.h>

#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/HOSFileLog/HOSLog.h"
#include "HOSSDK/HOSHttpResponseParser.h"
#include "HOSSDK/HOSPartInfoStore.h"
#include "HOSSDK/HOSRequestInterceptor.h"
#include "HOSSDK/HOSUtil.h"
#include "HOSSDK/NSDate+HOS.h"
#include "HOSSDK/NSString+HOS.h"
#include "platform/OperationQueue.h"

namespace pellix {

HOSClient::HOSClient(const std::string& endpoint, HOSCredentialProviderPtr credentialProvider,
                     std::shared_ptr<HOSClientConfiguration> clientConfiguration)
    : state_(std::make_shared<State>()) {
    state_->credentialProvider = std::move(credentialProvider);
    state_->clientConfiguration = std::move(clientConfiguration);
    auto queue = platform::OperationQueue::create("com.halvane.hos.client.operations");
    // This width of 3 also sets the run queue's bound below, so changing it changes both limits
    // together.
    queue->setMaxConcurrentOperationCount(3);
    state_->hosOperationExecutor = HOSExecutor::executorWithOperationQueue(queue);
    // The queue's width bounded the transfers while each held one of its
    // threads to its end; they now go on in continuations, so the bound is
    // kept where they run.
    state_->runQueue = HOSRunQueue::create(state_->hosOperationExecutor, queue->maxConcurrentOperationCount());
    // Trimmed before the scheme is added too: blanks in front would otherwise
    // end up between "https://" and the host.
    const std::string trimmed = hos_trim(endpoint);
    state_->endpoint = hos_trim(trimmed.find("://") == std::string::npos ? "https://" + trimmed : trimmed);
    HOSNetworkingConfiguration networkingConfiguration;
    // With no configuration, networking is built from a default-constructed
    // HOSNetworkingConfiguration.
    if (const auto& c = state_->clientConfiguration) {
        networkingConfiguration.maxRetryCount = c->maxRetryCount();
        networkingConfiguration.timeoutIntervalForRequest = c->timeoutIntervalForRequest();
        networkingConfiguration.timeoutIntervalForResource = c->timeoutIntervalForResource();
        networkingConfiguration.enableBackgroundTransmitService = c->enableBackgroundTransmitService();
        // The configuration getter's spelling is used as it stands.
        networkingConfiguration.backgroundSessionIdentifier = c->backgroundSesseionIdentifier();
        networkingConfiguration.proxyHost = c->proxyHost();
        networkingConfiguration.proxyPort = c->proxyPort();
        networkingConfiguration.maxConcurrentRequestCount = c->maxConcurrentRequestCount();
    }
    state_->networking = HOSNetworking::create(std::move(networkingConfiguration));
}

// This overload always supplies a fresh default configuration. The three-argument constructor
// accepts a null one, which is why later code checks clientConfiguration before using it.
HOSClient::HOSClient(const std::string& endpoint, HOSCredentialProviderPtr credentialProvider)
    : HOSClient(endpoint, std::move(credentialProvider), std::make_shared<HOSClientConfiguration>()) {}

HOSClient::~HOSClient() {
    // Networking is invalidated and its requests cancelled only when owner_ is set.
    if (owner_) state_->networking->invalidateAndCancel();
}

platform::ErrorPtr HOSClient::cancelError() {
    // The function-local static is built once, thread-safely, and the same error object is
    // returned to every caller.
    static const platform::ErrorPtr error =
        HOSClientError(HOSClientErrorCodeTaskCancelled, HOSErrorMessage::kTaskHasBeenCancelled);
    return error;
}

void HOSClient::enableCRC64WithFlag(std::uint64_t crcFlag, HOSNetworkingRequestDelegate& request) const {
    // An explicit On or Off flag overrides the configuration. Any other value falls back to the
    // configuration's crc64Verifiable, or to false when there is no configuration.
    if (crcFlag == HOSCrcFlagOn)
        request.setCrc64Verifiable(true);
    else if (crcFlag == HOSCrcFlagOff)
        request.setCrc64Verifiable(false);
    else
        request.setCrc64Verifiable(state_->clientConfiguration && state_->clientConfiguration->crc64Verifiable());
}

HOSTaskPtr HOSClient::invokeRequest(const HOSNetworkingRequestDelegatePtr& request, bool requireAuthentication) {
    auto& message = *request->allNeededMessage();
    const auto method = message.httpMethod().value_or("");
    // A content type is guessed only for POST and PUT that lack one. The guess comes from the
    // uploading file's path when a file is uploaded, otherwise from the object key.
    if (!hos_isNotEmpty(message.contentType()) && (method == "POST" || method == "PUT")) {
        std::optional<std::string> path;
        if (request->uploadingFileURL()) path = request->uploadingFileURL()->path();
        message.setContentType(HOSUtil::detemineMimeTypeForFilePath(path, message.objectKey()));
    }
    if (state_->clientConfiguration) {
        for (const auto& entry : state_->clientConfiguration->cnameExcludeList()) {
            if (state_->endpoint.size() >= entry.size() &&
                state_->endpoint.compare(state_->endpoint.size() - entry.size(), entry.size(), entry) == 0) {
                message.setIsHostInCnameExcludeList(true);
                break;
            }
        }
    }
    // The user-agent interceptor is always added. The signer is added only when the request needs
    // authentication, so unauthenticated requests go out unsigned.
    request->mutableInterceptors().push_back(std::make_shared<HOSUASettingInterceptor>(state_->clientConfiguration));
    if (requireAuthentication)
        request->mutableInterceptors().push_back(std::make_shared<HOSSignerInterceptor>(state_->credentialProvider));
    request->setIsHttpdnsEnable(state_->clientConfiguration && state_->clientConfiguration->isHttpdnsEnable());
    return state_->networking->sendRequest(request);
}

// Order matters: the CRC flag must be set on the delegate before the parser reads it, and the
// parser must be set before the message and the send.
HOSTaskPtr HOSClient::perform(const HOSOperation& operation, HOSRequest& record) {
    const auto& state = record.requestDelegate();
    if (operation.crc == HOSCrcRule::Verify) enableCRC64WithFlag(record.crcFlag(), *state);
    HOSRequestParts parts;
    // The subresource travels as a query key with an empty value, for example "?acl=".
    if (operation.subresource) parts.query.set(operation.subresource, "");
    operation.collect(record, *state, parts);
    // When collect reports a problem, an error task is returned and nothing is sent.
    if (parts.invalid) return HOSTask::taskWithError(parts.invalid);
    auto parser = std::make_shared<HOSHttpResponseParser>(operation.type);
    // With the None rule, the parser does no CRC at all. With any rule other than Verify, the
    // parser takes whatever flag the delegate already holds.
    if (operation.crc != HOSCrcRule::None) parser->setCrc64Verifiable(state->crc64Verifiable());
    // The body reaches a receive block through the parser, which carries the
    // CRC over what it hands on.
    parser->setOnRecieveBlock(state->onRecieveData());
    parser->setDownloadingFileURL(parts.downloadToFileURL);
    // From the headers as sent: the caller's own headers may ask for it too.
    for (const auto& [name, value] : parts.headers)
        if (::strcasecmp(name.c_str(), "x-hos-callback") == 0) parser->setCallbackAsked(true);
    // A destination that stops taking bytes is given what a silent server is.
    const auto& configuration = state_->clientConfiguration;
    // A configured request timeout of zero or less counts as unset, and the platform default is
    // used instead.
    parser->setDestinationTimeout(configuration && configuration->timeoutIntervalForRequest() > 0
                                      ? configuration->timeoutIntervalForRequest()
                                      : platform::URLRequest::kDefaultTimeoutInterval);
    state->setResponseParser(parser);
    // A service-level call sends neither bucket nor key, and a bucket-level call drops only the
    // key. This holds even if the caller set them on the request.
    if (operation.target == HOSTarget::Service) parts.bucketName.reset();
    if (operation.target != HOSTarget::Object) parts.objectKey.reset();
    // The date is taken from the skew-corrected clock, so it matches the service's time.
    state->setAllNeededMessage(std::make_shared<HOSAllRequestNeededMessage>(
        state_->endpoint, operation.verb, parts.bucketName, parts.objectKey, parts.contentType, parts.contentMd5,
        parts.range, hos_asStringValue(hos_clockSkewFixedDate()), std::move(parts.headers), std::move(parts.query),
        parts.contentSHA1));
    state->setOperType(operation.type);
    return invokeRequest(state, record.isAuthenticationRequired());
}

HOSTaskPtr HOSClient::headObject(const std::shared_ptr<HOSHeadObjectRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeHeadObject), *request);
}

HOSTaskPtr HOSClient::getObject(const std::shared_ptr<HOSGetObjectRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeGetObject), *request);
}

HOSTaskPtr HOSClient::putObject(const std::shared_ptr<HOSPutObjectRequest>& request) {
    return perform(*hosOperation(HOSOperationTypePutObject), *request);
}

HOSTaskPtr HOSClient::appendObject(const std::shared_ptr<HOSAppendObjectRequest>& request) {
    return appendObject(request, std::nullopt);
}

HOSTaskPtr HOSClient::appendObject(const std::shared_ptr<HOSAppendObjectRequest>& request, HOSOptString crc64ecma) {
    request->requestDelegate()->setLastCRC(std::move(crc64ecma));
    return perform(*hosOperation(HOSOperationTypeAppendObject), *request);
}

HOSTaskPtr HOSClient::deleteObject(const std::shared_ptr<HOSDeleteObjectRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeDeleteObject), *request);
}

HOSTaskPtr HOSClient::getService(const std::shared_ptr<HOSGetServiceRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeGetService), *request);
}

HOSTaskPtr HOSClient::createBucket(const std::shared_ptr<HOSCreateBucketRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeCreateBucket), *request);
}

HOSTaskPtr HOSClient::deleteBucket(const std::shared_ptr<HOSDeleteBucketRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeDeleteBucket), *request);
}

HOSTaskPtr HOSClient::getBucket(const std::shared_ptr<HOSGetBucketRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeGetBucket), *request);
}

HOSTaskPtr HOSClient::getBucketACL(const std::shared_ptr<HOSGetBucketACLRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeGetBucketACL), *request);
}

HOSTaskPtr HOSClient::getObjectACL(const std::shared_ptr<HOSGetObjectACLRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeGetObjectACL), *request);
}

HOSTaskPtr HOSClient::putObjectACL(const std::shared_ptr<HOSPutObjectACLRequest>& request) {
    return perform(*hosOperation(HOSOperationTypePutObjectACL), *request);
}

HOSTaskPtr HOSClient::deleteMultipleObjects(const std::shared_ptr<HOSDeleteMultipleObjectsRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeDeleteMultipleObjects), *request);
}

HOSTaskPtr HOSClient::copyObject(const std::shared_ptr<HOSCopyObjectRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeCopyObject), *request);
}

HOSTaskPtr HOSClient::triggerCallBack(const std::shared_ptr<HOSCallBackRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeTriggerCallBack), *request);
}

// This call is synchronous: it blocks the calling thread until the HEAD request finishes.
bool HOSClient::doesObjectExistInBucket(const std::string& bucketName, const std::string& objectKey,
                                        platform::ErrorPtr* error) {
    auto request = std::make_shared<HOSHeadObjectRequest>();
    request->setBucketName(bucketName);
    request->setObjectKey(objectKey);
    auto task = headObject(request);
    task->waitUntilFinished();
    const auto& failure = task->error();
    if (!failure) return true;
    // A server error with code -404 means the object is absent: the result is false and error is
    // left untouched. Any other failure also returns false but fills error, when it is given, so
    // the caller can tell the two apart.
    const bool absent = failure->domain() == HOSServerErrorDomain && failure->code() == -404;
    if (!absent && error) *error = failure;
    return false;
}

HOSTaskPtr HOSClient::multipartUploadInit(const std::shared_ptr<HOSInitMultipartUploadRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeInitMultipartUpload), *request);
}

HOSTaskPtr HOSClient::uploadPart(const std::shared_ptr<HOSUploadPartRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeUploadPart), *request);
}

HOSTaskPtr HOSClient::completeMultipartUpload(const std::shared_ptr<HOSCompleteMultipartUploadRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeCompleteMultipartUpload), *request);
}

HOSTaskPtr HOSClient::abortMultipartUpload(const std::shared_ptr<HOSAbortMultipartUploadRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeAbortMultipartUpload), *request);
}

HOSTaskPtr HOSClient::listParts(const std::shared_ptr<HOSListPartsRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeListParts), *request);
}

HOSTaskPtr HOSClient::listMultipartUploads(const std::shared_ptr<HOSListMultipartUploadsRequest>& request) {
    return perform(*hosOperation(HOSOperationTypeListMultipartUploads), *request);
}

HOSTaskPtr HOSClient::abortResumableMultipartUpload(const std::shared_ptr<HOSResumableUploadRequest>& request) {
    // Record naming is always the non-sequential form here, with record-file cleanup turned on.
    return abortMultipartUpload(request, false, true);
}

std::string hosResumableRecordFilePath(const HOSMultipartUploadRequest& record, const std::string& directory,
                                       bool sequential) {
    // The name joins MD5, bucket, key and part size with no separators, then adds suffixes for
    // sequential mode and CRC. The file name is the MD5 of that text, so any change in these
    // inputs points to a different record.
    std::string name = record.md5String().value_or("") + record.bucketName().value_or("") +
                       record.objectKey().value_or("") + std::to_string(record.partSize());
    if (sequential) name += "-sequential";
    if (record.crcFlag() == HOSCrcFlagOn) name += "-crc64";
    return directory + "/" + HOSUtil::dataMD5String(platform::Bytes(name.begin(), name.end()));
}

std::optional<std::string> hosPartInfoFilePath(const std::string& uploadId) {
    // The id comes from the service or from a record file: as a file name it
    // must not leave the folder ("..", a slash) nor be cut short (NUL).
    if (uploadId.empty() || uploadId == "." || uploadId == ".." ||
        uploadId.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return std::nullopt;
    // The result has the form "<documents>/<kHOSPartInfosDirectoryName>/<uploadId>".
    return hos_documentDirectory() + "/" + kHOSPartInfosDirectoryName + "/" + uploadId;
}

namespace {
void removeIfPresent(const std::string& path) {
    std::error_code ec;
    // A missing file is not an error, and a failed removal is only logged.
    if (std::filesystem::exists(path, ec) && !std::filesystem::remove(path, ec) && ec)
        HOS_LOG_DEBUG("[HOSSDKError]: %s", ec.message().c_str());
}
}  // namespace

HOSTaskPtr HOSClient::abortMultipartUpload(const std::shared_ptr<HOSMultipartUploadRequest>& request, bool sequential,
                                           bool resumable) {
    // The abort copies bucket, key and upload id from the request. Record cleanup below is done
    // only for a resumable request when resumable is true.
    auto abort = std::make_shared<HOSAbortMultipartUploadRequest>();
    abort->setBucketName(request->bucketName());
    abort->setObjectKey(request->objectKey());
    abort->setUploadId(request->uploadId());
    const auto* resumableRecord = dynamic_cast<const HOSResumableUploadRequest*>(request.get());
    if (resumable && resumableRecord) {
        const auto recordPath =
            hosResumableRecordFilePath(*request, resumableRecord->recordDirectoryPath().value_or(""), sequential);
        // With no id on the request, the whole record file's contents are used as the upload id to
        // abort.
        if (!request->uploadId()) {
            std::ifstream in(recordPath, std::ios::binary);
            if (in) abort->setUploadId(std::string(std::istreambuf_iterator<char>(in), {}));
        }
        // The record file is deleted before the abort is sent, whatever the abort's outcome.
        removeIfPresent(recordPath);
        // Part information is looked up by the request's own upload id. An id read from the record
        // file goes only into the abort request.
        if (request->uploadId()) {
            if (auto partInfoPath = hosPartInfoFilePath(*request->uploadId()))
                HOSPartInfoStore::remove(*partInfoPath);
            else
                HOS_LOG_DEBUG("[HOSSDKError]: %s", "the upload id is not a file name; no part information removed");
        }
    }
    // The abort is sent even when the upload id is still unset.
    return abortMultipartUpload(abort);
}

}  // namespace pellix
