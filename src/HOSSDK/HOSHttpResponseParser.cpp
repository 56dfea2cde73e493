#include "HOSSDK/HOSHttpResponseParser.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/HOSFileLog/HOSLog.h"
#include "HOSSDK/HOSOperation.h"
#include "HOSSDK/aos_crc64.h"
#include "platform/ReceivedBody.h"
#include "platform/XMLParser.h"

namespace pellix {

namespace {
std::string formatted(const char* format, const std::string& text) {
    std::string out = format;
    auto at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, text);
    return out;
}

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

// The file a download destination names: its links followed to their end,
// a dangling one included (an open makes the file where it points). A loop
// is left as it is, for the open to refuse.
std::filesystem::path linkedFile(const std::filesystem::path& destination) {
    namespace fs = std::filesystem;
    fs::path file = destination;
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own bound
        std::error_code ec;
        if (!fs::is_symlink(file, ec)) return file;
        const fs::path to = fs::read_symlink(file, ec);
        if (ec) return file;
        file = to.is_absolute() ? to : file.parent_path() / to;
    }
    return destination;
}

// What the names of the files a download to `target` is written under begin
// with: one prefix per destination name, short whatever the name's length.
// A number follows it, the first one free (0 for a download that has its
// destination to itself), so that the next download to the same
// destination finds what a killed one left by name, never by reading the
// folder.
std::string partialPrefix(const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(aos_crc64(0, name.data(), name.size())));
    return std::string(".hos-download-") + hash + "-";
}

std::string partialName(const std::filesystem::path& folder, const std::string& prefix, unsigned number) {
    return (folder / (prefix + std::to_string(number))).string();
}

// The numbers a sweep always looks at; past them it goes on only while
// there are names. Downloads take the first free number, so a gap below
// what a killed one left needs this many of them to one destination at once.
constexpr unsigned kNumbersAlwaysLooked = 4;

// Whether `path` still names the file open as `fd`: a sweep may have taken
// the name away between the open and the lock.
bool namesFile(const std::string& path, int fd) {
    struct stat named {}, open {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

// Removes the files downloads to the same destination were written under
// and left when their process was killed: those whose lock nobody holds. A
// download holds it from just after it made its file until the file is in
// place, whatever process, pid namespace or host it runs in; a file swept
// in that short moment before is made again by its download (namesFile).
void removeLeftovers(const std::filesystem::path& folder, const std::string& prefix) {
    for (unsigned number = 0;; ++number) {
        const std::string path = partialName(folder, prefix, number);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (number + 1 >= kNumbersAlwaysLooked) return;
            continue;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && namesFile(path, fd)) ::unlink(path.c_str());
        ::close(fd);
    }
}

// Writes to a destination that is no regular file (a pipe, a device) with
// SIGPIPE held back on this thread: a pipe whose reader went away fails the
// write with EPIPE instead of ending the process. A SIGPIPE the write raised
// is taken back; one that was pending before stays.
ssize_t writeWithoutSigpipe(int fd, const std::uint8_t* data, std::size_t length) {
    sigset_t pipe, old, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const ssize_t n = ::write(fd, data, length);
    const int error = errno;
    if (n < 0 && error == EPIPE && !pendingBefore) {
        const timespec now{};
        while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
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
    closeFile();
}

void HOSHttpResponseParser::closeFile() {
    if (fileFd_ >= 0) ::close(fileFd_);
    fileFd_ = -1;
    if (heldLock_ >= 0) ::close(heldLock_);
    heldLock_ = -1;
    // A body never put in place goes: the file at the destination stays
    // what it was.
    if (!partialPath_.empty()) ::unlink(partialPath_.c_str());
    partialPath_.clear();
    placeAt_.clear();
}

platform::ErrorPtr HOSHttpResponseParser::placeDownloadFile() {
    if (partialPath_.empty() || fileFd_ >= 0) return nullptr;
    if (::rename(partialPath_.c_str(), placeAt_.c_str()) != 0) {
        const int error = errno;
        closeFile();
        return fileWriteError("rename failed", error);
    }
    partialPath_.clear();
    placeAt_.clear();
    ::close(std::exchange(heldLock_, -1));
    return nullptr;
}

platform::ErrorPtr HOSHttpResponseParser::finishDownloadFile() {
    // An empty object delivers no chunk: the file is made here, so it holds
    // the object (nothing) rather than what was there before, or is missing.
    if (fileFd_ < 0)
        if (auto failed = openDownloadFile()) return failed->error();
    // The lock stays taken until the file is in place: a sweep would take
    // a finished file that is not yet renamed for a leftover.
    if (!partialPath_.empty()) heldLock_ = ::fcntl(fileFd_, F_DUPFD_CLOEXEC, 0);
    // A file system that writes back late (a network one) may say only now
    // that the bytes did not fit.
    if (::close(std::exchange(fileFd_, -1)) != 0) return fileWriteError("close failed", errno);
    return nullptr;
}

platform::ErrorPtr HOSHttpResponseParser::fileWriteError(const char* what, int error) const {
    return HOSClientError(HOSClientErrorCodeFileCannotWrite, std::string(what) + " on " +
                                                                 downloadingFileURL_->path() + ": " +
                                                                 std::strerror(error));
}

void HOSHttpResponseParser::consumeHttpResponse(std::shared_ptr<const platform::HTTPURLResponse> response) {
    response_ = std::move(response);
}

HOSTaskPtr HOSHttpResponseParser::openDownloadFile() {
    namespace fs = std::filesystem;
    const fs::path file(downloadingFileURL_->path());
    const fs::path dir = file.parent_path();
    std::error_code ec;
    if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec))
        return HOSTask::taskWithError(
            HOSClientError(HOSClientErrorCodeFileCannotWrite, formatted(HOSErrorMessage::kCannotCreateDir, dir)));
    // The body goes to a file beside the destination, renamed over it once
    // the download passed (placeDownloadFile), so that a failed one leaves
    // what was there; a short name of its own, so that a destination whose
    // name is near the longest allowed still has one. The destination's own
    // rules hold as they would for a write to it: a link, dangling or not, is
    // followed (the file goes beside the file it names, and the link stays);
    // a file this process may not write is not replaced. The destination is
    // written as it is where no file can be made beside it, where it is no
    // regular file (a device, a pipe: nothing there to keep, and a rename
    // would put a plain file in its place), where it has other names (a
    // rename would part it from them) and where the replacement cannot keep
    // its owner and group.
    const fs::path target = linkedFile(file);
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISREG(existing.st_mode) && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return HOSTask::taskWithError(fileWriteError("open failed", errno));
    if (!exists || (S_ISREG(existing.st_mode) && existing.st_nlink == 1))
        openBeside(target, exists ? &existing : nullptr);
    if (fileFd_ < 0)
        if (auto failed = openInPlace(file)) return HOSTask::taskWithError(failed);
    return nullptr;
}

platform::ErrorPtr HOSHttpResponseParser::openInPlace(const std::filesystem::path& file) {
    // Opened without waiting: a pipe nobody reads fails here at once (ENXIO)
    // rather than holding the delegate thread until a reader comes, where
    // neither a cancel nor the time-out reaches it. The wait for a device or
    // pipe that is slow to take the bytes is writeDownload's, which both do.
    fileFd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fileFd_ < 0) {
        const int error = errno;
        std::error_code ec;
        if (error == ENXIO)
            return HOSClientError(HOSClientErrorCodeFileCannotWrite,
                                  "open failed on " + file.string() + ": no process has the pipe open for reading");
        if (!std::filesystem::exists(file, ec))
            return HOSClientError(HOSClientErrorCodeFileCannotWrite,
                                  formatted(HOSErrorMessage::kCannotCreateFile, file));
        return HOSClientError(HOSClientErrorCodeFileCannotWrite, std::strerror(error));
    }
    struct stat opened {};
    waitsForDestination_ = ::fstat(fileFd_, &opened) != 0 || !S_ISREG(opened.st_mode);
    // A regular file is written as any: its writes never wait on a reader.
    if (!waitsForDestination_) ::fcntl(fileFd_, F_SETFL, ::fcntl(fileFd_, F_GETFL) & ~O_NONBLOCK);
    return nullptr;
}

void HOSHttpResponseParser::openBeside(const std::filesystem::path& target, const struct stat* existing) {
    const std::string prefix = partialPrefix(target);
    removeLeftovers(target.parent_path(), prefix);
    // Made with the owner's permissions alone until it has the destination's
    // owner and group: nobody the destination keeps out can open it at any
    // moment. A new destination gets what a file made in place would. No
    // link is followed to make it.
    const mode_t mode = existing ? existing->st_mode & 0700 : 0666;
    int fd = -1;
    std::string partial;
    for (unsigned number = 0, tries = 0; fd < 0 && tries < 64; ++tries) {
        partial = partialName(target.parent_path(), prefix, number);
        fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno != EEXIST) return;
            ++number;  // another download's, live, or one no sweep here may judge
            continue;
        }
        // Taken at once or not at all: a process that opened the file first
        // holds it (a sweep that took it for a leftover and will remove it,
        // or anyone the file's permissions let in). The download does not
        // wait for it, nor write where a sweep may remove the file: it goes
        // on under the next name, and this one is swept once it is let go.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            fd = -1;
            ++number;
        } else if (!namesFile(partial, fd)) {
            // Swept as a leftover before the lock was taken: made again.
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) return;
    // The file it replaces keeps its owner, group and permissions (the owner
    // first: a change of owner clears the set-id bits).
    const bool kept = !existing || (::fchown(fd, existing->st_uid, existing->st_gid) == 0 &&
                                    ::fchmod(fd, existing->st_mode & 07777) == 0);
    if (!kept) {
        ::close(fd);
        ::unlink(partial.c_str());
        return;
    }
    fileFd_ = fd;
    waitsForDestination_ = false;
    partialPath_ = std::move(partial);
    placeAt_ = target.string();
}

platform::ErrorPtr HOSHttpResponseParser::writeDownload(const std::uint8_t* data, std::size_t length) {
    auto lastTaken = std::chrono::steady_clock::now();
    while (length > 0) {
        const ssize_t n = waitsForDestination_ ? writeWithoutSigpipe(fileFd_, data, length)
                                               : ::write(fileFd_, data, length);
        if (n > 0) {
            data += n;
            length -= static_cast<std::size_t>(n);
            lastTaken = std::chrono::steady_clock::now();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN && waitsForDestination_) {
            if (auto failed = waitForDestination(lastTaken)) return failed;
        } else {
            return fileWriteError("write failed", n < 0 ? errno : EIO);
        }
    }
    return nullptr;
}

platform::ErrorPtr HOSHttpResponseParser::waitForDestination(std::chrono::steady_clock::time_point since) {
    using namespace std::chrono;
    // Looked at every so often for a cancel: this wait runs on the delegate
    // thread, where nothing else could end it.
    constexpr auto kSlice = milliseconds(50);
    for (;;) {
        if (abandoned_.load()) return HOSClientError(HOSClientErrorCodeTaskCancelled);
        const auto waited = steady_clock::now() - since;
        const auto limit = duration_cast<steady_clock::duration>(duration<double>(destinationTimeout_));
        if (destinationTimeout_ > 0 && waited >= limit) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", destinationTimeout_);
            return HOSClientError(HOSClientErrorCodeFileCannotWrite, "write timed out on " +
                                                                         downloadingFileURL_->path() +
                                                                         ": it took no byte for " + seconds + " s");
        }
        auto slice = kSlice;
        if (destinationTimeout_ > 0) slice = std::min(slice, ceil<milliseconds>(limit - waited));
        pollfd ready{fileFd_, POLLOUT, 0};
        const int rc = ::poll(&ready, 1, static_cast<int>(slice.count()));
        // Writable, or the reader went away (the write says so).
        if (rc > 0) return nullptr;
        if (rc < 0 && errno != EINTR) return fileWriteError("poll failed", errno);
    }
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
        if (fileFd_ < 0)
            if (auto failed = openDownloadFile()) return failed;
        if (auto failed = writeDownload(chunk.data(), chunk.size())) return HOSTask::taskWithError(failed);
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
    closeFile();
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
        // The file is complete once the transfer ended; close it before the
        // caller reads it.
        if (downloadingFileURL_) {
            if (auto failed = finishDownloadFile()) {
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
