#include "SipEngineSDK/SofiaWake.h"

#include <glib.h>
#include <sofia-sip/su_glib.h>
#include <sofia-sip/su_wait.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/RunLoop.h"

namespace client {

namespace {

GMainContext* contextOf(su_root_t* root) {
    GSource* source = root ? su_glib_root_gsource(root) : nullptr;
    return source ? g_source_get_context(source) : nullptr;
}

// What the context's sources wait on, as GLib would poll it: one entry a
// descriptor, the events of all its registrations together.
std::vector<GPollFD> waitedOn(GMainContext* context) {
    std::vector<GPollFD> fds;
    if (!context || !g_main_context_acquire(context)) return fds;
    gint timeout = 0;
    fds.resize(16);
    for (;;) {
        const gint n = g_main_context_query(context, G_MAXINT, &timeout, fds.data(), static_cast<gint>(fds.size()));
        if (n <= static_cast<gint>(fds.size())) {
            fds.resize(static_cast<std::size_t>(std::max(n, 0)));
            break;
        }
        fds.resize(static_cast<std::size_t>(n));
    }
    g_main_context_release(context);
    // GLib keeps its records in order of descriptor and merges each one's;
    // made sure of here, for what this reads is each descriptor once.
    std::sort(fds.begin(), fds.end(), [](const GPollFD& a, const GPollFD& b) { return a.fd < b.fd; });
    std::size_t kept = 0;
    for (const GPollFD& p : fds) {
        if (kept > 0 && fds[kept - 1].fd == p.fd) fds[kept - 1].events |= p.events;
        else fds[kept++] = p;
    }
    fds.resize(kept);
    return fds;
}

}  // namespace

struct SofiaWake::State : std::enable_shared_from_this<State> {
    // Our event set. Closed with the last reference, which a handler the
    // loop has begun may hold: its number is not reused under that handler.
    int events = -1;
    GMainContext* context = nullptr;
    su_root_t* root = nullptr;
    std::shared_ptr<pellix::platform::RunLoop> loop;
    pellix::platform::RunLoop::WatchId watch = 0;
    std::function<void()> wake;
    std::atomic<bool> posted{false};
    bool alive = true;  // engine thread only
    // What our set holds: each descriptor with the events it was set for,
    // as last followed, in order of descriptor.
    std::vector<GPollFD> watched;
    // Calls to epoll_ctl made (tests: an idle round makes none).
    std::atomic<std::uint64_t> rearms{0};
    // The records of the last step's poll (kept: an idle round allocates
    // nothing); whether that poll found a descriptor ready, which the step
    // may have read only part of; and whether our set has followed the
    // descriptors since that step. Engine thread only.
    std::vector<GPollFD> polled;
    bool leftReady = true;
    bool followed = false;
    std::uint64_t steps = 0;
    std::uint64_t rests = 0;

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

    void set(int op, const GPollFD& p) {
        epoll_event ev{};
        ev.events = (static_cast<uint32_t>(p.events) & (EPOLLIN | EPOLLOUT | EPOLLPRI)) | EPOLLET;
        ev.data.fd = p.fd;
        ++rearms;
        if (::epoll_ctl(events, op, p.fd, &ev) == 0 || op == EPOLL_CTL_DEL) return;
        // ADD of one still there, or MOD of one gone (closed and given the
        // same number again): the other one.
        ++rearms;
        ::epoll_ctl(events, op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, p.fd, &ev);
    }

    void follow(bool everything) {
        if (events < 0) return;
        followed = true;
        auto now = waitedOn(context);
        const auto same = [](const GPollFD& a, const GPollFD& b) { return a.fd == b.fd && a.events == b.events; };
        if (!everything && std::equal(now.begin(), now.end(), watched.begin(), watched.end(), same)) return;
        // Both lists are in order of descriptor: one pass finds what left,
        // what came and what waits for something else now.
        auto was = watched.begin();
        for (const GPollFD& p : now) {
            for (; was != watched.end() && was->fd < p.fd; ++was) set(EPOLL_CTL_DEL, *was);
            const bool known = was != watched.end() && was->fd == p.fd;
            // Set again when asked for everything: a socket sofia closed left
            // our set with it, and one it opened since may have been given
            // the same number. Set again, it also rings once more if it still
            // holds something the round left.
            if (!known) set(EPOLL_CTL_ADD, p);
            else if (everything || was->events != p.events) set(EPOLL_CTL_MOD, p);
            if (known) ++was;
        }
        for (; was != watched.end(); ++was) set(EPOLL_CTL_DEL, *was);
        watched = std::move(now);
    }

    ~State() {
        if (events >= 0) ::close(events);
    }
};

su_root_s* SofiaWake::createRoot() {
    GMainContext* context = g_main_context_new();
    su_root_t* root = su_glib_root_create(nullptr);
    GSource* source = root ? su_glib_root_gsource(root) : nullptr;
    if (!source) {
        if (root) su_root_destroy(root);
        g_main_context_unref(context);
        return nullptr;
    }
    // GLib takes a source's descriptors out of its context while the source
    // dispatches, unless it may recurse: the stack's callbacks, where the
    // engine asks which connection a message came over, would see none.
    // sofia's own event loops let a callback step the root again too.
    g_source_set_can_recurse(source, TRUE);
    // The context's reference stays with the root until destroyRoot().
    g_source_attach(source, context);
    return root;
}

void SofiaWake::destroyRoot(su_root_s* root) {
    if (!root) return;
    // The root's source leaves the context first: the context goes after.
    GMainContext* context = contextOf(root);
    su_root_destroy(root);
    if (context) g_main_context_unref(context);
}

SofiaWake::SofiaWake(su_root_s* root, std::function<void()> wake) : state_(std::make_shared<State>()) {
    state_->wake = std::move(wake);
    state_->context = contextOf(root);
    state_->root = root;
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
    state_->follow(true);
}

bool SofiaWake::step(bool mayRest) {
    State& s = *state_;
    GMainContext* context = s.context;
    if (!context || !g_main_context_acquire(context)) {
        // Not ours to run by hand: sofia's own step, blind to what it polled.
        su_root_step(s.root, 0);
        s.leftReady = true;
        ++s.steps;
        return true;
    }
    gint priority = G_MAXINT;
    const bool due = g_main_context_prepare(context, &priority);
    gint timeout = -1;
    gint n = 0;
    if (s.polled.empty()) s.polled.resize(16);
    for (;;) {
        n = g_main_context_query(context, priority, &timeout, s.polled.data(), static_cast<gint>(s.polled.size()));
        if (n <= static_cast<gint>(s.polled.size())) break;
        s.polled.resize(static_cast<std::size_t>(n));
    }
    // Nothing queued, no timer due (timeout 0 when one is, or when a source
    // is ready), nothing left ready, and a ring would be heard: whatever
    // comes next rings (see SofiaWake.h).
    if (mayRest && !due && timeout != 0 && !s.leftReady && s.followed && s.watch != 0 &&
        s.loop->isTurningOnThisThread()) {
        g_main_context_release(context);
        ++s.rests;
        return false;
    }
    const gint ready = g_main_context_get_poll_func(context)(s.polled.data(), static_cast<guint>(n), 0);
    // A failed poll (a signal) told nothing: the next round looks again.
    s.leftReady = ready != 0;
    s.followed = false;
    ++s.steps;
    g_main_context_check(context, priority, s.polled.data(), n);
    g_main_context_dispatch(context);
    g_main_context_release(context);
    return true;
}

std::uint64_t SofiaWake::steps() const { return state_->steps; }

std::uint64_t SofiaWake::rests() const { return state_->rests; }

void SofiaWake::soon() { state_->ring(); }

void SofiaWake::follow(bool everything) { state_->follow(everything); }

std::uint64_t SofiaWake::rearms() const { return state_->rearms.load(); }

std::function<void()> SofiaWake::ringer() const {
    return [weak = std::weak_ptr<State>(state_)] {
        if (auto s = weak.lock()) s->ring();
    };
}

std::vector<int> SofiaWake::sockets() const {
    std::vector<int> out;
    for (const GPollFD& p : waitedOn(state_->context)) out.push_back(p.fd);
    return out;
}

SofiaWake::~SofiaWake() {
    state_->alive = false;
    // Out of the loop's set before our set is closed (by ~State), so that its
    // number is not reused under the loop's registration.
    state_->loop->unwatch(state_->watch);
}

}  // namespace client
