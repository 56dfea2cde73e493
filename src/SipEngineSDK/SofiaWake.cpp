#include "SipEngineSDK/SofiaWake.h"

#include <dlfcn.h>
#include <sofia-sip/su_wait.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "platform/RunLoop.h"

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
    // sofia's registrations on the root: its index for each, the socket and
    // the events it waits for (poll's bits, which epoll shares).
    struct Registration {
        int fd;
        uint32_t events;
    };
    std::map<int, Registration> registered;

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

    // What our set waits for on `fd`: what every registration of it asks.
    void rewatch(int fd) {
        uint32_t wanted = 0;
        bool any = false;
        for (const auto& [index, r] : registered)
            if (r.fd == fd) wanted |= r.events, any = true;
        if (events < 0 || fd < 0) return;
        if (!any) {
            ::epoll_ctl(events, EPOLL_CTL_DEL, fd, nullptr);
            return;
        }
        epoll_event ev{};
        ev.events = (wanted & (EPOLLIN | EPOLLOUT | EPOLLPRI)) | EPOLLET;
        ev.data.fd = fd;
        if (::epoll_ctl(events, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT)
            ::epoll_ctl(events, EPOLL_CTL_ADD, fd, &ev);
    }
    void noteRegistered(int index, int fd, uint32_t what) {
        registered[index] = {fd, what};
        rewatch(fd);
    }
    void noteMask(int index, uint32_t what) {
        auto it = registered.find(index);
        if (it == registered.end()) return;
        it->second.events = what;
        rewatch(it->second.fd);
    }
    void noteDropped(int index) {
        auto it = registered.find(index);
        if (it == registered.end()) return;
        const int fd = it->second.fd;
        registered.erase(it);
        rewatch(fd);
    }

    ~State() {
        if (events >= 0) ::close(events);
    }
};

namespace {

// The event loops followed (each root's port: the stack registers its
// sockets with roots of its own, cloned from ours on the same port), and
// their states. Registrations come on the thread that drives the port, any
// port on any thread: the map has a lock, held while a state notes a
// registration (which the state's own thread alone does for its port, so
// nothing waits on it for long).
std::mutex g_followedMutex;
std::map<const void*, SofiaWake::State*>& followed() {
    static auto* ports = new std::map<const void*, SofiaWake::State*>;
    return *ports;
}

const void* portOf(su_root_t* root) {
    _su_task_r task = root ? su_root_task(root) : nullptr;
    return task ? static_cast<const void*>(task->sut_port) : nullptr;
}

template <typename Note>
void noteFor(su_root_t* root, Note note) {
    const void* port = portOf(root);
    if (!port) return;
    std::lock_guard lock(g_followedMutex);
    auto& ports = followed();
    if (auto it = ports.find(port); it != ports.end()) note(*it->second);
}

// sofia's own definition of `name` (the next after ours in the lookup order).
template <typename F>
F sofias(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

}  // namespace client

// sofia's root registrations, noted on their way to sofia (see SofiaWake.h).
// A socket is noted once sofia has taken it, and forgotten before sofia lets
// it go (its owner closes it only afterwards).
extern "C" {

int su_root_register(su_root_t* root, su_wait_t* wait, su_wakeup_f callback, su_wakeup_arg_t* arg, int priority) {
    static const auto real = client::sofias<decltype(&su_root_register)>("su_root_register");
    if (!real) return -1;
    const int index = real(root, wait, callback, arg, priority);
    if (index > 0 && wait)
        client::noteFor(root, [&](client::SofiaWake::State& s) {
            s.noteRegistered(index, wait->fd, static_cast<uint32_t>(wait->events));
        });
    return index;
}

int su_root_deregister(su_root_t* root, int index) {
    static const auto real = client::sofias<decltype(&su_root_deregister)>("su_root_deregister");
    if (!real) return -1;
    client::noteFor(root, [&](client::SofiaWake::State& s) { s.noteDropped(index); });
    return real(root, index);
}

int su_root_unregister(su_root_t* root, su_wait_t* wait, su_wakeup_f callback, su_wakeup_arg_t* arg) {
    static const auto real = client::sofias<decltype(&su_root_unregister)>("su_root_unregister");
    if (!real) return -1;
    const int index = real(root, wait, callback, arg);
    if (index > 0) client::noteFor(root, [&](client::SofiaWake::State& s) { s.noteDropped(index); });
    return index;
}

int su_root_eventmask(su_root_t* root, int index, int socket, int events) {
    static const auto real = client::sofias<decltype(&su_root_eventmask)>("su_root_eventmask");
    if (!real) return -1;
    const int result = real(root, index, socket, events);
    if (result >= 0)
        client::noteFor(root, [&](client::SofiaWake::State& s) { s.noteMask(index, static_cast<uint32_t>(events)); });
    return result;
}

}  // extern "C"

namespace client {

SofiaWake::SofiaWake(su_root_s* root, std::function<void()> wake) : state_(std::make_shared<State>()) {
    state_->wake = std::move(wake);
    state_->loop = pellix::platform::RunLoop::current();
    state_->events = ::epoll_create1(EPOLL_CLOEXEC);
    if (state_->events >= 0) {
        // Watched on this thread's own loop, so that a message wakes this
        // thread directly instead of another thread that then posts to it.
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
    if (const void* port = portOf(root)) {
        std::lock_guard lock(g_followedMutex);
        followed()[port] = state_.get();
    }
}

void SofiaWake::soon() { state_->ring(); }

std::function<void()> SofiaWake::ringer() const {
    return [weak = std::weak_ptr<State>(state_)] {
        if (auto s = weak.lock()) s->ring();
    };
}

std::vector<int> SofiaWake::sockets() const {
    std::vector<int> out;
    for (const auto& [index, r] : state_->registered)
        if (std::find(out.begin(), out.end(), r.fd) == out.end()) out.push_back(r.fd);
    return out;
}

SofiaWake::~SofiaWake() {
    {
        std::lock_guard lock(g_followedMutex);
        auto& ports = followed();
        for (auto it = ports.begin(); it != ports.end();)
            it = it->second == state_.get() ? ports.erase(it) : std::next(it);
    }
    state_->alive = false;
    // Out of the loop's set before our set is closed (by ~State), so that its
    // number is not reused under the loop's registration.
    state_->loop->unwatch(state_->watch);
}

}  // namespace client
