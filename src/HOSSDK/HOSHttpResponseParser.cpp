#include "HOSSDK/HOSHttpResponseParser.h"

#include <cxxabi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "HOSSDK/HOSDownloadFile.h"
#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/HOSFileLog/HOSLog.h"
#include "HOSSDK/HOSOperation.h"
#include "HOSSDK/aos_crc64.h"
#include "platform/ReceivedBody.h"
#include "platform/XMLParser.h"

namespace pellix {

namespace {
// The type of the exception being handled, as written in the source
// ("int", "std::runtime_error").
std::string currentExceptionType() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "an unknown exception";
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name ? name : type->name();
    std::free(name);
    return text;
}

}  // namespace

// A large body is written once into memory that was only reserved, so every
// page of it is faulted in, and zeroed by the kernel, as the bytes arrive; on
// the thread that copies the bytes that work, not the copying, bounded a
// download to memory.
//
// Faults the pages of a large reserved body in a little ahead of the bytes,
// on a thread of its own, so the zeroing runs beside the transfer instead of
// inside each copy. It never runs further past what was written than half
// of that again, nor than kAhead: resident memory stays the body's size plus
// that much at most (rounded up to the huge page it ends in). Populating
// changes no byte: a page already present is left as it is.
//
// The pages are huge ones (2 MiB) where the kernel grants them: on the
// virtual machines measured, the first write into each 4 KiB page still cost
// a trap after the page had been populated, about 1.3 to 3.7 s per GiB on the
// writing thread, against 0.06 s for 2 MiB pages; that trap, not the copy,
// set the pace. Each range is advised just before the helper populates it,
// so whatever compacting the kernel does to find 2 MiB pages runs on the
// helper (but for the bytes moved over from a smaller buffer, populated on
// the writer's thread before the copy: a sixteenth of a body that came as
// long as announced): a writer that overtakes the helper meets memory not
// yet advised, and small pages. A kernel that declines changes nothing but
// speed.
class HOSHttpResponseParser::FaultAhead {
public:
    static constexpr std::size_t kAhead = 32 << 20;
    static constexpr std::size_t kStep = 4 << 20;
    static constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

    // The first `present` bytes are about to be copied in from a smaller
    // buffer: their pages are populated here, on the caller's thread, before
    // the helper starts past them.
    FaultAhead(std::uint8_t* data, std::size_t size, std::size_t present) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const auto start = reinterpret_cast<std::uintptr_t>(data);
        const std::uintptr_t begin = (start + page - 1) & ~(std::uintptr_t{page} - 1);
        const std::uintptr_t end = (start + size) & ~(std::uintptr_t{page} - 1);
        if (end <= begin) return;
        base_ = reinterpret_cast<std::uint8_t*>(begin);
        offset_ = begin - start;
        size_ = end - begin;
        const std::size_t mark = present > offset_ ? std::min(size_, present - offset_) : 0;
        written_ = mark;
        // Up to the end of the huge page that holds the last byte moved
        // over: a prefix ending inside one would leave the rest of it to
        // small pages (see run()).
        const std::size_t prefix = mark > 0 ? std::min(size_, hugeCeil(mark)) : 0;
        if (prefix > 0 && !populate(0, prefix)) return;
        done_ = prefix;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to spare: the copy faults the pages in itself.
        }
    }
    ~FaultAhead() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    FaultAhead(const FaultAhead&) = delete;
    FaultAhead& operator=(const FaultAhead&) = delete;

    // The body now holds `length` bytes from the buffer's start.
    void written(std::size_t length) {
        const std::size_t mark = length > offset_ ? length - offset_ : 0;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            written_ = mark;
            // Woken only once a whole step of room has opened up (half the
            // lead while that is short of two steps).
            const std::size_t ahead = lead(mark);
            wake = waiting_ && done_ < size_ && done_ + std::min(kStep, ahead / 2) < mark + ahead;
        }
        if (wake) wake_.notify_one();
    }

private:
    // How far past `written` bytes the pages are populated. A reply may stop
    // anywhere short of the length it announced, so what is taken ahead of
    // its bytes stays in proportion to them; a reply that keeps coming has
    // the whole kAhead, which keeps the writer off pages not yet populated
    // while the helper waits for a core, from 64 MiB on. Full from the
    // start, a reply announcing a gigabyte that sent 5 MiB and stalled held
    // 37 MiB.
    static std::size_t lead(std::size_t written) { return std::min(kAhead, written / 2); }

    // The offset of the first (last) huge-page boundary at or after
    // (before) `offset`, by address: the buffer itself need not start on one.
    std::size_t hugeCeil(std::size_t offset) const {
        const auto at = reinterpret_cast<std::uintptr_t>(base_) + offset;
        return ((at + kHugePage - 1) & ~(kHugePage - 1)) - reinterpret_cast<std::uintptr_t>(base_);
    }
    std::size_t hugeFloor(std::size_t offset) const {
        const auto at = reinterpret_cast<std::uintptr_t>(base_) + offset;
        const std::uintptr_t floor = at & ~(kHugePage - 1);
        return floor > reinterpret_cast<std::uintptr_t>(base_) ? floor - reinterpret_cast<std::uintptr_t>(base_) : 0;
    }

    // Advises [from, from + length) of the body huge and faults it in; false
    // when the kernel will not populate (then the copy faults pages itself).
    bool populate(std::size_t from, std::size_t length) {
#ifdef MADV_POPULATE_WRITE
#ifdef MADV_HUGEPAGE
        ::madvise(base_ + from, length, MADV_HUGEPAGE);
#endif
        int rc;
        do rc = ::madvise(base_ + from, length, MADV_POPULATE_WRITE);
        while (rc != 0 && errno == EINTR);
        return rc == 0;
#else
        (void)from, (void)length;
        return false;
#endif
    }

    void run() {
        std::unique_lock lock(mutex_);
        while (!stop_ && done_ < size_) {
            // The populated edge only ever moves to a huge-page boundary
            // (or the buffer's end). A step that stopped inside a huge page
            // left a page table there, so the kernel filled the rest of it
            // with small pages on the next step: with the writer a little
            // further on after every step, that was about a third of a
            // 1 GiB body, and the writer paid a trap on each of those pages.
            // Whole pages too: advice on a range that starts inside a page
            // is refused, which stopped the helper for good after its first
            // short step.
            const std::size_t reach = written_ + lead(written_);
            const std::size_t target = reach >= size_ ? size_ : std::max(hugeFloor(reach), done_);
            if (done_ >= target) {
                waiting_ = true;
                wake_.wait(lock);
                waiting_ = false;
                continue;
            }
            const std::size_t from = done_;
            std::size_t length = std::min(kStep, target - from);
            // A step ends on a 2 MiB boundary where it can, so that the next
            // one advises whole huge pages.
            if (const std::size_t end = hugeFloor(from + length); from + length < size_ && end > from)
                length = end - from;
            lock.unlock();
            const bool ok = populate(from, length);
            lock.lock();
            // A kernel without the advice, or no memory to spare: the copy
            // faults the pages in itself, as it would without this helper.
            if (!ok) break;
            done_ = from + length;
        }
    }

    std::uint8_t* base_ = nullptr;
    std::size_t offset_ = 0, size_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::size_t written_ = 0, done_ = 0;
    bool waiting_ = false, stop_ = false;
    std::thread thread_;
};

HOSHttpResponseParser::HOSHttpResponseParser(std::int64_t operationType) : type_(operationType) {}

HOSHttpResponseParser::~HOSHttpResponseParser() {
    faultAhead_.reset();
}

HOSDownloadFile& HOSHttpResponseParser::downloadFile() {
    if (!downloadFile_)
        downloadFile_ = std::make_unique<HOSDownloadFile>(downloadingFileURL_->path(), abandoned_, destinationTimeout_);
    return *downloadFile_;
}

platform::ErrorPtr HOSHttpResponseParser::placeDownloadFile() {
    return downloadFile_ ? downloadFile_->place() : nullptr;
}

bool HOSHttpResponseParser::bodyTakenForGood() const {
    return downloadFile_ && downloadFile_->takenForGood();
}

void HOSHttpResponseParser::consumeHttpResponse(std::shared_ptr<const platform::HTTPURLResponse> response) {
    response_ = std::move(response);
}

void HOSHttpResponseParser::abandon() {
    abandoned_.store(true);
}

platform::ErrorPtr HOSHttpResponseParser::handOver(const platform::Bytes& chunk) {
    try {
        onRecieveBlock_(chunk);
        handedOver_ += chunk.size();
        return nullptr;
    } catch (const std::bad_alloc&) {
        std::string message = "Out of memory in the receive block: it threw std::bad_alloc after " +
                              std::to_string(handedOver_) + " bytes of the body were handed to it";
        HOS_LOG_ERROR("%s", message.c_str());
        return HOSOutOfMemoryError(std::move(message));
    } catch (const std::exception& e) {
        return HOSCaughtExceptionError("the receive block threw " + currentExceptionType() + ": " + e.what());
    } catch (...) {
        return HOSCaughtExceptionError("the receive block threw " + currentExceptionType());
    }
}

HOSTaskPtr HOSHttpResponseParser::consumeHttpResponseBody(const platform::Bytes& chunk) {
    // Carried on over each chunk: the same value as combining per-chunk
    // checks, without the combine's matrix work on every chunk.
    if (crc64Verifiable_ && type_ == HOSOperationTypeGetObject)
        crc64ecma_ = aos_crc64(crc64ecma_, chunk.data(), chunk.size());
    if (onRecieveBlock_) {
        if (auto thrown = handOver(chunk)) return HOSTask::taskWithError(thrown);
        return HOSTask::taskWithResult(std::any());
    }
    if (downloadingFileURL_) {
        if (!downloadFile().isOpen())
            if (auto failed = downloadFile().open()) return HOSTask::taskWithError(failed);
        if (auto failed = downloadFile().write(chunk.data(), chunk.size())) return HOSTask::taskWithError(failed);
        return HOSTask::taskWithResult(std::any());
    }
    if (auto failed = collect(chunk.data(), chunk.size())) return HOSTask::taskWithError(failed);
    return HOSTask::taskWithResult(std::any());
}

platform::ErrorPtr HOSHttpResponseParser::collectHttpResponseBody(const std::uint8_t* data, std::size_t length) {
    if (crc64Verifiable_ && type_ == HOSOperationTypeGetObject) crc64ecma_ = aos_crc64(crc64ecma_, data, length);
    return collect(data, length);
}

platform::ErrorPtr HOSHttpResponseParser::collect(const std::uint8_t* data, std::size_t length) {
    const bool resultBody = type_ != HOSOperationTypeGetObject;
    if (resultBody && (collectingData_ ? collectingData_->size() : 0) + length > kMaxResultBodyBytes) {
        const HOSOperation* operation = hosOperation(type_);
        return HOSClientError(HOSClientErrorCodeInvalidResponse,
                              std::string("The ") + (operation ? operation->name : "storage") +
                                  " reply is larger than " + std::to_string(kMaxResultBodyBytes >> 20) + " MiB");
    }
    if (!collectingData_) collectingData_.emplace();
    auto& body = *collectingData_;
    if (length > body.capacity() - body.size()) {
        // Grown toward the announced length in steps as the bytes come, not
        // set aside for it at once: the length is the server's word, and a
        // reply that announces a gigabyte may send ten bytes. The helper
        // stops first, so it never touches the block being given back.
        faultAhead_.reset();
        const std::int64_t announced = response_ ? response_->expectedContentLength() : -1;
        const std::size_t capacity =
            platform::received_body::capacityFor(body.size() + length, body.capacity(), announced);
        try {
            if (capacity >= kFaultAheadFrom) {
                platform::Bytes grown;
                grown.reserve(capacity);
                faultAhead_ = std::make_unique<FaultAhead>(grown.data(), grown.capacity(), body.size());
                grown.insert(grown.end(), body.begin(), body.end());
                body.swap(grown);
            } else {
                platform::received_body::grow(body, capacity);
            }
        } catch (const std::bad_alloc&) {
            // Said here, where what was asked for is known: the session would
            // report the exception as an unknown error.
            const HOSOperation* operation = hosOperation(type_);
            std::string message = std::string("Out of memory for the ") + (operation ? operation->name : "storage") +
                                  " body in memory: room for " + std::to_string(capacity) +
                                  " bytes could not be had after " + std::to_string(body.size()) + " bytes came";
            if (announced >= 0) message += " of the " + std::to_string(announced) + " announced";
            if (!resultBody) message += "; a download to a file takes no memory for the body";
            HOS_LOG_ERROR("%s", message.c_str());
            return HOSOutOfMemoryError(std::move(message));
        }
    }
    body.insert(body.end(), data, data + length);
    if (faultAhead_) faultAhead_->written(body.size());
    return nullptr;
}

void HOSHttpResponseParser::reset() {
    faultAhead_.reset();
    collectingData_.reset();
    // What the attempt wrote goes; the destination stays what it was.
    downloadFile_.reset();
    response_.reset();
    crc64ecma_ = 0;
    handedOver_ = 0;
    resultError_.reset();
}

void HOSHttpResponseParser::parseResponseHeader(const platform::HTTPURLResponse& response, HOSResult& result) const {
    result.setHttpResponseCode(response.statusCode());
    platform::Dictionary headers;
    for (const auto& [name, value] : response.allHeaderFields()) headers.set(name, value);
    result.setHttpResponseHeaderFields(std::move(headers));
    result.setRequestId(response.valueForHTTPHeaderField("x-hos-request-id"));
    result.setRemoteCRC64ecma(response.valueForHTTPHeaderField("x-hos-hash-crc64ecma"));
}

platform::Dictionary HOSHttpResponseParser::parseResponseHeaderToGetMeta(
    const platform::HTTPURLResponse& response) const {
    HOSResultSource source;
    source.response = &response;
    return source.objectMeta();
}

HOSResultPtr HOSHttpResponseParser::constructResultObject() {
    const HOSOperation* operation = hosOperation(type_);
    if (!operation) {
        HOS_LOG_ERROR("%s", "unknown operation type");
        return nullptr;
    }
    if (type_ == HOSOperationTypeGetObject) {
        if (response_) HOS_LOG_DEBUG("GetObjectResponse: %d", response_->statusCode());
        // Every byte of a download file came once the transfer ended; it
        // takes its destination's place when the checks passed
        // (placeDownloadFile).
        if (downloadingFileURL_) {
            if (auto failed = downloadFile().finish()) {
                HOS_LOG_ERROR("download file: %s", failed->description().c_str());
                resultError_ = std::move(failed);
                return nullptr;
            }
        }
    }
    // The body is complete: the helper has nothing left to do, and the
    // result may take the bytes away.
    faultAhead_.reset();
    if (collectingData_) platform::received_body::fit(*collectingData_);
    HOSResultSource source;
    source.response = response_.get();
    source.body = &collectingData_;
    source.crc64 = crc64ecma_;
    source.crc64Computed = crc64Verifiable_ && type_ == HOSOperationTypeGetObject;
    source.callbackAsked = callbackAsked_;
    auto result = operation->makeResult(source);
    if (source.unreadableXML) {
        const auto* reason = source.unreadableXML->userInfo().find(platform::XMLParser::kErrorMessageKey);
        const auto* line = source.unreadableXML->userInfo().find(platform::XMLParser::kErrorLineNumberKey);
        std::string message = std::string("The ") + operation->name + " reply is not XML that can be read (" +
                              (reason && reason->isString() ? reason->asString() : "parse error " +
                                  std::to_string(source.unreadableXML->code())) +
                              (line ? ", line " + line->description() : std::string()) + ")";
        HOS_LOG_ERROR("%s", message.c_str());
        resultError_ = platform::Error::make(HOSClientErrorDomain, HOSClientErrorCodeInvalidResponse,
                                             platform::Dictionary{{HOSErrorMessageKey, std::move(message)}},
                                             source.unreadableXML);
        return nullptr;
    }
    if (source.serviceError) {
        HOS_LOG_ERROR("%s reply: the service's error with status %d", operation->name,
                      response_ ? response_->statusCode() : 0);
        resultError_ = std::move(source.serviceError);
        return nullptr;
    }
    if (source.wrongShape) {
        HOS_LOG_ERROR("%s reply: %s", operation->name, source.wrongShape->c_str());
        resultError_ = HOSClientError(HOSClientErrorCodeInvalidResponse,
                                      std::string("The ") + operation->name + " reply has the wrong shape: " +
                                          *source.wrongShape);
        return nullptr;
    }
    if (response_) parseResponseHeader(*response_, *result);
    return result;
}

}  // namespace pellix
