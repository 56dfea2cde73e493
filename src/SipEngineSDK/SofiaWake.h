#pragma once
// sofia's sockets, and waking the thread that pumps the engine as soon as
// one of them has something: a SIP message, a connection completing, an
// answer from the name server. The engine's regular pump still runs; this
// only spares a message the wait for the next round. Work the engine's own
// thread hands to sofia (a request made through the API) rings no bell in
// sofia, so the engine asks for the next round itself with soon().
//
// The engine's root is one of sofia's GLib roots (createRoot()): its events
// are a GLib source, attached to a main context of the engine's own (never
// GLib's default one, which the host or GStreamer may run). That context
// says, through GLib's public interface, every descriptor the stack waits
// on and for what: the sockets of its transports, its resolver and its STUN
// client, on our root and on the roots the stack clones from it on the same
// port. So the engine learns its own sockets however sofia-sip and this
// library were linked or loaded, and never looks at any other descriptor of
// the process. follow() brings an event set of ours in line with them
// (edge-triggered, for what sofia waits for); the engine calls it after each
// round of the stack, where sockets come and go, and whatever opens one
// outside a round asks for a round with it. A round that changed nothing
// costs no system call: only descriptors that came, went or now wait for
// other events are set. What the list cannot show, a socket closed and
// another opened under the same number, GLib rings its context's doorbell
// for (every poll record added or removed writes it): a round of a single
// step leaves that ring to our set, which brings a round of many steps; and
// after a round of many steps, where a later step may have taken the ring,
// the engine has every descriptor set again. The run loop of the thread that
// made this object watches that set; when a socket is ready, that loop's
// next turn calls `wake` directly on the thread driving it: one wake-up per
// message. soon() instead posts `wake` to that loop (at most one waits at a
// time). A run loop nobody drives simply never runs either.
//
// step() is one turn of the stack's event loop, as GLib runs a context
// (prepare, query, poll without waiting, check, dispatch), waiting for
// nothing. A round only the pump brought may rest instead, with no poll of
// sofia's descriptors, when nothing can be waiting in the stack: GLib's
// prepare says no source is ready (no message queued for the stack) and no
// timer of sofia's is due; the last step's poll found no descriptor ready,
// so that none holds what a step read only part of (a step may take one
// datagram of several), and the set has followed what that step opened;
// and the run loop that watches our set is being turned by this very thread
// now. Anything that comes after such a poll rings our set (edge-triggered:
// an arrival, a socket added with data waiting, a record added or removed
// ringing GLib's doorbell), and the turning loop runs `wake` for it at this
// turn or the next, so a rest delays nothing. A round made outside the
// loop's turns (a host that pumps without driving the loop) always steps:
// nothing would hear the ring.
//
// Threads: made, used and destroyed on the engine's thread, the one that
// steps the root. `wake` runs on the thread driving that thread's loop (the
// engine's own, as the SDK pumps it), never after destruction.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct su_root_s;

namespace client {

class SofiaWake {
public:
    // A root for the engine's stack whose descriptors can be followed, on a
    // main context of its own; null when sofia cannot make one. Destroyed
    // with destroyRoot(), after every SofiaWake following it.
    static su_root_s* createRoot();
    static void destroyRoot(su_root_s* root);

    SofiaWake(su_root_s* root, std::function<void()> wake);
    ~SofiaWake();
    SofiaWake(const SofiaWake&) = delete;
    SofiaWake& operator=(const SofiaWake&) = delete;

    // What the stack waits on now, each once: its sockets (and the context's
    // own doorbell, which is no socket).
    std::vector<int> sockets() const;
    // Watches what the stack waits on now, and no longer what it has let go;
    // with `everything`, sets again each descriptor it keeps as well (for a
    // number that may now be another socket, or one still holding what a
    // round left: setting it again rings once more).
    void follow(bool everything = false);
    // epoll_ctl calls made so far (for tests).
    std::uint64_t rearms() const;
    // One step of the stack, waiting for nothing: its messages, due timers
    // and ready sockets are handled. With `mayRest`, none when nothing can
    // be waiting in the stack (see above). True when it stepped.
    bool step(bool mayRest);
    // Steps taken, and steps the rule above spared (for tests).
    std::uint64_t steps() const;
    std::uint64_t rests() const;
    // Posts `wake` now (unless one is already waiting).
    void soon();
    // soon() for any thread, for as long as anyone holds it; once this
    // object is gone it does nothing.
    std::function<void()> ringer() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace client
