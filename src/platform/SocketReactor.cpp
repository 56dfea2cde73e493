/*
 * Runs one detached epoll thread that calls edge-triggered handlers for registered sockets, and
 * runs blocks posted from any thread. Each registration carries a fresh token in its epoll data
 * rather than the fd. A lookup from token to handler therefore finds nothing for a stale
 * registration, and the event is dropped. add, remove, rearm and tokenOf change the unguarded
 * maps, so they belong on the reactor thread. post appends under the mutex and writes the eventfd.
 * The loop wakes on that and drains the queue in order.
 */
#include "platform/SocketReactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pellix::platform {

namespace {
// The wake eventfd's epoll data; socket tokens start at 1, so they never collide with it.
constexpr std::uint64_t kWakeToken = 0;
}  // namespace

SocketReactor& SocketReactor::shared() {
    // Never destroyed: pairs may still post from other threads at exit.
    static SocketReactor* reactor = new SocketReactor();
    return *reactor;
}

SocketReactor::SocketReactor() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    // Non-blocking, so the drain loop in run() ends with a failed read once the counter is zero
    // instead of blocking.
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) {
        std::fprintf(stderr, "[SocketReactor] cannot start: %s\n", std::strerror(errno));
        std::abort();
    }
    epoll_event ev{};
    // Level-triggered, unlike sockets: the eventfd keeps being reported until it is read.
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeToken;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { run(); });
    threadId_ = thread_.get_id();
    // Detached and never joined, matching a reactor that is never destroyed.
    thread_.detach();
}

bool SocketReactor::add(int fd, Handler handler) {
    // A reused fd number still gets a new token: fd 7 added as token 3, closed without remove(),
    // then added again gets token 4, and token 3's handler is erased below.
    const std::uint64_t token = nextToken_++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = token;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    // A registration left behind by an fd closed without remove() is dead.
    if (auto old = tokens_.find(fd); old != tokens_.end()) handlers_.erase(old->second);
    tokens_[fd] = token;
    // Kept behind a shared_ptr so run() can hold a copy while the handler runs.
    handlers_[token] = std::make_shared<Handler>(std::move(handler));
    return true;
}

void SocketReactor::remove(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    if (auto it = tokens_.find(fd); it != tokens_.end()) {
        handlers_.erase(it->second);
        tokens_.erase(it);
    }
}

bool SocketReactor::rearm(int fd, std::uint32_t events) {
    auto it = tokens_.find(fd);
    if (it == tokens_.end()) return false;
    epoll_event ev{};
    ev.events = events | EPOLLET;
    ev.data.u64 = it->second;
    // An exclusive registration cannot be modified, only made again.
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    // If this ADD fails, the fd keeps its token and handler in the maps but has no epoll
    // registration.
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

std::uint64_t SocketReactor::tokenOf(int fd) const {
    auto it = tokens_.find(fd);
    // 0 is never a socket token, so it means "not watched".
    return it == tokens_.end() ? 0 : it->second;
}

bool SocketReactor::modify(int fd, std::uint64_t token, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLET;
    ev.data.u64 = token;
    // Touches no map, which is why this works off the reactor thread; MOD fails when fd has no
    // registration.
    return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void SocketReactor::post(Block block) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(block));
    }
    std::uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;  // a full counter still wakes the reactor
}

bool SocketReactor::isReactorThread() const { return std::this_thread::get_id() == threadId_; }

void SocketReactor::run() {
    epoll_event events[64];
    for (;;) {
        // No timeout: the thread sleeps until a socket event or a post().
        int n = ::epoll_wait(epoll_, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "[SocketReactor] epoll_wait: %s\n", std::strerror(errno));
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t token = events[i].data.u64;
            if (token == kWakeToken) {
                std::uint64_t count;
                while (::read(wake_, &count, sizeof count) > 0) {
                }
                std::vector<Block> blocks;
                {
                    std::lock_guard lock(mutex_);
                    // Swapped out before running, so a block that posts again goes to the next
                    // wake instead of this batch.
                    blocks.swap(posted_);
                }
                for (auto& b : blocks) b();
                continue;
            }
            auto it = handlers_.find(token);
            if (it == handlers_.end()) continue;  // removed earlier in this batch
            auto handler = it->second;  // survives a remove() from inside the handler
            (*handler)(events[i].events);
        }
    }
}

}  // namespace pellix::platform
