// SocketConnection: the shared state of one SocketStreamPair — the socket,
// its TLS session, the two stream buffers and the event bookkeeping. The
// streams are thin fronts over it (see SocketStreamPair.h for the contract).
//
// The connect and handshake steps, reading, and tearing the socket down run
// only on the reactor thread; a write sends on the writer's own thread as far
// as the socket takes it at once and leaves the rest to the reactor. A plain
// pair given a reading run loop (SocketDelivery::InlineWhenIdle) is read,
// once open, by that loop's thread while it waits for work, through a
// level-triggered watch of the socket on the loop, and by the reactor while
// that thread is busy: the two watch the socket exclusively, so an arrival
// wakes one of them. A failure found on the loop is still acted on by the
// reactor. The
// socket, the TLS session, the buffers and the flags are guarded by one mutex
// that the reactor and stream calls from any thread take briefly. Events are handed to each
// stream's scheduler (its queue or run loop) and delivered there without the
// lock, so a delegate may call back into its streams.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Error.h"
#include "platform/InputStream.h"
#include "platform/OutputStream.h"
#include "platform/SocketStreamPair.h"
#include "platform/TLSSettings.h"
#include "platform/Value.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace pellix::platform {

class DispatchQueue;
class RunLoop;

class SocketConnection : public std::enable_shared_from_this<SocketConnection> {
public:
    enum class Side { Input = 0, Output = 1 };
    using Scheduler = std::function<void(std::function<void()>)>;
    // Size of each stream's buffer.
    static constexpr std::size_t kBufferCapacity = 256 * 1024;

    SocketConnection(std::string host, std::uint32_t port);
    ~SocketConnection();
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    void attach(std::weak_ptr<SocketInputStream> input, std::weak_ptr<SocketOutputStream> output);

    void open(Side side);
    void close(Side side);
    void setDelegate(Side side, std::weak_ptr<SocketStreamDelegate> delegate);
    // `inlineQueue`: the queue the scheduler queues on, when an event may
    // run at once on the thread that found it while that thread can take the
    // queue (SocketDelivery::InlineWhenIdle); null: always the scheduler.
    // `readLoop` (input side, with an inlineQueue): the run loop whose
    // driving thread reads the socket, and so finds its input events, while
    // it waits, the reactor doing so while that thread is busy; plain
    // sockets only, taken up when the pair opens.
    // `onMainThread`: the scheduler runs events on the main thread, in
    // order with the main queue's blocks (the main queue, the main run loop).
    void schedule(Side side, Scheduler scheduler, std::shared_ptr<DispatchQueue> inlineQueue = nullptr,
                  std::shared_ptr<RunLoop> readLoop = nullptr, bool onMainThread = false);
    void setSpaceEventsAfterShortWritesOnly(bool only);
    bool setTLSSettings(const TLSSettings& settings);
    void setVoIP(bool voip);
    // Only readLoop's thread reads (LoopReading::LoopAlone).
    void setLoopAlone(bool alone);
    // The input side's scheduler reads (SocketDelivery::ReadOnQueue); plain
    // sockets only, taken up when the pair opens.
    void setReadOnQueue(bool on);

    std::int64_t read(std::uint8_t* buffer, std::size_t maxLength);
    std::int64_t write(const std::uint8_t* buffer, std::size_t length);
    bool hasBytesAvailable() const;
    bool hasSpaceAvailable() const;
    InputStream::Status inputStatus() const;
    OutputStream::Status outputStatus() const;
    ErrorPtr error() const;

    const std::string& host() const { return host_; }
    std::uint32_t port() const { return port_; }

private:
    enum class State { Idle, Resolving, Connecting, Handshaking, Open, Failed, Shut };
    struct SideState {
        bool opened = false;
        bool closed = false;
        std::weak_ptr<SocketStreamDelegate> delegate;
        Scheduler scheduler;
        std::shared_ptr<DispatchQueue> inlineQueue;
        // Scheduled on the main thread: the events handed to the scheduler
        // are counted in mainQueued_.
        bool countsQueued = false;
    };
    // An event found (by the reactor or a reading loop's thread) for a
    // stream that takes events inline, held until the finder has let go of
    // the lock.
    struct Held {
        Side side;
        StreamEvent event;
        std::shared_ptr<DispatchQueue> queue;
    };

    // Lock held.
    void post(Side side, StreamEvent event);
    void postInputEvents(bool newBytes);
    void maybeShut();
    // Sends what waits in out_ as far as the socket takes it now (any
    // thread, state Open). A failure is returned, not acted on: tearing the
    // socket down is the reactor thread's.
    enum class Sent { All, Blocked, Failed };
    Sent sendPending(ErrorPtr& error);
    // sendPending on a writer's thread: a failure is handed to the reactor,
    // and what the socket did not take waits for the writable edge.
    void sendHere();
    // out_ went out whole: empties it and tells a writer that wants to know.
    void drained();
    // Runs on a stream's scheduler (`counted`: one of mainQueued_), or on
    // the thread that found the event.
    void deliver(Side side, StreamEvent event, bool counted = false);
    // The reading loop's thread (plain pairs read there): reads what waits
    // and runs the events it found. The watch is dropped while reading
    // pauses, at the end and on failure.
    void readOnLoop();
    // Reading on the input's scheduler (queueReads_): the reactor stops
    // watching for input and queues readOnQueue, which reads what waits,
    // queues the next read behind the events it found while it finds
    // bytes, and watches for input again once one finds none.
    void startReadingOnQueueLocked();
    // Watches, one-shot, for what the reactor still has to notice: input
    // unless the queue reads (or the end came, or reading pauses), the
    // writable edge while output waits.
    void watchForQueueLocked();
    void readOnQueue();
    // After a read on the queue found nothing: looks for input a moment
    // before the socket is watched again; true when some came.
    bool lookForInputLocked(std::unique_lock<std::recursive_mutex>& lock);
    void watchLoopLocked();
    // Has the reactor's registration follow who reads (see
    // reactorEventsLocked), on its own thread; `thenRead`: it then reads what
    // waits, unless the loop reads alone.
    void rearmForLoopOnReactorLocked(bool thenRead);
    void unwatchLoopLocked();
    // Fails at once on the reactor thread, else hands the failure to it.
    void failFromAnyThread(ErrorPtr error);

    // Reactor thread.
    void resolved(std::vector<sockaddr_storage> addresses, std::vector<socklen_t> lengths, ErrorPtr error);
    void connectNext();
    void onEvents(std::uint32_t events);
    void handleEvents(std::uint32_t events);
    // Runs the held events, in order, each on this thread while it can take
    // the event's queue now (a serial queue that is idle; the main queue on
    // the main thread with none of this pair's events still queued there),
    // queued otherwise. Lock not held. Two finders (the reactor and a
    // reading loop's thread) may each hold events of this pair at once: the
    // thread already running held events runs the other's after its own,
    // so they still run in the order they were found. That thread may be
    // waiting inside a handler, in a nested turn of the main loop: a finder
    // on it (the nested turn reading the socket) then runs what is held
    // itself, and another thread's finds for the main queue are handed to
    // that queue too (`handedOn` is such a block), so that the nested turn
    // runs them instead of their waiting for the handler to return.
    void runHeld(bool handedOn = false);
    // Runs one held event (see runHeld). Lock held; let go while it runs.
    void runOneHeldLocked(std::unique_lock<std::recursive_mutex>& lock, Held h);
    void startTLS();
    void handshake();
    void becomeOpen();
    void doRead();
    void flush();
    // The reactor's events for a socket the reading loop's thread reads too.
    std::uint32_t reactorEventsLocked() const;
    void ackIfOwedLocked();
    // A handler that read everything: ackIfOwedLocked, or for a reading
    // loop's turn, once the next turn has run the blocks it posted.
    void ackOnceAnsweredLocked();
    void fail(ErrorPtr error);
    void teardown();
    void shutNow();
    ErrorPtr tlsError(int sslError);

    const std::string host_;
    const std::uint32_t port_;
    std::weak_ptr<SocketInputStream> input_;
    std::weak_ptr<SocketOutputStream> output_;

    mutable std::recursive_mutex mutex_;
    State state_ = State::Idle;
    SideState sides_[2];
    std::optional<TLSSettings> tls_;
    bool voip_ = false;
    ErrorPtr error_;

    Bytes in_;
    std::size_t inOffset_ = 0;
    bool eof_ = false;
    bool readPaused_ = false;
    bool bytesPending_ = false;
    bool endPosted_ = false;
    std::uint64_t reads_ = 0;
    // Bytes came in and nothing has gone out since to carry their
    // acknowledgement. A peer that leaves Nagle's algorithm on (most
    // brokers and servers in their default settings) holds its next small
    // write until that acknowledgement comes, which the kernel delays up to
    // 40 ms when it expects an answer to carry it; a handler that read
    // everything and wrote nothing sends it at once (ackIfOwedLocked).
    bool ackOwed_ = false;
    bool ackCheckPosted_ = false;  // ackOnceAnsweredLocked's check waits for the loop's next turn
    // Set by the thread that finds the socket's events (the reactor, or a
    // reading loop's thread) while it handles them: events for streams that
    // take them inline are then held in held_ instead of queued, and run once
    // the lock is let go (a handler never runs under it, so other threads'
    // stream calls do not wait for it).
    bool holding_ = false;
    std::deque<Held> held_;
    std::thread::id heldRunner_;  // the thread running held events, if any
    // Events handed to the main queue and not yet delivered: one found on
    // the main thread runs at once only when none wait there, which keeps
    // the order.
    std::uint32_t mainQueued_ = 0;
    std::shared_ptr<RunLoop> readLoop_;
    bool loopReads_ = false;       // open, plain, read on readLoop_'s thread too
    bool loopAlone_ = false;       // and by it alone, when loopReads_ (see reactorEventsLocked)
    std::uint64_t loopWatch_ = 0;  // RunLoop::WatchId while watching
    // In a doRead that another read follows for whatever comes next (the
    // loop's level-triggered watch, the queue's next read): a short read,
    // which emptied the socket, ends it, saving the read that would only
    // say so.
    bool rereadFollows_ = false;
    bool readOnQueueWanted_ = false;
    bool queueReads_ = false;    // open, plain, read on the input's scheduler
    bool queueReading_ = false;  // a readOnQueue is queued or running; the reactor watches no input
    std::uint64_t token_ = 0;    // the reactor's registration of fd_
    std::uint32_t watching_ = 0;  // what it watches for, when queueReads_
    // The look before watching again: how long, whether the last one (or,
    // after one in vain, the last watch) was answered within that, and when
    // the input was last watched again.
    static constexpr std::chrono::microseconds kLookForInput{30};
    bool lookAnswered_ = true;
    std::chrono::steady_clock::time_point watchedAt_{};

    Bytes out_;
    std::size_t outOffset_ = 0;
    bool spaceWanted_ = true;
    // A HasSpaceAvailable event is on its way: writes that drain before it
    // arrives need no other, it tells their writer as well. A writer of many
    // small messages otherwise queued one event per message.
    bool spacePending_ = false;
    // After the open, a writer that keeps nothing back hears of space only
    // once a write took less than it was given.
    bool spaceAfterShortWritesOnly_ = false;
    bool failPosted_ = false;
    bool shutPosted_ = false;

    // Reactor thread only.
    std::vector<sockaddr_storage> addresses_;
    std::vector<socklen_t> lengths_;
    std::size_t next_ = 0;
    int lastErrno_ = 0;
    int fd_ = -1;
    bool registered_ = false;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

}  // namespace pellix::platform
