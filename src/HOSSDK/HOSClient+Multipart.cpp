// The multipart upload engine of HOSClient: checks, part sizing, the record
// file of a resumable upload, reconciliation with the service's part list,
// initiation, the part phase (parallel or sequential), completion with the
// whole object's CRC-64 folded from the parts, and abort.
//
// A run never waits for a request of its own: each step goes on in a
// continuation of the request before it. The requests' own work runs on the
// shared worker threads, and a run that held those threads while it waited
// could leave none to do it (a process that may start no more threads).
// Since a run holds no thread, the operation queue's width no longer bounds
// how many are under way: each waits its turn in the client's run queue.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "HOSSDK/HOSClient.h"
#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/HOSFileLog/HOSLog.h"
#include "HOSSDK/HOSPartInfoStore.h"
#include "HOSSDK/HOSTask/HOSTaskCompletionSource.h"
#include "HOSSDK/HOSUtil.h"
#include "HOSSDK/NSString+HOS.h"
#include "platform/KeyedArchive.h"
#include "platform/OperationQueue.h"

namespace pellix {

namespace {

// Serialises the recording of finished parts across every run of every
// client (list, part-information file, byte counter, failure, progress).
std::mutex& partLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

platform::ErrorPtr invalid(const char* message) {
    return HOSClientError(HOSClientErrorCodeInvalidArgument, message);
}

std::optional<std::uint64_t> unsignedOf(const platform::Value* value) {
    if (!value) return std::nullopt;
    if (const auto* text = value->stringIf()) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
        if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
        return n;
    }
    if (value->isInt() && value->asInt() >= 0) return static_cast<std::uint64_t>(value->asInt());
    if (value->isUInt()) return value->asUInt();
    return std::nullopt;
}

std::optional<std::uint64_t> unsignedOf(const HOSOptString& text) {
    if (!text) return std::nullopt;
    platform::Value v(*text);
    return unsignedOf(&v);
}

// Reads exactly `length` bytes at `offset`; false when the file is shorter
// or unreadable (errno tells which).
bool readPart(int fd, std::uint64_t offset, platform::Bytes& out, std::size_t length) {
    out.resize(length);
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::shared_ptr<HOSResult> resultOfTask(const HOSTaskPtr& task) {
    const auto* r = task->resultAs<HOSResultPtr>();
    return r ? *r : nullptr;
}

// A task that did not end with a result, as the run reports it: an error as
// is, a cancellation or an exception as a storage error.
HOSTaskPtr failureOf(const HOSTaskPtr& task) {
    if (task->error()) return task;
    if (task->isCancelled()) return HOSTask::taskWithError(HOSClient::cancelError());
    if (auto exception = task->exception())
        return HOSTask::taskWithError(HOSClientError(HOSClientErrorCodeExceptionCaught, exception->reason()));
    return nullptr;
}

class MultipartRun : public std::enable_shared_from_this<MultipartRun> {
public:
    MultipartRun(std::shared_ptr<HOSClient> client, std::shared_ptr<HOSMultipartUploadRequest> request,
                 bool resumable, bool sequential)
        : client_(std::move(client)),
          request_(std::move(request)),
          resumableRecord_(dynamic_cast<HOSResumableUploadRequest*>(request_.get())),
          resumable_(resumable),
          sequential_(sequential),
          crcOn_(request_->crcFlag() == HOSCrcFlagOn),
          path_(request_->uploadingFileURL()->path()) {}
    ~MultipartRun() {
        if (fd_ >= 0) ::close(fd_);
    }

    // The run's task: an HOSResumableUploadResult, or the failure.
    HOSTaskPtr start();

private:
    // Each step's task ends with an empty result, or with the failure that
    // ends the run.
    HOSTaskPtr reconcile();
    HOSTaskPtr listFrom(std::int32_t marker, std::shared_ptr<platform::Array> listed);
    HOSTaskPtr checkListedParts(const platform::Array& listed);
    HOSTaskPtr takeListedParts(const platform::Array& listed);
    HOSTaskPtr initiate();
    HOSTaskPtr partPhase();
    // Completes the upload, or gives it up after a failed part phase.
    HOSTaskPtr afterPartPhase(const HOSTaskPtr& phase);
    // Ends the run as `failed` once it has an upload: aborted when the run
    // gives it up (a plain run always; a resumable one when it deletes the
    // upload on cancelling, or could not keep its record), else kept for a
    // later run.
    HOSTaskPtr giveUp(HOSTaskPtr failed);
    // Sends parts while there is room for one more (5 at a time, or one when
    // sequential) and ends the part phase once none is left to send or wait for.
    void sendParts();
    void partEnded();
    void finishPartPhase();
    HOSTaskPtr sendPart(std::int32_t number, platform::Bytes data);
    void recordPart(const HOSPartInfoPtr& part);
    HOSTaskPtr complete();
    // Aborts the upload, then ends as `failed`.
    HOSTaskPtr abortThen(HOSTaskPtr failed, std::function<void()> afterwards = {});
    void openStore(const std::string& uploadId);
    void closeStore();
    std::size_t partLength(std::uint64_t number) const {
        const std::uint64_t size = request_->partSize();
        return static_cast<std::size_t>(number == partCount_ ? fileSize_ - size * (number - 1) : size);
    }
    bool deleteOnCancel() const { return resumableRecord_ && resumableRecord_->deleteUploadIdOnCancelling(); }

    // A worker over the caller's client: the run may outlive that client.
    const std::shared_ptr<HOSClient> client_;
    std::shared_ptr<HOSMultipartUploadRequest> request_;
    HOSResumableUploadRequest* resumableRecord_;
    const bool resumable_;
    const bool sequential_;
    const bool crcOn_;
    const std::string path_;
    std::uint64_t fileSize_ = 0;
    std::uint64_t partCount_ = 0;
    std::optional<std::string> recordPath_;
    std::unique_ptr<HOSPartInfoStore> store_;
    // Guarded by partLock() while the part phase runs.
    std::uint64_t uploadedLength_ = 0;
    std::vector<HOSPartInfoPtr> finished_;
    HOSTaskPtr errorTask_;
    std::set<std::int32_t> present_;
    std::string uploadId_;
    // The part phase, guarded by phaseLock_.
    std::mutex phaseLock_;
    int fd_ = -1;
    std::shared_ptr<HOSTaskCompletionSource> phase_;
    std::uint64_t next_ = 1;
    int sending_ = 0;
    bool stopped_ = false;  // cancelled, or a part could not be read or sent in turn
    HOSTaskPtr readFailure_;
};

void MultipartRun::openStore(const std::string& uploadId) {
    if (store_ && store_->path() == hosPartInfoFilePath(uploadId)) return;
    store_.reset();
    const auto path = hosPartInfoFilePath(uploadId);
    if (!path) {
        HOS_LOG_ERROR("create local partInfo file failed!");
        return;
    }
    const auto directory = std::filesystem::path(*path).parent_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(directory, ec) && !std::filesystem::create_directory(directory, ec))
        HOS_LOG_ERROR("create Directory(%s) failed!", directory.c_str());
    store_ = std::make_unique<HOSPartInfoStore>(*path);
    store_->open();
}

void MultipartRun::closeStore() {
    if (!store_) return;
    if (auto error = store_->close()) HOS_LOG_DEBUG("[Error]: %s", error->description().c_str());
    store_.reset();
}

HOSTaskPtr MultipartRun::start() {
    uploadedLength_ = 0;
    std::error_code ec;
    fileSize_ = std::filesystem::file_size(path_, ec);
    if (ec) return HOSTask::taskWithError(HOSFileError(ec.value(), path_));
    partCount_ = HOSClient::judgePartSizeForMultipartRequest(*request_, fileSize_);
    if (request_->isCancelled()) return HOSTask::taskWithError(HOSClient::cancelError());

    if (resumable_) {
        auto md5 = HOSUtil::fileMD5String(path_);
        if (!md5) return HOSTask::taskWithError(HOSFileError(errno ? errno : EIO, path_));
        request_->setMd5String(md5);
        if (hos_isNotEmpty(resumableRecord_->recordDirectoryPath())) {
            recordPath_ =
                hosResumableRecordFilePath(*request_, *resumableRecord_->recordDirectoryPath(), sequential_);
            if (std::filesystem::exists(*recordPath_, ec)) {
                std::ifstream in(*recordPath_, std::ios::binary);
                uploadId_.assign(std::istreambuf_iterator<char>(in), {});
            } else {
                std::ofstream(*recordPath_, std::ios::binary);
            }
            HOS_LOG_VERBOSE("local uploadId: %s,recordFilePath: %s", uploadId_.c_str(), recordPath_->c_str());
        }
    }

    auto self = shared_from_this();
    auto found = uploadId_.empty() ? HOSTask::taskWithResult(std::any()) : reconcile();
    return found
        ->continueWithBlock([self](const HOSTaskPtr& task) -> std::any {
            if (auto failed = failureOf(task)) return failed;
            if (self->resumable_ && !self->present_.empty() && self->request_->uploadProgress() &&
                self->fileSize_ != 0)
                self->request_->uploadProgress()(0, static_cast<std::int64_t>(self->uploadedLength_),
                                                 static_cast<std::int64_t>(self->fileSize_));
            if (self->uploadId_.empty()) return self->initiate();
            return std::any();
        })
        ->continueWithBlock([self](const HOSTaskPtr& task) -> std::any {
            if (auto failed = failureOf(task)) return failed;
            self->request_->setUploadId(self->uploadId_);
            // Also when the cancel came while the upload was being initiated:
            // the upload the service opened for it would stay open for good.
            if (self->request_->isCancelled()) return self->giveUp(HOSTask::taskWithError(HOSClient::cancelError()));
            return self->partPhase()->continueWithBlock([self](const HOSTaskPtr& phase) -> std::any {
                return self->afterPartPhase(phase);
            });
        });
}

HOSTaskPtr MultipartRun::afterPartPhase(const HOSTaskPtr& phase) {
    auto failed = failureOf(phase);
    if (!failed) {
        closeStore();
        return complete();
    }
    return giveUp(std::move(failed));
}

HOSTaskPtr MultipartRun::giveUp(HOSTaskPtr failed) {
    const auto error = failed->error();
    const bool abortIt = !resumable_ || deleteOnCancel() || (error && error->code() == HOSClientErrorCodeFileCannotWrite);
    if (!abortIt) {
        closeStore();
        return failed;
    }
    store_.reset();
    return abortThen(failed, [self = shared_from_this()] {
        // Only a resumable run could ever read the part information again;
        // left behind, it would stay in the documents directory for good.
        if (!self->resumable_)
            if (auto partInfoPath = hosPartInfoFilePath(self->uploadId_)) HOSPartInfoStore::remove(*partInfoPath);
    });
}

HOSTaskPtr MultipartRun::reconcile() {
    if (crcOn_) openStore(uploadId_);
    // Every page of the listing: an upload of more parts than one page holds
    // would otherwise send the rest again.
    return listFrom(0, std::make_shared<platform::Array>());
}

HOSTaskPtr MultipartRun::listFrom(std::int32_t marker, std::shared_ptr<platform::Array> listed) {
    auto list = std::make_shared<HOSListPartsRequest>();
    list->setBucketName(request_->bucketName());
    list->setObjectKey(request_->objectKey());
    list->setUploadId(uploadId_);
    list->setPartNumberMarker(marker);
    return client_->listParts(list)->continueWithBlock(
        [self = shared_from_this(), marker, listed](const HOSTaskPtr& task) -> std::any {
            if (const auto error = task->error()) {
                if (marker == 0 && error->domain() == HOSServerErrorDomain && error->code() == -404) {
                    HOS_LOG_VERBOSE("local record existes but the remote record is deleted");
                    // The old part-information file stays: it belongs to the old id.
                    self->store_.reset();
                    self->uploadId_.clear();
                    return std::any();
                }
                return task;
            }
            if (auto failed = failureOf(task)) return failed;
            auto result = std::dynamic_pointer_cast<HOSListPartsResult>(resultOfTask(task));
            if (result && result->parts())
                listed->insert(listed->end(), result->parts()->begin(), result->parts()->end());
            // A listing that does not move on ends here rather than loop.
            if (result && result->isTruncated() && result->nextPartNumberMarker() > marker)
                return self->listFrom(result->nextPartNumberMarker(), listed);
            HOS_LOG_VERBOSE("resumableUpload listpart ok");
            if (auto failed = self->checkListedParts(*listed)) return failed;
            return std::any();
        });
}

HOSTaskPtr MultipartRun::checkListedParts(const platform::Array& listed) {
    std::uint64_t sum = 0, first = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto size = unsignedOf(listed[i].get("Size")).value_or(0);
        if (i == 0) first = size;
        sum += size;
    }
    if (sum > fileSize_)
        return HOSTask::taskWithError(
            HOSClientError(HOSClientErrorCodeCannotResumeUpload, HOSErrorMessage::kUploadingFileInconsistent));
    if (first != 0 && first != request_->partSize() && first != fileSize_)
        return HOSTask::taskWithError(
            HOSClientError(HOSClientErrorCodeCannotResumeUpload, HOSErrorMessage::kPartSizeInconsistent));
    return takeListedParts(listed);
}

HOSTaskPtr MultipartRun::takeListedParts(const platform::Array& listed) {
    int fd = -1;
    for (const auto& entry : listed) {
        const auto number = unsignedOf(entry.get("PartNumber")).value_or(0);
        const auto size = unsignedOf(entry.get("Size"));
        HOSOptString eTag;
        if (const auto* text = entry.get("ETag"); text && text->stringIf()) eTag = *text->stringIf();
        // Only a part this run would send itself, of the same size, counts as
        // sent: anything else would complete the object from wrong parts
        // (without CRC-64 nothing would notice), so it is sent again.
        if (number == 0 || number > partCount_ || !size || *size != partLength(number) || !hos_isNotEmpty(eTag) ||
            present_.count(static_cast<std::int32_t>(number))) {
            HOS_LOG_VERBOSE("listed part %llu does not fit the upload; it is sent again",
                            static_cast<unsigned long long>(number));
            continue;
        }
        auto part = HOSPartInfo::partInfoWithPartNum(static_cast<std::int32_t>(number), eTag,
                                                     static_cast<std::int64_t>(*size));
        std::optional<std::uint64_t> crc;
        if (store_) crc = store_->crc64Of(part->partNum());
        if (!crc && crcOn_) {
            // The part is at the service but its CRC-64 was never recorded
            // here (the record was lost): read it again from the file, which
            // is the same file (its MD5 named the record), rather than fold a
            // 0 that would fail the whole object's check.
            const std::uint64_t offset = (number - 1) * request_->partSize();
            if (fd < 0) fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            platform::Bytes data;
            if (fd < 0 || !readPart(fd, offset, data, static_cast<std::size_t>(*size))) {
                const int err = errno;
                if (fd >= 0) ::close(fd);
                return HOSTask::taskWithError(HOSFileError(err, path_));
            }
            crc = HOSUtil::crc64ecma(0, data.data(), data.size());
            part->setCrc64(*crc);
            if (store_) store_->record(*part);
        }
        part->setCrc64(crc.value_or(0));
        finished_.push_back(part);
        present_.insert(part->partNum());
        uploadedLength_ += *size;
    }
    if (fd >= 0) ::close(fd);
    return nullptr;
}

HOSTaskPtr MultipartRun::initiate() {
    auto init = std::make_shared<HOSInitMultipartUploadRequest>();
    init->setBucketName(request_->bucketName());
    init->setObjectKey(request_->objectKey());
    init->setContentType(request_->contentType());
    init->setObjectMeta(request_->completeMetaHeader());
    init->setSequential(sequential_);
    init->setCrcFlag(request_->crcFlag());
    return client_->multipartUploadInit(init)->continueWithBlock(
        [self = shared_from_this()](const HOSTaskPtr& task) -> std::any {
            if (auto failed = failureOf(task)) return failed;
            auto result = std::dynamic_pointer_cast<HOSInitMultipartUploadResult>(resultOfTask(task));
            // Without an id the parts would be sent as plain writes of the
            // object, each replacing the last: stop, whatever the mode.
            if (!result || !hos_isNotEmpty(result->uploadId()))
                return HOSTask::taskWithError(
                    HOSServerMessageError(HOSClientErrorCodeNoUploadId, HOSErrorMessage::kCannotGetUploadId));
            self->uploadId_ = *result->uploadId();
            if (self->recordPath_) {
                platform::ErrorPtr error;
                const auto& id = self->uploadId_;
                if (!platform::KeyedArchive::writeFileAtomically(*self->recordPath_,
                                                                 platform::Bytes(id.begin(), id.end()), &error)) {
                    auto failure =
                        HOSClientError(HOSClientErrorCodeFileCannotWrite, HOSErrorMessage::kUploadIdNotStored);
                    HOS_LOG_DEBUG("[Error]: %s", failure->description().c_str());
                    // No later run could find this upload again.
                    self->request_->setUploadId(self->uploadId_);
                    return self->giveUp(HOSTask::taskWithError(failure));
                }
            }
            return std::any();
        });
}

HOSTaskPtr MultipartRun::partPhase() {
    if (crcOn_) openStore(*request_->uploadId());
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return HOSTask::taskWithError(HOSFileError(errno, path_));
    phase_ = HOSTaskCompletionSource::taskCompletionSource();
    auto phase = phase_->task();
    sendParts();
    return phase;
}

void MultipartRun::sendParts() {
    // Only the parts being sent are held in memory, each once: the part's
    // request and every attempt of it share the bytes read here.
    const int width = sequential_ ? 1 : HOSClient::kParallelPartCount;
    // The part taken is not sent: the phase sends no more (ending with
    // `failure`, if any).
    const auto stop = [this](HOSTaskPtr failure) {
        std::lock_guard<std::mutex> guard(phaseLock_);
        if (failure) readFailure_ = std::move(failure);
        stopped_ = true;
        --sending_;
    };
    for (;;) {
        std::uint64_t n = 0;
        {
            std::lock_guard<std::mutex> guard(phaseLock_);
            if (sequential_) {
                // One after another: a part that failed ends the run.
                std::lock_guard<std::mutex> parts(partLock());
                if (errorTask_) stopped_ = true;
            }
            if (request_->isCancelled()) stopped_ = true;
            while (next_ <= partCount_ && present_.count(static_cast<std::int32_t>(next_))) ++next_;
            if (stopped_ || next_ > partCount_ || sending_ >= width) break;
            n = next_++;
            ++sending_;
        }
        const auto number = static_cast<std::int32_t>(n);
        HOSTaskPtr sent;
        try {
            platform::Bytes data;
            if (!readPart(fd_, request_->partSize() * (n - 1), data, partLength(n))) {
                stop(HOSTask::taskWithError(HOSFileError(errno, path_)));
                break;
            }
            // Polled after reading, so a cancel that came meanwhile sends nothing.
            if (request_->isCancelled()) {
                stop(nullptr);
                break;
            }
            sent = sendPart(number, std::move(data));
        } catch (const std::exception& e) {
            // Here no task would carry it to the run, which would wait for
            // this part for ever.
            stop(HOSTask::taskWithError(HOSCaughtExceptionError(e.what())));
            break;
        }
        sent->continueWithBlock([self = shared_from_this()](const HOSTaskPtr&) -> std::any {
            self->partEnded();
            return std::any();
        });
    }
    finishPartPhase();
}

void MultipartRun::partEnded() {
    {
        std::lock_guard<std::mutex> guard(phaseLock_);
        --sending_;
    }
    sendParts();
}

void MultipartRun::finishPartPhase() {
    HOSTaskPtr failed;
    std::shared_ptr<HOSTaskCompletionSource> phase;
    {
        std::lock_guard<std::mutex> guard(phaseLock_);
        const bool more = !stopped_ && next_ <= partCount_;
        if (!phase_ || sending_ > 0 || more) return;
        phase = std::move(phase_);
        ::close(fd_);
        fd_ = -1;
        {
            std::lock_guard<std::mutex> parts(partLock());
            failed = errorTask_;
        }
        if (!failed) failed = readFailure_;
    }
    if (!failed && request_->isCancelled()) failed = HOSTask::taskWithError(HOSClient::cancelError());
    if (failed)
        phase->setError(failed->error());
    else
        phase->setResult(std::any());
}

HOSTaskPtr MultipartRun::sendPart(std::int32_t number, platform::Bytes data) {
    auto part = std::make_shared<HOSUploadPartRequest>();
    part->setBucketName(request_->bucketName());
    part->setObjectkey(request_->objectKey());
    part->setPartNumber(number);
    part->setUploadId(request_->uploadId());
    part->setContentMd5(HOSUtil::base64Md5ForData(data));
    part->setCrcFlag(request_->crcFlag());
    const auto length = static_cast<std::int64_t>(data.size());
    part->setUploadPartData(std::move(data));
    return client_->uploadPart(part)->continueWithBlock(
        [self = shared_from_this(), number, length](const HOSTaskPtr& task) -> std::any {
            if (auto failed = failureOf(task)) {
                std::lock_guard<std::mutex> guard(partLock());
                self->errorTask_ = failed;
                return failed;
            }
            auto result = std::dynamic_pointer_cast<HOSUploadPartResult>(resultOfTask(task));
            if (!result || !hos_isNotEmpty(result->eTag())) {
                // The completion names every part by its tag: without one,
                // the object cannot be put together, and an empty tag would
                // only have the service refuse it later, or the upload be
                // taken for done.
                auto failed = HOSTask::taskWithError(
                    HOSClientError(HOSClientErrorCodeInvalidResponse,
                                   "the reply to part " + std::to_string(number) + " carries no ETag"));
                std::lock_guard<std::mutex> guard(partLock());
                self->errorTask_ = failed;
                return failed;
            }
            auto info = HOSPartInfo::partInfoWithPartNum(number, result->eTag(), length);
            const auto crc = unsignedOf(result->remoteCRC64ecma());
            if (!crc) HOS_LOG_ERROR("multipart upload error with nil remote crc64!");
            info->setCrc64(crc.value_or(0));
            self->recordPart(info);
            return std::any();
        });
}

void MultipartRun::recordPart(const HOSPartInfoPtr& part) {
    std::lock_guard<std::mutex> guard(partLock());
    finished_.push_back(part);
    if (crcOn_ && store_)
        if (auto error = store_->record(*part)) HOS_LOG_DEBUG("[Error]: %s", error->description().c_str());
    uploadedLength_ += static_cast<std::uint64_t>(part->size());
    if (const auto& progress = request_->uploadProgress())
        progress(part->size(), static_cast<std::int64_t>(uploadedLength_), static_cast<std::int64_t>(fileSize_));
}

HOSTaskPtr MultipartRun::complete() {
    std::sort(finished_.begin(), finished_.end(),
              [](const HOSPartInfoPtr& a, const HOSPartInfoPtr& b) { return a->partNum() < b->partNum(); });
    std::uint64_t localCrc = 0;
    if (crcOn_)
        for (const auto& part : finished_)
            localCrc = HOSUtil::crc64ForCombineCRC1(localCrc, part->crc64(), static_cast<std::uint64_t>(part->size()));

    auto completion = std::make_shared<HOSCompleteMultipartUploadRequest>();
    completion->setBucketName(request_->bucketName());
    completion->setObjectKey(request_->objectKey());
    completion->setUploadId(request_->uploadId());
    completion->setPartInfos(finished_);
    completion->setCrcFlag(request_->crcFlag());
    completion->setContentSHA1(request_->contentSHA1());
    if (!request_->completeMetaHeader().empty()) completion->setCompleteMetaHeader(request_->completeMetaHeader());
    if (request_->callbackParam()) completion->setCallbackParam(request_->callbackParam());
    if (request_->callbackVar()) completion->setCallbackVar(request_->callbackVar());
    return client_->completeMultipartUpload(completion)->continueWithBlock(
        [self = shared_from_this(), localCrc](const HOSTaskPtr& task) -> std::any {
            if (auto failed = failureOf(task)) {
                HOS_LOG_VERBOSE("completeTask.error %s: ", failed->error()->description().c_str());
                return failed;
            }
            std::error_code ec;
            const auto& recordPath = self->recordPath_;
            if (recordPath && std::filesystem::exists(*recordPath, ec) && !std::filesystem::remove(*recordPath, ec) &&
                ec)
                HOS_LOG_ERROR("delete localUploadIdPath failed!Error: %s", ec.message().c_str());
            if (auto partInfoPath = hosPartInfoFilePath(*self->request_->uploadId()))
                HOSPartInfoStore::remove(*partInfoPath);

            auto result = std::dynamic_pointer_cast<HOSCompleteMultipartUploadResult>(resultOfTask(task));
            if (self->crcOn_ && result) {
                if (const auto remote = unsignedOf(result->remoteCRC64ecma())) {
                    HOS_LOG_VERBOSE("resumableUpload local_crc64 %llu", static_cast<unsigned long long>(localCrc));
                    HOS_LOG_VERBOSE("resumableUpload remote_crc64 %llu", static_cast<unsigned long long>(*remote));
                    if (*remote != localCrc) {
                        char message[160];
                        std::snprintf(message, sizeof message, HOSErrorMessage::kCRCNotEqual,
                                      static_cast<unsigned long long>(localCrc),
                                      static_cast<unsigned long long>(*remote));
                        return HOSTask::taskWithError(HOSClientError(HOSClientErrorCodeInvalidCRC, message));
                    }
                }
            }
            auto out = std::make_shared<HOSResumableUploadResult>();
            if (result) {
                out->setRequestId(result->requestId());
                out->setHttpResponseCode(result->httpResponseCode());
                out->setHttpResponseHeaderFields(result->httpResponseHeaderFields());
                out->setServerReturnJsonString(result->serverReturnJsonString());
                out->setRemoteCRC64ecma(result->remoteCRC64ecma());
                out->setLocalCRC64ecma(std::to_string(localCrc));
            }
            return HOSResultPtr(out);
        });
}

HOSTaskPtr MultipartRun::abortThen(HOSTaskPtr failed, std::function<void()> afterwards) {
    // The outcome does not change the run's: it ends with its own failure.
    return client_->abortMultipartUpload(request_, sequential_, resumable_)
        ->continueWithBlock([failed = std::move(failed), afterwards = std::move(afterwards)](const HOSTaskPtr&) -> std::any {
            if (afterwards) afterwards();
            return failed;
        });
}

}  // namespace

std::uint64_t HOSClient::judgePartSizeForMultipartRequest(HOSMultipartUploadRequest& request, std::uint64_t fileSize) {
    const std::uint64_t partSize = request.partSize();
    std::uint64_t count = fileSize / partSize + (fileSize % partSize ? 1 : 0);
    if (count > kMaximumPartCount) {
        request.setPartSize(fileSize / kMaximumPartCount);
        count = kMaximumPartCount;
    }
    return count;
}

HOSTaskPtr HOSClient::multipartUpload(const std::shared_ptr<HOSMultipartUploadRequest>& request) {
    return multipartUpload(request, false, false);
}

HOSTaskPtr HOSClient::resumableUpload(const std::shared_ptr<HOSResumableUploadRequest>& request) {
    return multipartUpload(request, true, false);
}

HOSTaskPtr HOSClient::sequentialMultipartUpload(const std::shared_ptr<HOSResumableUploadRequest>& request) {
    return multipartUpload(request, true, true);
}

HOSTaskPtr HOSClient::multipartUpload(const std::shared_ptr<HOSMultipartUploadRequest>& request, bool resumable,
                                      bool sequential) {
    if (!request) return HOSTask::taskWithError(invalid(HOSErrorMessage::kCheckUploadingFileURL));
    if (resumable && !dynamic_cast<HOSResumableUploadRequest*>(request.get()))
        return HOSTask::taskWithError(invalid(HOSErrorMessage::kResumableNeedsMultipartRequest));
    if (request->crcFlag() == HOSCrcFlagUnset)
        request->setCrcFlag(state_->clientConfiguration && state_->clientConfiguration->crc64Verifiable() ? HOSCrcFlagOn
                                                                                            : HOSCrcFlagOff);

    const auto& url = request->uploadingFileURL();
    if (!url || url->path().empty()) return HOSTask::taskWithError(invalid(HOSErrorMessage::kCheckUploadingFileURL));
    std::error_code ec;
    if (const auto size = std::filesystem::file_size(url->path(), ec); !ec && size == 0)
        return HOSTask::taskWithError(invalid(HOSErrorMessage::kFileLengthZero));
    if (!hos_isNotEmpty(request->objectKey()))
        return HOSTask::taskWithError(invalid(HOSErrorMessage::kCheckParamsObjectKey));
    if (!hos_isNotEmpty(request->bucketName()))
        return HOSTask::taskWithError(invalid(HOSErrorMessage::kCheckParamsBucketName));
    if (!hos_isNotEmpty(std::string_view(url->path()))) return HOSTask::taskWithError(invalid(HOSErrorMessage::kCheckParamsUploadingFileURL));
    if (request->partSize() < kMinimumPartSize) return HOSTask::taskWithError(invalid(HOSErrorMessage::kPartSizeTooSmall));

    // A cancel while the run waits its turn ends it at once, as one before
    // its first step does; it never starts.
    return state_->runQueue->run(
        [client = worker(), request, resumable, sequential] {
            return std::make_shared<MultipartRun>(client, request, resumable, sequential)->start();
        },
        request->cancellationToken(), cancelError());
}

}  // namespace pellix
