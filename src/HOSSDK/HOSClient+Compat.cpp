/*
 * Wraps the client's task-based transfers in callback calls. Each call builds a put, get or delete
 * request, starts it through the client's run queue with runWrapped, and reports the outcome to a
 * completion block, turning byte progress into a fraction along the way. The upload and download
 * calls return a new cancellation token source whose cancel reaches the request through a weak
 * observer; deletion returns nothing and cannot be cancelled by the caller. errorOf picks the
 * reported error in one fixed order for every call except resumableUploadFile, which maps the
 * outcome itself and leaves queueing to resumableUpload. Completion blocks are attached after
 * runWrapped's final progress report of 1.
 */
#include "HOSSDK/HOSClient.h"

#include <filesystem>

#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/HOSFileLog/HOSLog.h"
#include "platform/Paths.h"

namespace pellix {

namespace {

// Adapts a byte progress block to a fraction of the expected size. For example, total 512 of
// expected 2048 reports 0.25; the first argument, the bytes of one step, is ignored.
HOSProgressBlock fractionOf(HOSClient::HOSFractionBlock onProgress) {
    // Without a block the request gets no progress block at all, so nothing is reported.
    if (!onProgress) return nullptr;
    return [onProgress = std::move(onProgress)](std::int64_t, std::int64_t total, std::int64_t expected) {
        // A report whose expected size is zero is dropped rather than divided by zero.
        if (expected != 0) onProgress(static_cast<float>(total) / static_cast<float>(expected));
    };
}

// Starts `operation` for `request` as a run of the client's run queue (from
// the operation queue, in turn with the client's other transfers) and ends
// with its outcome, after the final progress report. The handle's cancel
// reaches the record at once: a run still waiting its turn then leaves the
// queue and ends with the cancel error without starting, and one under way
// stops its transfer (the record is checked before the operation starts too,
// for a cancel that comes as the turn does). No thread is held while the
// operation is under way: the operation's own work needs those threads, and
// a process that may start no more of them would otherwise wait for ever.
HOSTaskPtr runWrapped(HOSRunQueue& runs, const std::shared_ptr<HOSRequest>& request,
                      const HOSClient::HOSCancellationTokenSourcePtr& source, std::function<HOSTaskPtr()> operation,
                      HOSClient::HOSFractionBlock onProgress) {
    // A null source, as deletion passes, leaves the run with no outside cancel.
    if (source)
        source->token()->registerCancellationObserverWithBlock([weak = std::weak_ptr<HOSRequest>(request)] {
            // The lock fails once the record is gone, so a late cancel does nothing.
            if (auto r = weak.lock()) r->cancel();
        });
    return runs
        .run(
            [request, operation = std::move(operation)] {
                return request->isCancelled() ? HOSTask::taskWithError(HOSClient::cancelError()) : operation();
            },
            request->cancellationToken(), HOSClient::cancelError())
        // The record lives as long as its transfer: the handle's cancel
        // reaches it only through a weak reference.
        ->continueWithBlock([request, onProgress = std::move(onProgress)](const HOSTaskPtr& ended) -> std::any {
            // Reported whatever the outcome, failure and cancellation included, so a completion
            // block attached to the returned task runs after the bar reaches its end.
            if (onProgress) onProgress(1.0f);
            // The ended task is handed on, so later continuations read its error, cancellation or
            // result as if there were no wrapper.
            return ended;
        });
}

// Picks one error in this order: the task's error, then a cancel as the client's cancel error,
// then an exception as a generic caught-exception error without its reason. A nullptr means
// success.
platform::ErrorPtr errorOf(const HOSTaskPtr& task) {
    if (auto error = task->error()) return error;
    if (task->isCancelled()) return HOSClient::cancelError();
    if (task->exception()) return HOSClientError(HOSClientErrorCodeExceptionCaught);
    return nullptr;
}

void complete(const HOSTaskPtr& task, HOSClient::HOSCompletedBlock onCompleted) {
    task->continueWithBlock([onCompleted = std::move(onCompleted)](const HOSTaskPtr& t) -> std::any {
        if (onCompleted) {
            auto error = errorOf(t);
            // Success is exactly the absence of an error, so the two arguments never disagree.
            onCompleted(!error, error);
        }
        return std::any();
    });
}

std::shared_ptr<HOSPutObjectRequest> uploadRequest(const HOSOptString& contentType,
                                                  const platform::Dictionary& objectMeta,
                                                  const std::string& bucketName, const std::string& objectKey,
                                                  const HOSClient::HOSFractionBlock& onProgress) {
    // Shared by uploadData and uploadFile, which differ only in where the body comes from.
    auto request = std::make_shared<HOSPutObjectRequest>();
    request->setBucketName(bucketName);
    request->setObjectKey(objectKey);
    request->setObjectMeta(objectMeta);
    request->setContentType(contentType);
    request->setUploadProgress(fractionOf(onProgress));
    return request;
}

HOSClient::HOSCancellationTokenSourcePtr startUpload(HOSRunQueue& runs, const std::shared_ptr<HOSClient>& client,
                                                     const std::shared_ptr<HOSPutObjectRequest>& request,
                                                     HOSClient::HOSCompletedBlock onCompleted,
                                                     HOSClient::HOSFractionBlock onProgress) {
    // Each call gets its own source, which the caller keeps to cancel this one transfer.
    auto source = HOSCancellationTokenSource::cancellationTokenSource();
    complete(runWrapped(runs, request, source,
                        [client, request] { return client->putObject(request); }, std::move(onProgress)),
             std::move(onCompleted));
    return source;
}

}  // namespace

HOSClient::HOSCancellationTokenSourcePtr HOSClient::uploadData(const platform::Bytes& data,
                                                               const HOSOptString& contentType,
                                                               const platform::Dictionary& objectMeta,
                                                               const std::string& bucketName,
                                                               const std::string& objectKey,
                                                               HOSCompletedBlock onCompleted,
                                                               HOSFractionBlock onProgress) {
    auto request = uploadRequest(contentType, objectMeta, bucketName, objectKey, onProgress);
    request->setUploadingData(data);
    return startUpload(*state_->runQueue, worker(), request, std::move(onCompleted), std::move(onProgress));
}

HOSClient::HOSCancellationTokenSourcePtr HOSClient::uploadFile(const std::string& path,
                                                               const HOSOptString& contentType,
                                                               const platform::Dictionary& objectMeta,
                                                               const std::string& bucketName,
                                                               const std::string& objectKey,
                                                               HOSCompletedBlock onCompleted,
                                                               HOSFractionBlock onProgress) {
    auto request = uploadRequest(contentType, objectMeta, bucketName, objectKey, onProgress);
    request->setUploadingFileURL(platform::URL::fileURL(path));
    return startUpload(*state_->runQueue, worker(), request, std::move(onCompleted), std::move(onProgress));
}

HOSClient::HOSCancellationTokenSourcePtr HOSClient::downloadToDataFromBucket(const std::string& bucketName,
                                                                             const std::string& objectKey,
                                                                             HOSDataCompletedBlock onCompleted,
                                                                             HOSFractionBlock onProgress) {
    auto request = std::make_shared<HOSGetObjectRequest>();
    request->setBucketName(bucketName);
    request->setObjectKey(objectKey);
    request->setDownloadProgress(fractionOf(onProgress));
    auto source = HOSCancellationTokenSource::cancellationTokenSource();
    runWrapped(*state_->runQueue, request, source, [client = worker(), request] { return client->getObject(request); },
               std::move(onProgress))
        ->continueWithBlock([onCompleted = std::move(onCompleted)](const HOSTaskPtr& t) -> std::any {
            // Without a completion block the outcome is dropped.
            if (!onCompleted) return std::any();
            if (auto error = errorOf(t)) {
                // A failure passes no bytes at all, unlike success, which always passes a buffer.
                onCompleted(std::nullopt, error);
            } else {
                const auto* result = t->resultAs<HOSResultPtr>();
                auto get = result ? std::dynamic_pointer_cast<HOSGetObjectResult>(*result) : nullptr;
                // A result that is not a get result, or that carries no data, still counts as
                // success and delivers empty bytes.
                onCompleted(get && get->downloadedData() ? get->downloadedData() : platform::Bytes(), nullptr);
            }
            return std::any();
        });
    return source;
}

HOSClient::HOSCancellationTokenSourcePtr HOSClient::downloadToFileFromBucket(const std::string& bucketName,
                                                                             const std::string& objectKey,
                                                                             const std::string& path,
                                                                             HOSCompletedBlock onCompleted,
                                                                             HOSFractionBlock onProgress) {
    auto request = std::make_shared<HOSGetObjectRequest>();
    request->setBucketName(bucketName);
    request->setObjectKey(objectKey);
    // The body goes to the file at path, so the completion reports only success or failure.
    request->setDownloadToFileURL(platform::URL::fileURL(path));
    request->setDownloadProgress(fractionOf(onProgress));
    auto source = HOSCancellationTokenSource::cancellationTokenSource();
    complete(runWrapped(*state_->runQueue, request, source, [client = worker(), request] { return client->getObject(request); },
                        std::move(onProgress)),
             std::move(onCompleted));
    return source;
}

void HOSClient::deleteObjectInBucket(const std::string& bucketName, const std::string& objectKey,
                                     HOSCompletedBlock onCompleted) {
    auto request = std::make_shared<HOSDeleteObjectRequest>();
    request->setBucketName(bucketName);
    request->setObjectKey(objectKey);
    // With no source and no progress block, the delete cannot be cancelled by the caller and
    // reports no progress.
    complete(runWrapped(*state_->runQueue, request, nullptr, [client = worker(), request] { return client->deleteObject(request); },
                        nullptr),
             std::move(onCompleted));
}

HOSClient::HOSCancellationTokenSourcePtr HOSClient::resumableUploadFile(const std::string& path,
                                                                        const HOSOptString& contentType,
                                                                        const platform::Dictionary& objectMeta,
                                                                        const std::string& bucketName,
                                                                        const std::string& objectKey,
                                                                        HOSCompletedBlock onCompleted,
                                                                        HOSFractionBlock onProgress) {
    // The run-queue turn is taken inside resumableUpload. The source reaches the request only
    // through the two cancel paths set up below.
    auto source = HOSCancellationTokenSource::cancellationTokenSource();
    // Chains from an already finished empty task so that a failed file check and the upload's own
    // task both flow into the same outcome mapping below.
    HOSTask::taskWithResult(std::any())
        ->continueWithBlock([client = worker(), source, path, contentType, objectMeta, bucketName, objectKey,
                             onProgress = std::move(onProgress)](const HOSTaskPtr&) -> std::any {
            std::error_code ec;
            // Read as the first step of the run: a file that cannot be read
            // stops it before anything is sent.
            (void)std::filesystem::last_write_time(path, ec);
            if (ec)
                return HOSTask::taskWithError(platform::Error::make(
                    "NSPOSIXErrorDomain", ec.value(),
                    platform::Dictionary{{HOSErrorMessageKey, ec.message()}, {"NSFilePath", path}}));
            auto request = std::make_shared<HOSResumableUploadRequest>();
            request->setBucketName(bucketName);
            // Keeps the upload on cancel: the multipart run then leaves it and its record for a
            // later run with the same file instead of aborting it.
            request->setDeleteUploadIdOnCancelling(false);
            request->setContentType(contentType);
            request->setCompleteMetaHeader(objectMeta);
            // The upload id record goes in the caches directory, where a later call for the same
            // file finds it and resumes.
            request->setRecordDirectoryPath(platform::Paths::cachesDirectory());
            request->setUploadingFileURL(platform::URL::fileURL(path));
            request->setObjectKey(objectKey);
            // The progress block is stored in the request, so it holds the request weakly; a
            // strong capture would keep the request alive through itself.
            std::weak_ptr<HOSResumableUploadRequest> weak = request;
            request->setUploadProgress([weak, source, onProgress](std::int64_t bytes, std::int64_t total,
                                                                  std::int64_t expected) {
                if (onProgress && expected != 0)
                    onProgress(static_cast<float>(total) / static_cast<float>(expected));
                // Each progress report also polls for a cancel on the source and on its token, so
                // a request the observer missed is still stopped at the next report.
                if (source->isCancellationRequested() || source->token()->isCancellationRequested())
                    if (auto r = weak.lock()) r->cancel();
                HOS_LOG_DEBUG("%lld %lld %lld", static_cast<long long>(bytes), static_cast<long long>(total),
                              static_cast<long long>(expected));
            });
            // Also at once, not only at the next part: a cancel stops the
            // part on its way too.
            source->token()->registerCancellationObserverWithBlock([weak] {
                if (auto r = weak.lock()) r->cancel();
            });
            return client->resumableUpload(request);
        })
        ->continueWithBlock([onCompleted = std::move(onCompleted)](const HOSTaskPtr& task) -> std::any {
            if (!onCompleted) return std::any();
            // Cancellation is checked before the error here, and its error is built in this block
            // rather than taken from errorOf. An exception keeps its reason here.
            if (task->isCancelled()) {
                onCompleted(false, HOSClientError(HOSClientErrorCodeTaskCancelled, HOSErrorMessage::kTaskIsCancelled));
            } else if (task->error()) {
                onCompleted(false, task->error());
            } else if (const auto exception = task->exception()) {
                onCompleted(false, HOSCaughtExceptionError(exception->reason()));
            } else {
                onCompleted(true, nullptr);
            }
            return std::any();
        });
    return source;
}

}  // namespace pellix
