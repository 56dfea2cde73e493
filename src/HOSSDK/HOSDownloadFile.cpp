#include "HOSSDK/HOSDownloadFile.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "HOSSDK/HOSErrors.h"

namespace pellix {

namespace {

std::string formatted(const char* format, const std::string& text) {
    std::string out = format;
    auto at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, text);
    return out;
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

std::string folderOf(const std::filesystem::path& file) {
    const auto folder = file.parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

// A name nobody can foresee: from the kernel's random bytes, nothing of the
// destination's in it. Anyone else who may write the folder could take any
// name derived from the destination before the download does, and so
// choose what the download does.
std::string randomName() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        std::random_device device;
        value = (std::uint64_t{device()} << 32) ^ device();
    }
    char name[40];
    std::snprintf(name, sizeof name, ".hos-download-%016llx", static_cast<unsigned long long>(value));
    return name;
}

// Whether an O_TMPFILE open failed because the file system (or the kernel)
// has no files without a name, rather than because the folder refuses one.
bool noUnnamedFiles(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

int unnamedIn(const std::string& folder, mode_t mode) {
    return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

// A new file in `folder` under a random name, made here and nowhere else
// (no link followed, no file taken over); its path in `name`. -1 with errno
// when none can be made.
int newlyNamedIn(const std::string& folder, mode_t mode, std::string& name) {
    for (int tries = 0; tries < 16; ++tries) {
        name = folder + "/" + randomName();
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    const int error = errno;
    name.clear();
    errno = error;
    return -1;
}

// Gives the file without a name open as `fd` the name `name`; -1 with errno.
int nameUnnamed(int fd, const std::string& name) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int error = errno;
    // Without /proc: the direct way, which some kernels keep to privileged
    // processes.
    if (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
        return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    errno = error;
    return -1;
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

// Writes all of it to a regular file; errno when a write fails.
bool writeAll(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

HOSDownloadFile::HOSDownloadFile(std::string destination, const std::atomic<bool>& abandoned, double timeout)
    : destination_(std::move(destination)), abandoned_(abandoned), timeout_(timeout) {}

HOSDownloadFile::~HOSDownloadFile() {
    drop();
}

void HOSDownloadFile::drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!named_.empty()) ::unlink(named_.c_str());
    named_.clear();
}

platform::ErrorPtr HOSDownloadFile::writeError(const char* what, int error) const {
    return HOSClientError(HOSClientErrorCodeFileCannotWrite,
                          std::string(what) + " on " + destination_ + ": " + std::strerror(error));
}

platform::ErrorPtr HOSDownloadFile::open() {
    namespace fs = std::filesystem;
    const fs::path file(destination_);
    const fs::path dir = file.parent_path();
    std::error_code ec;
    if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec))
        return HOSClientError(HOSClientErrorCodeFileCannotWrite, formatted(HOSErrorMessage::kCannotCreateDir, dir));
    // A link, dangling or not, is followed: the body goes beside the file it
    // names, and the link stays.
    const fs::path target = linkedFile(file);
    const std::string folder = folderOf(target);
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    // A device or a pipe: nothing there to keep, and a rename would put a
    // plain file in its place.
    if (exists && !S_ISREG(existing.st_mode)) return openDirect();
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return writeError("open failed", errno);
    // Its other names would be parted from it by a rename.
    if (exists && existing.st_nlink > 1) return openPrivate(folder);
    // With the owner's permissions alone until it has the destination's
    // owner and group; a new destination gets what a file made in place
    // would.
    const mode_t mode = exists ? existing.st_mode & 0700 : 0666;
    std::string named;
    int fd = unnamedIn(folder, mode);
    if (fd < 0 && noUnnamedFiles(errno)) fd = newlyNamedIn(folder, mode, named);
    if (fd < 0) {
        // A folder this process may not write into: the file there can only
        // be written in place.
        if (exists) return openPrivate(folder);
        return HOSClientError(HOSClientErrorCodeFileCannotWrite, formatted(HOSErrorMessage::kCannotCreateFile, file));
    }
    // The file it replaces keeps its owner, group and permissions (the owner
    // first: a change of owner clears the set-id bits). Where that cannot
    // be, the file itself takes the bytes.
    if (exists && (::fchown(fd, existing.st_uid, existing.st_gid) != 0 ||
                   ::fchmod(fd, existing.st_mode & 07777) != 0)) {
        ::close(fd);
        if (!named.empty()) ::unlink(named.c_str());
        return openPrivate(folder);
    }
    fd_ = fd;
    way_ = Way::Replace;
    target_ = target.string();
    named_ = std::move(named);
    return nullptr;
}

platform::ErrorPtr HOSDownloadFile::openPrivate(const std::string& folder) {
    std::error_code ec;
    std::string temporary = std::filesystem::temp_directory_path(ec).string();
    if (ec || temporary.empty()) temporary = "/tmp";
    int error = 0;
    for (const std::string& where : {folder, temporary}) {
        int fd = unnamedIn(where, 0600);
        if (fd < 0 && noUnnamedFiles(errno)) {
            std::string named;
            fd = newlyNamedIn(where, 0600, named);
            // Seen by nobody from here on, and gone with the last descriptor.
            if (fd >= 0) ::unlink(named.c_str());
        }
        if (fd >= 0) {
            fd_ = fd;
            way_ = Way::CopyIn;
            return nullptr;
        }
        error = errno;
    }
    return writeError("open failed", error);
}

platform::ErrorPtr HOSDownloadFile::openDirect() {
    // Opened without waiting: a pipe nobody reads fails here at once (ENXIO)
    // rather than holding the delegate thread until a reader comes, where
    // neither a cancel nor the time-out reaches it. The wait for a device or
    // pipe that is slow to take the bytes is write's, which both do.
    fd_ = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        const int error = errno;
        std::error_code ec;
        if (error == ENXIO)
            return HOSClientError(HOSClientErrorCodeFileCannotWrite,
                                  "open failed on " + destination_ + ": no process has the pipe open for reading");
        if (!std::filesystem::exists(destination_, ec))
            return HOSClientError(HOSClientErrorCodeFileCannotWrite,
                                  formatted(HOSErrorMessage::kCannotCreateFile, destination_));
        return HOSClientError(HOSClientErrorCodeFileCannotWrite, std::strerror(error));
    }
    way_ = Way::Direct;
    direct_ = true;
    struct stat opened {};
    waits_ = ::fstat(fd_, &opened) != 0 || !S_ISREG(opened.st_mode);
    // A regular file is written as any: its writes never wait on a reader.
    if (!waits_) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return nullptr;
}

platform::ErrorPtr HOSDownloadFile::write(const std::uint8_t* data, std::size_t length) {
    auto lastTaken = std::chrono::steady_clock::now();
    while (length > 0) {
        const ssize_t n = waits_ ? writeWithoutSigpipe(fd_, data, length) : ::write(fd_, data, length);
        if (n > 0) {
            data += n;
            length -= static_cast<std::size_t>(n);
            taken_ += static_cast<std::uint64_t>(n);
            lastTaken = std::chrono::steady_clock::now();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN && waits_) {
            if (auto failed = waitForDestination(lastTaken)) return failed;
        } else {
            return writeError("write failed", n < 0 ? errno : EIO);
        }
    }
    return nullptr;
}

platform::ErrorPtr HOSDownloadFile::waitForDestination(std::chrono::steady_clock::time_point since) {
    using namespace std::chrono;
    // Looked at every so often for a cancel: this wait runs on the delegate
    // thread, where nothing else could end it.
    constexpr auto kSlice = milliseconds(50);
    for (;;) {
        if (abandoned_.load()) return HOSClientError(HOSClientErrorCodeTaskCancelled);
        const auto waited = steady_clock::now() - since;
        const auto limit = duration_cast<steady_clock::duration>(duration<double>(timeout_));
        if (timeout_ > 0 && waited >= limit) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", timeout_);
            return HOSClientError(HOSClientErrorCodeFileCannotWrite,
                                  "write timed out on " + destination_ + ": it took no byte for " + seconds + " s");
        }
        auto slice = kSlice;
        if (timeout_ > 0) slice = std::min(slice, ceil<milliseconds>(limit - waited));
        pollfd ready{fd_, POLLOUT, 0};
        const int rc = ::poll(&ready, 1, static_cast<int>(slice.count()));
        // Writable, or the reader went away (the write says so).
        if (rc > 0) return nullptr;
        if (rc < 0 && errno != EINTR) return writeError("poll failed", errno);
    }
}

platform::ErrorPtr HOSDownloadFile::finish() {
    // An empty object delivers no chunk: the file is made here, so that the
    // destination holds the object (nothing) rather than what was there.
    if (fd_ < 0)
        if (auto failed = open()) return failed;
    if (way_ != Way::Direct) return nullptr;
    // A file system that writes back late may say only now that the bytes
    // did not fit.
    if (::close(std::exchange(fd_, -1)) != 0) return writeError("close failed", errno);
    return nullptr;
}

platform::ErrorPtr HOSDownloadFile::place() {
    if (fd_ < 0) return nullptr;  // written directly, or dropped
    auto failed = way_ == Way::Replace ? placeByRename() : placeByCopy();
    drop();
    return failed;
}

platform::ErrorPtr HOSDownloadFile::placeByRename() {
    if (named_.empty()) {
        const std::string folder = folderOf(target_);
        for (int tries = 0; named_.empty(); ++tries) {
            const std::string name = folder + "/" + randomName();
            if (nameUnnamed(fd_, name) == 0) {
                named_ = name;
            } else if (errno != EEXIST || tries >= 16) {
                return writeError("link failed", errno);
            }
        }
    }
    // A file system that writes back late may say only now that the bytes
    // did not fit: asked before the file takes the destination's place.
    if (::close(std::exchange(fd_, -1)) != 0) return writeError("close failed", errno);
    if (::rename(named_.c_str(), target_.c_str()) != 0) return writeError("rename failed", errno);
    named_.clear();
    return nullptr;
}

platform::ErrorPtr HOSDownloadFile::placeByCopy() {
    const int out = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    if (out < 0) return writeError("open failed", errno);
    const off_t size = static_cast<off_t>(taken_);
    // Room for the body before its first byte goes in, where the file
    // system can say so: a disk too full for it fails the download here,
    // with the old content whole.
    if (size > 0 && ::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && (errno == ENOSPC || errno == EDQUOT)) {
        const int error = errno;
        ::close(out);
        return writeError("write failed", error);
    }
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (off_t at = 0; at < size;) {
        const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !writeAll(out, buffer.data(), static_cast<std::size_t>(n))) {
            const int error = n == 0 ? EIO : errno;
            ::close(out);
            return writeError(n <= 0 ? "read failed" : "write failed", error);
        }
        at += n;
    }
    if (::ftruncate(out, size) != 0) {
        const int error = errno;
        ::close(out);
        return writeError("write failed", error);
    }
    if (::close(out) != 0) return writeError("close failed", errno);
    return nullptr;
}

}  // namespace pellix
