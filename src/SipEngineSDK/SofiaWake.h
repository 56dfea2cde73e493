#pragma once
// sofia's sockets, and waking the thread that pumps the engine as soon as
// one of them has something: a SIP message, a connection completing, an
// answer from the name server. The engine's regular pump still runs; this
// only spares a message the wait for the next round. Work the engine's own
// thread hands to sofia (a request made through the API) rings no bell in
// sofia, so the engine asks for the next round itself with soon().
//
// sofia keeps its sockets to itself, but every one of them is registered
// with its root (su_root_register() and its siblings, which its transports,
// its resolver and its STUN client call through the dynamic linker). This
// library defines those functions: each hands the call on to sofia's own
// and, for the event loop of a root a SofiaWake follows (the stack
// registers with roots of its own, cloned from ours on the same loop),
// notes the socket and the events sofia waits for on it. So the engine knows its own sockets, as sofia
// registers and drops them, and never looks at any other descriptor of the
// process. They are watched in an event set of ours (edge-triggered, for
// what sofia waits for), which the run loop of the thread that made this
// object watches; when one is ready, that loop's next turn calls `wake`
// directly on the thread driving it: one wake-up per message. soon()
// instead posts `wake` to that loop (at most one waits at a time). A run
// loop nobody drives simply never runs either.
//
// Threads: made, used and destroyed on the engine's thread, before the
// root's stack is made (its sockets are noted as they are registered);
// sofia registers the root's sockets on that thread. Calls for other event
// loops (a host's own use of sofia, on any thread) are handed on untouched.
// `wake` runs on the thread driving that thread's loop (the engine's own, as
// the SDK pumps it), never after destruction.
#include <functional>
#include <memory>
#include <vector>

struct su_root_s;

namespace client {

class SofiaWake {
public:
    SofiaWake(su_root_s* root, std::function<void()> wake);
    ~SofiaWake();
    SofiaWake(const SofiaWake&) = delete;
    SofiaWake& operator=(const SofiaWake&) = delete;

    // The sockets sofia has registered with the root now (each once).
    std::vector<int> sockets() const;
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
