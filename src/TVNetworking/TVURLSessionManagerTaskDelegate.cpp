#include "TVNetworking/TVURLSessionManagerTaskDelegate.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "TVNetworking/TVURLSessionManager.h"
#include "platform/NotificationCenter.h"
#include "platform/URLError.h"
#include "platform/ReceivedBody.h"

namespace pellix {

namespace {

platform::Dictionary errorAsDictionary(const platform::ErrorPtr& error) {
    platform::Dictionary d;
    d.set("domain", error->domain());
    d.set("code", error->code());
    d.set("description", error->localizedDescription());
    return d;
}

std::string addressText(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// The failure of a serializer that threw `thrown` over the body `data`.
platform::ErrorPtr serializerFailure(const TVURLSessionTask& task, const TVURLResponseSerialization* serializer,
                                     const TVResponseData& data, std::exception_ptr thrown) {
    const auto* named = dynamic_cast<const TVHTTPResponseSerializer*>(serializer);
    const std::string who = named ? named->className() : "the response serializer";
    const std::string body = std::to_string(data ? data->size() : 0) + "-byte response";
    const auto url = task.currentRequest().url();
    const auto cannotDecode = [&](const std::string& description) {
        return platform::Error::make(TVURLResponseSerializationErrorDomain, kTVURLErrorCannotDecodeContentData,
                                     platform::Dictionary{{platform::Error::kLocalizedDescriptionKey, description},
                                                          {platform::Error::kURLErrorFailingURLErrorKey,
                                                           url.absoluteString()}});
    };
    try {
        std::rethrow_exception(std::move(thrown));
    } catch (const std::bad_alloc&) {
        return platform::URLError::make(platform::URLError::DataLengthExceedsMaximum, url,
                                        "there is not enough memory to decode the " + body + " with " + who);
    } catch (const std::exception& e) {
        return cannotDecode(who + " threw an exception while it decoded the " + body + ": " + e.what());
    } catch (...) {
        return cannotDecode(who + " threw an exception that is no std::exception while it decoded the " + body);
    }
}

}  // namespace

platform::ErrorPtr TVMoveDownloadedFile(const TVURLSessionTaskPtr& task, const platform::URL& from,
                                        const platform::URL& to) {
    namespace fs = std::filesystem;
    const std::string src = from.path(), dst = to.path();
    std::error_code ec;
    if (!to.isFileURL()) {
        ec = std::make_error_code(std::errc::invalid_argument);
    } else if (fs::exists(dst, ec)) {
        // The platform's file manager never replaces an existing file.
        ec = std::make_error_code(std::errc::file_exists);
    } else {
        ec.clear();
        fs::rename(src, dst, ec);
        if (ec == std::errc::cross_device_link) {
            ec.clear();
            fs::copy_file(src, dst, ec);
            if (!ec) fs::remove(src, ec);
        }
    }
    if (!ec) return nullptr;
    platform::Dictionary userInfo;
    userInfo.set("NSSourceFilePathErrorKey", src);
    userInfo.set("NSDestinationFilePath", dst);
    userInfo.set(platform::Error::kLocalizedDescriptionKey, "The downloaded file could not be moved to " + dst + ": " +
                                                                ec.message());
    auto error = platform::Error::make(TVNetworkingFileErrorDomain, ec.value(), userInfo);
    platform::NotificationCenter::defaultCenter().post(TVURLSessionDownloadTaskDidFailToMoveFileNotification, task,
                                                       userInfo);
    return error;
}

std::shared_ptr<TVURLSessionManagerTaskDelegate> TVURLSessionManagerTaskDelegate::create(
    const TVURLSessionTaskPtr& task) {
    auto delegate = std::shared_ptr<TVURLSessionManagerTaskDelegate>(new TVURLSessionManagerTaskDelegate(task));
    std::weak_ptr<TVURLSessionManagerTaskDelegate> weakDelegate = delegate;
    std::weak_ptr<TVURLSessionTask> weakTask = task;
    for (const auto& progress : {delegate->uploadProgress_, delegate->downloadProgress_}) {
        progress->update(platform::URLSessionTask::kTransferSizeUnknown, 0);
        progress->setCancellable(true);
        progress->setCancellationHandler([weakTask] {
            if (auto t = weakTask.lock()) t->cancel();
        });
        progress->setPausable(true);
        progress->setPausingHandler([weakTask] {
            if (auto t = weakTask.lock()) t->suspend();
        });
        progress->setResumingHandler([weakTask] {
            if (auto t = weakTask.lock()) t->resume();
        });
        progress->setFractionCompletedObserver([weakDelegate](TVProgress& p) {
            if (auto d = weakDelegate.lock()) d->progressChanged(p);
        });
    }
    return delegate;
}

TVURLSessionManagerTaskDelegate::TVURLSessionManagerTaskDelegate(const TVURLSessionTaskPtr& task) : task_(task) {}

void TVURLSessionManagerTaskDelegate::setUploadProgressBlock(TVProgressBlock b) {
    std::lock_guard lock(blockMutex_);
    uploadProgressBlock_ = std::move(b);
}

void TVURLSessionManagerTaskDelegate::setDownloadProgressBlock(TVProgressBlock b) {
    std::lock_guard lock(blockMutex_);
    downloadProgressBlock_ = std::move(b);
}

void TVURLSessionManagerTaskDelegate::progressChanged(TVProgress& progress) {
    TVProgressBlock block;
    {
        std::lock_guard lock(blockMutex_);
        if (&progress == downloadProgress_.get())
            block = downloadProgressBlock_;
        else if (&progress == uploadProgress_.get())
            block = uploadProgressBlock_;
    }
    if (block) block(progress);
}

void TVURLSessionManagerTaskDelegate::setDownloadFileURL(std::optional<platform::URL> url,
                                                         platform::ErrorPtr moveError) {
    downloadFileURL_ = std::move(url);
    moveError_ = std::move(moveError);
}

void TVURLSessionManagerTaskDelegate::didReceiveData(const platform::Bytes& data) {
    const std::int64_t expected = task_->countOfBytesExpectedToReceive();
    downloadProgress_->update(expected, task_->countOfBytesReceived());
    if (!mutableData_ || overLimit_) return;
    if (maximumBodyLength_) {
        // Counted on what is kept, which is the decoded body: a small
        // compressed answer may inflate far past its announced length.
        const auto kept = static_cast<std::int64_t>(mutableData_->size() + data.size());
        if (kept > *maximumBodyLength_ || expected > *maximumBodyLength_) {
            const std::string what = "the response body is larger than the " +
                                     std::to_string(*maximumBodyLength_) + " bytes allowed for it";
            overLimit_ = platform::URLError::make(platform::URLError::DataLengthExceedsMaximum,
                                                  task_->currentRequest().url(), what);
            platform::Bytes().swap(*mutableData_);
            task_->cancel();
            return;
        }
    }
    // Grown toward the announced length in steps, not set aside for it at
    // once: the length is the server's word until the bytes come.
    platform::received_body::append(*mutableData_, data.data(), data.size(), expected);
}

void TVURLSessionManagerTaskDelegate::didSendBodyData() {
    uploadProgress_->update(task_->countOfBytesExpectedToSend(), task_->countOfBytesSent());
}

void TVURLSessionManagerTaskDelegate::didWriteData(std::int64_t totalBytesWritten,
                                                   std::int64_t totalBytesExpectedToWrite) {
    downloadProgress_->update(totalBytesExpectedToWrite, totalBytesWritten);
}

void TVURLSessionManagerTaskDelegate::didFinishDownloadingToURL(const std::shared_ptr<platform::URLSession>& session,
                                                                const platform::URL& location) {
    downloadFileURL_.reset();
    moveError_ = nullptr;
    if (!downloadTaskDidFinishDownloading_) return;
    downloadFileURL_ = downloadTaskDidFinishDownloading_(session, task_, location);
    if (downloadFileURL_) moveError_ = TVMoveDownloadedFile(task_, location, *downloadFileURL_);
}

void TVURLSessionManagerTaskDelegate::didCompleteWithError(const std::shared_ptr<platform::URLSession>&,
                                                           platform::ErrorPtr error) {
    auto manager = manager_.lock();
    auto info = std::make_shared<TVTaskCompletionUserInfo>();
    platform::Dictionary userInfo;
    info->responseSerializer = responseSerializer_;
    userInfo.set(TVNetworkingTaskDidCompleteResponseSerializerKey, addressText(responseSerializer_.get()));

    // The growing buffer becomes the body as it is, without a copy, and is
    // let go here; the serializer, a raw response object, the completion
    // record and the notification then share that one buffer.
    TVResponseData data;
    if (mutableData_) {
        platform::received_body::fit(*mutableData_);
        data = TVResponseData(std::move(*mutableData_));
        mutableData_.reset();
    }
    if (downloadFileURL_) {
        info->assetPath = downloadFileURL_;
        userInfo.set(TVNetworkingTaskDidCompleteAssetPathKey, downloadFileURL_->absoluteString());
    } else if (data) {
        info->responseData = data;
        userInfo.set(TVNetworkingTaskDidCompleteResponseDataKey, data.asValue());
    }

    auto queue = manager ? manager->completionQueue() : nullptr;
    if (!queue) queue = platform::DispatchQueue::main();
    auto group = manager ? manager->completionGroup() : nullptr;
    if (!group) group = url_session_manager_completion_group();

    auto task = task_;
    auto handler = completionHandler_;
    auto finish = [task, handler, queue, group](std::shared_ptr<TVTaskCompletionUserInfo> info,
                                                platform::Dictionary userInfo) {
        // The user info is moved along, not copied: it may hold a large
        // decoded answer.
        group->async(queue, [task, handler, info, userInfo = std::move(userInfo)]() mutable {
            task->setCompletionUserInfo(info);
            if (handler) handler(task->response(), info->serializedResponse, info->error);
            platform::DispatchQueue::main()->async([task, userInfo = std::move(userInfo)]() mutable {
                platform::NotificationCenter::defaultCenter().post(TVNetworkingTaskDidCompleteNotification, task,
                                                                   std::move(userInfo));
            });
        });
    };

    // A body cut off at its bound ends with that, not with the cancellation
    // that cut it.
    if (overLimit_) error = overLimit_;
    // A download that could not be put where it was asked to go has failed:
    // its caller must not read a file that is not there.
    if (!error && moveError_) error = moveError_;
    if (error) {
        info->error = error;
        userInfo.set(TVNetworkingTaskDidCompleteErrorKey, errorAsDictionary(error));
        finish(std::move(info), std::move(userInfo));
        return;
    }

    auto serializer = responseSerializer_;
    auto fileURL = downloadFileURL_;
    url_session_manager_processing_queue()->async(
        [task, serializer, fileURL, data = std::move(data), info, userInfo = std::move(userInfo), finish]() mutable {
            platform::ErrorPtr serializationError;
            // Whatever the serializer throws (a decoded answer far larger
            // than its body may not fit in memory) ends the task as a
            // failure: escaping here, it would only be logged by the queue,
            // and the caller would hear nothing.
            try {
                TVResponseObject object;
                if (serializer) object = serializer->responseObject(task->response(), data, &serializationError);
                if (fileURL) object = TVResponseObject(platform::Value(fileURL->absoluteString()));
                // The notification needs a Value of its own (bytes are shared
                // by it, a decoded tree copied once).
                info->serializedResponse = std::move(object);
                if (const platform::Value* v = info->serializedResponse.value())
                    userInfo.set(TVNetworkingTaskDidCompleteSerializedResponseKey, *v);
            } catch (...) {
                info->serializedResponse = TVResponseObject();
                userInfo.erase(TVNetworkingTaskDidCompleteSerializedResponseKey);
                serializationError = serializerFailure(*task, serializer.get(), data, std::current_exception());
            }
            if (serializationError) {
                info->error = serializationError;
                userInfo.set(TVNetworkingTaskDidCompleteErrorKey, errorAsDictionary(serializationError));
            }
            finish(std::move(info), std::move(userInfo));
        });
}

}  // namespace pellix
