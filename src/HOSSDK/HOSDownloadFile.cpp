#include "HOSSDK/HOSDownloadFile.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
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

// Whether the kernel, guarding links in shared folders
// (fs.protected_symlinks), follows for this thread a link owned by
// `link.st_uid` in the folder `folder`: in a sticky, world-writable folder
// only its owner's or the folder owner's links are followed. Checked
// whatever the machine's setting, so that no other user's link there ever
// steers a download onto a file of this user's.
bool followsLink(const struct stat& folder, const struct stat& link) {
    // The file-system uid, which the kernel checks: asked for by an invalid
    // value, which changes nothing.
    const uid_t self = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    if (link.st_uid == self) return true;
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return link.st_uid == folder.st_uid;
}

// Whether `path` can only name a folder: it ends in "/", "." or "..".
bool namesAFolder(const std::string& path) {
    const std::string last = path.substr(path.rfind('/') + 1);
    return last.empty() || last == "." || last == "..";
}

// The names of `path` in order, empty ones and "." left out.
std::deque<std::string> namesOf(const std::string& path) {
    std::deque<std::string> names;
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(at, end - at);
        if (!name.empty() && name != ".") names.push_back(std::move(name));
        at = end + 1;
    }
    return names;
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

// `folder` is taken from `at`, as every path below.
int unnamedIn(int at, const std::string& folder, mode_t mode) {
    return ::openat(at, folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

// A new file in `folder` under a random name, made here and nowhere else
// (no link followed, no file taken over); its path in `name`. -1 with errno
// when none can be made.
int newlyNamedIn(int at, const std::string& folder, mode_t mode, std::string& name) {
    for (int tries = 0; tries < 16; ++tries) {
        name = folder + "/" + randomName();
        const int fd = ::openat(at, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    const int error = errno;
    name.clear();
    errno = error;
    return -1;
}

// Gives the file without a name open as `fd` the name `name` in the folder
// `at`; -1 with errno.
int nameUnnamed(int fd, int at, const std::string& name) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, at, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int error = errno;
    // Without /proc: the direct way, which some kernels keep to privileged
    // processes.
    if (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
        return ::linkat(fd, "", at, name.c_str(), AT_EMPTY_PATH);
    errno = error;
    return -1;
}

// The extended attributes a replacement takes from the file it replaces:
// those the system's list says go with a copy (/etc/xattr.conf), less the
// ACL, which goes on its own, and the file's capabilities, which a write to
// it gives up.
int copiedAttribute(const char* name, struct error_context* context) {
    return std::strncmp(name, "system.posix_acl_", 17) != 0 && std::strcmp(name, "security.capability") != 0 &&
           ::attr_copy_check_permissions(name, context);
}

// Gives the new file `to` the access the file `name` in `folder` (as
// `existing`) gives, as a copy that preserves everything would: its owner
// and group first (a change of owner clears the set-id bits), its extended
// attributes, its ACL, and last its mode, which adds the set-id bits and
// otherwise says what the ACL said. The mode before the ACL would make the
// mask of the group's bits, and let the owning group in for a moment; until
// the ACL it has the owner's permissions alone. False where any of it
// cannot be copied.
bool takeAccessOf(int folder, const char* name, const struct stat& existing, int to) {
    if (::fchown(to, existing.st_uid, existing.st_gid) != 0) return false;
    const int from = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (from < 0) return false;
    struct stat opened {};
    bool taken = ::fstat(from, &opened) == 0 && opened.st_dev == existing.st_dev &&
                 opened.st_ino == existing.st_ino &&
                 ::attr_copy_fd(nullptr, from, nullptr, to, copiedAttribute, nullptr) == 0;
    if (taken) {
        // A file with no ACL of its own gives one made of its mode, which
        // also takes away what a folder's default ACL gave the new file.
        acl_t acl = ::acl_get_fd(from);
        if (acl) {
            taken = ::acl_set_fd(to, acl) == 0;
            ::acl_free(acl);
        } else {
            taken = errno == ENOTSUP || errno == ENOSYS;  // no ACLs here: the mode is all
        }
    }
    ::close(from);
    return taken && ::fchmod(to, existing.st_mode & 07777) == 0;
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
    if (folder_ >= 0) ::close(folder_);
}

void HOSDownloadFile::drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!named_.empty()) ::unlinkat(folder_, named_.c_str(), 0);
    named_.clear();
}

platform::ErrorPtr HOSDownloadFile::writeError(const char* what, int error) const {
    return HOSClientError(HOSClientErrorCodeFileCannotWrite,
                          std::string(what) + " on " + destination_ + ": " + std::strerror(error));
}

platform::ErrorPtr HOSDownloadFile::resolve() {
    namespace fs = std::filesystem;
    if (folder_ >= 0) ::close(std::exchange(folder_, -1));
    auto cannotMakeFolder = [&] {
        return HOSClientError(HOSClientErrorCodeFileCannotWrite,
                              formatted(HOSErrorMessage::kCannotCreateDir, fs::path(destination_).parent_path()));
    };
    // One name at a time, as the kernel walks a path, so that each link on
    // the way is followed only where the kernel would: a link's names take
    // its place in what is left to walk. The destination's own folders are
    // made where missing; a folder a link names is not.
    struct Name {
        std::string name;
        bool ours;  // of the destination, not of a link's text
    };
    std::deque<Name> rest;
    for (auto& name : namesOf(destination_)) rest.push_back({std::move(name), true});
    if (namesAFolder(destination_)) return writeError("open failed", EISDIR);
    folder_ = ::open(destination_.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) return cannotMakeFolder();
    auto enter = [&](const char* folder) {
        const int next = ::openat(folder_, folder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) ::close(std::exchange(folder_, next));
        return next >= 0;
    };
    for (int links = 0; !rest.empty();) {
        const Name step = std::move(rest.front());
        rest.pop_front();
        const bool last = rest.empty();
        if (step.name == "..") {
            if (!enter("..")) return cannotMakeFolder();
            continue;
        }
        struct stat found {};
        if (::fstatat(folder_, step.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return last ? writeError("open failed", errno) : cannotMakeFolder();
            if (last) {  // a new file, made by place()
                name_ = step.name;
                return nullptr;
            }
            if (!step.ours || (::mkdirat(folder_, step.name.c_str(), 0777) != 0 && errno != EEXIST) ||
                !enter(step.name.c_str()))
                return cannotMakeFolder();
            continue;
        }
        if (S_ISLNK(found.st_mode)) {
            struct stat folder {};
            if (::fstat(folder_, &folder) != 0) return writeError("open failed", errno);
            if (!followsLink(folder, found))
                return HOSClientError(HOSClientErrorCodeFileCannotWrite,
                                      "open failed on " + destination_ + ": " + std::strerror(EACCES) + " (" +
                                          step.name + " is another user's link in a shared folder)");
            if (++links > 40) return writeError("open failed", ELOOP);  // the kernel's own bound
            // Not sized by the link's st_size, which some file systems leave 0.
            char text[PATH_MAX];
            const ssize_t length = ::readlinkat(folder_, step.name.c_str(), text, sizeof text);
            if (length < 0 || static_cast<std::size_t>(length) >= sizeof text)
                return writeError("open failed", length < 0 ? errno : ENAMETOOLONG);
            const std::string to(text, static_cast<std::size_t>(length));
            if (to.empty()) return writeError("open failed", ENOENT);
            if (last && namesAFolder(to)) return writeError("open failed", EISDIR);
            auto names = namesOf(to);
            for (auto name = names.rbegin(); name != names.rend(); ++name) rest.push_front({std::move(*name), false});
            if (to.front() == '/') {
                const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0) return writeError("open failed", errno);
                ::close(std::exchange(folder_, root));
            }
            continue;
        }
        if (last) {
            name_ = step.name;
            return nullptr;
        }
        if (!S_ISDIR(found.st_mode) || !enter(step.name.c_str())) return cannotMakeFolder();
    }
    return writeError("open failed", EISDIR);  // a link to "/"
}

platform::ErrorPtr HOSDownloadFile::open() {
    // Links, dangling or not, are followed as the kernel would: the body
    // goes beside the file they lead to, and they stay.
    if (auto failed = resolve()) return failed;
    const char* const name = name_.c_str();
    struct stat existing {};
    const bool exists = ::fstatat(folder_, name, &existing, AT_SYMLINK_NOFOLLOW) == 0;
    // A device or a pipe: nothing there to keep, and a rename would put a
    // plain file in its place.
    if (exists && !S_ISREG(existing.st_mode)) return openDirect();
    if (exists && ::faccessat(folder_, name, W_OK, AT_EACCESS) != 0) return writeError("open failed", errno);
    // Its other names would be parted from it by a rename.
    if (exists && existing.st_nlink > 1) return openPrivate();
    // With the owner's permissions alone until it has the destination's
    // owner and group; a new destination gets what a file made in place
    // would.
    const mode_t mode = exists ? existing.st_mode & 0700 : 0666;
    std::string named;
    int fd = unnamedIn(folder_, ".", mode);
    if (fd < 0 && noUnnamedFiles(errno)) fd = newlyNamedIn(folder_, ".", mode, named);
    if (fd < 0) {
        // A folder this process may not write into: the file there can only
        // be written in place.
        if (exists) return openPrivate();
        return HOSClientError(HOSClientErrorCodeFileCannotWrite,
                              formatted(HOSErrorMessage::kCannotCreateFile, destination_));
    }
    // The replacement gives exactly the access the file it replaces gave.
    // Where that cannot be, the file itself takes the bytes.
    if (exists && !takeAccessOf(folder_, name, existing, fd)) {
        ::close(fd);
        if (!named.empty()) ::unlinkat(folder_, named.c_str(), 0);
        return openPrivate();
    }
    fd_ = fd;
    way_ = Way::Replace;
    named_ = std::move(named);
    return nullptr;
}

platform::ErrorPtr HOSDownloadFile::openPrivate() {
    std::error_code ec;
    std::string temporary = std::filesystem::temp_directory_path(ec).string();
    if (ec || temporary.empty()) temporary = "/tmp";
    int error = 0;
    for (const auto& [at, where] : {std::pair<int, std::string>{folder_, "."}, {AT_FDCWD, temporary}}) {
        int fd = unnamedIn(at, where, 0600);
        if (fd < 0 && noUnnamedFiles(errno)) {
            std::string named;
            fd = newlyNamedIn(at, where, 0600, named);
            // Seen by nobody from here on, and gone with the last descriptor.
            if (fd >= 0) ::unlinkat(at, named.c_str(), 0);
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
    fd_ = ::openat(folder_, name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC,
                   0666);
    if (fd_ < 0) {
        const int error = errno;
        struct stat there {};
        if (error == ENXIO)
            return HOSClientError(HOSClientErrorCodeFileCannotWrite,
                                  "open failed on " + destination_ + ": no process has the pipe open for reading");
        if (::fstatat(folder_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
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
        for (int tries = 0; named_.empty(); ++tries) {
            const std::string name = randomName();
            if (nameUnnamed(fd_, folder_, name) == 0) {
                named_ = name;
            } else if (errno != EEXIST || tries >= 16) {
                return writeError("link failed", errno);
            }
        }
    }
    // A file system that writes back late may say only now that the bytes
    // did not fit: asked before the file takes the destination's place.
    if (::close(std::exchange(fd_, -1)) != 0) return writeError("close failed", errno);
    if (::renameat(folder_, named_.c_str(), folder_, name_.c_str()) != 0) return writeError("rename failed", errno);
    named_.clear();
    return nullptr;
}

platform::ErrorPtr HOSDownloadFile::placeByCopy() {
    const int out = ::openat(folder_, name_.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0666);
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
