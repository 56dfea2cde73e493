#include "SipEngineSDK/SofiaWake.h"

#include <dirent.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/RunLoop.h"
#include "platform/SocketReactor.h"

namespace client {

struct SofiaWake::State : std::enable_shared_from_this<State> {
    // Our event set. Closed with the last reference, which a handler the
    // loop has begun may hold: its number is not reused under that handler.
    int events = -1;
    std::shared_ptr<pellix::platform::RunLoop> loop;
    pellix::platform::RunLoop::WatchId watch = 0;
    std::function<void()> wake;
    std::atomic<bool> posted{false};
    bool alive = true;  // engine thread only

    // From any thread: one wake at a time waits on the loop.
    void ring() {
        if (posted.exchange(true)) return;
        loop->perform([weak = weak_from_this()] {
            auto s = weak.lock();
            if (!s) return;
            s->posted = false;
            if (s->alive) s->wake();
        });
    }

    ~State() {
        if (events >= 0) ::close(events);
    }
};

namespace {

// "socket:[123]" and "anon_inode:[eventpoll]": what sofia's sources are.
bool watchable(int fd) {
    char link[64];
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    const std::string target(link, static_cast<std::size_t>(n));
    return target.rfind("socket:", 0) == 0 || target == "anon_inode:[eventpoll]";
}

}  // namespace

SofiaWake::Snapshot SofiaWake::snapshot() {
    // The run loop's and the reactor's own descriptors are never taken for
    // sofia's: the loop watches our set, so its event set inside ours would
    // be a loop, and the reactor's would ring for every socket it serves.
    pellix::platform::RunLoop::current();
    pellix::platform::SocketReactor::shared();
    Snapshot s;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return s;
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        struct stat st{};
        if (::fstat(static_cast<int>(fd), &st) == 0)
            s.open.emplace_back(static_cast<int>(fd), static_cast<unsigned long long>(st.st_ino));
    }
    ::closedir(dir);
    return s;
}

SofiaWake::SofiaWake(std::function<void()> wake) : state_(std::make_shared<State>()) {
    state_->wake = std::move(wake);
    state_->loop = pellix::platform::RunLoop::current();
    state_->events = ::epoll_create1(EPOLL_CLOEXEC);
    if (state_->events < 0) return;
    // Watched on this thread's own loop, so that a message wakes this thread
    // directly instead of another thread that then posts to it.
    state_->watch = state_->loop->watch(state_->events, [weak = std::weak_ptr<State>(state_)] {
        auto s = weak.lock();
        if (!s) return;
        // Our set is only a doorbell: empty it so that it rings again.
        epoll_event drained[16];
        while (::epoll_wait(s->events, drained, 16, 0) == 16) {
        }
        if (s->alive) s->wake();
    });
}

void SofiaWake::soon() { state_->ring(); }

std::function<void()> SofiaWake::ringer() const {
    return [weak = std::weak_ptr<State>(state_)] {
        if (auto s = weak.lock()) s->ring();
    };
}

SofiaWake::~SofiaWake() {
    state_->alive = false;
    // Out of the loop's set before our set is closed (by ~State), so that its
    // number is not reused under the loop's registration.
    state_->loop->unwatch(state_->watch);
}

int SofiaWake::watchOpenedSince(const Snapshot& before) {
    if (state_->events < 0) return 0;
    int watched = 0;
    for (const auto& [fd, inode] : snapshot().open) {
        const bool old = std::any_of(before.open.begin(), before.open.end(), [&, fd = fd, inode = inode](const auto& b) {
            return b.first == fd && b.second == inode;
        });
        if (old || fd == state_->events || !watchable(fd)) continue;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.fd = fd;
        if (::epoll_ctl(state_->events, EPOLL_CTL_ADD, fd, &ev) == 0 || errno == EEXIST) ++watched;
    }
    return watched;
}

}  // namespace client
