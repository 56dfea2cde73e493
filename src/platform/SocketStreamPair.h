// SocketStreamPair: a non-blocking TCP connection (optionally TLS) as an
// input stream and an output stream with events, like the platform's socket
// stream pairs. Shared by the MQTT socket transports and the WebSocket client.
//
// Use:
//   auto pair = SocketStreamPair::create("broker", 8883);
//   pair.input->setTLSSettings(settings);          // optional, before open
//   pair.input->setDelegate(me);  pair.input->scheduleInQueue(queue);
//   pair.output->setDelegate(me); pair.output->scheduleInQueue(queue);
//   pair.input->open(); pair.output->open();
// Events then arrive on the scheduled queue (or run loop), one per call:
//   OpenCompleted       connected (after the TLS handshake), to both streams
//   HasSpaceAvailable   output: the first time when open, then whenever the
//                       stream's buffer has drained after writes
//   HasBytesAvailable   input: bytes wait to be read; delivered again after a
//                       handler that read and left bytes behind, or when new
//                       bytes come
//   EndEncountered      input: the peer closed and every byte has been read
//   ErrorOccurred       both: connect, name look-up, TLS or I/O failure;
//                       streamError() tells why. Reported once.
// After close() on the stream's scheduled queue a stream delivers nothing
// more (closed from another thread, an event already being delivered may
// still finish). The connection itself goes away when both streams are
// closed (or destroyed); bytes written before are still sent as far as the
// socket takes them at that moment. Of several addresses for a name (IPv6
// and IPv4 for "localhost", say) each is tried in turn until one connects.
//
// Errors: "NSPOSIXErrorDomain" with the errno for socket failures;
// "kCFErrorDomainCFNetwork" 2 (kCFHostErrorUnknown) for a failed name
// look-up (or a port above 65535), with the getaddrinfo code under
// "kCFGetAddrInfoFailureKey";
// "NSOSStatusErrorDomain" for TLS: -9807 untrusted chain, -9812 unknown root,
// -9813 no root (self-signed), -9814 expired, -9843 host name mismatch,
// -9824 handshake failure, -9806 connection closed during the handshake.
//
// Threads: connecting and reading run on one shared epoll thread (the socket
// reactor); a stream given a reading run loop (see SocketDelivery) is also
// read by that loop's thread while it waits. read()/write()/has…() may be
// called from any thread; events go to the scheduled queue (serial queues
// keep them in order). Reads and writes go
// through the streams' own buffers (256 KiB each), so they never block: a
// write hands the socket what it takes at once, on the writer's thread, and
// the reactor sends the rest as the socket drains.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace pellix::platform {

class SocketInputStream;
class SocketOutputStream;

// How a stream scheduled in a queue gets its events (scheduleInQueue).
//   Queued          every event is queued on the queue (a worker, or the
//                   main thread, runs it).
//   InlineWhenIdle  the thread that finds an event runs it at once when it
//                   can take the queue now, so no other thread is woken
//                   for it; otherwise it is queued. Can take: a serial
//                   queue that is idle (held as DispatchQueue::runIfIdle
//                   does), or the main queue from the main thread while
//                   none of the pair's events wait in it. Who finds the
//                   events: the socket reactor, or, for the input of a
//                   plain pair given a reading run loop (the main run loop
//                   by default when the queue is the main queue), also the
//                   thread driving that loop: what arrives while it waits
//                   in the loop wakes it alone, and it reads the socket
//                   itself; what arrives while it is busy (or while nobody
//                   turns the loop) the reactor reads, so reading never
//                   waits for the loop. Except on the main queue read by
//                   the main loop, and where the owner asks for it
//                   (LoopReading below): there the bytes (and an end or
//                   error) wait in the socket until the thread is back in
//                   the loop (a nested turn counts: a handler that
//                   turns the loop while it waits for an answer has the
//                   socket read, and what was found run, by that turn).
//                   A handler the reactor runs runs
//                   in the place of the thread that serves every socket of
//                   the process: it must not block or run long (hand such
//                   work to another queue). Events still come in order, one
//                   at a time, as the queue's blocks.
//   ReadOnQueue     the input of a plain pair is read by the queue's own
//                   blocks (a worker of a serial queue): the reactor only
//                   notices that bytes (or an end, or an error) came and
//                   queues a read, and while reads keep finding bytes the
//                   next one follows the events each found, so a stream
//                   that keeps coming is read and consumed by one thread,
//                   with neither the reactor nor a second thread woken for
//                   it. What arrives while the queue is busy waits in the
//                   socket and holds a fast peer back through TCP's window.
//                   Events are queued as with Queued; a TLS pair, and the
//                   output stream, get Queued.
enum class SocketDelivery { Queued, InlineWhenIdle, ReadOnQueue };

// Who reads the input of a plain pair given a reading run loop (see
// InlineWhenIdle above) while that loop's thread is busy.
//   Shared     the reactor: reading never waits for the loop. For input
//              whose events run elsewhere (a serial queue's worker).
//   LoopAlone  nobody: the bytes (and an end or error) wait in the socket
//              until the thread is back in the loop, and the reactor only
//              writes. For input whose every event ends on the loop's own
//              thread (a consumer on the main queue, read by the main
//              loop): what the reactor read could only be handed to that
//              thread, at the cost of a second thread woken and the two
//              contending for the pair on every arrival; and bytes left in
//              the socket hold a fast peer back through TCP's window, where
//              the reactor's reads would pile them up in memory.
// A pair whose input is scheduled on the main queue and read by the main
// loop is always read by the loop alone.
enum class LoopReading { Shared, LoopAlone };

enum class StreamEvent : std::uint32_t {
    None = 0,
    OpenCompleted = 1,
    HasBytesAvailable = 2,
    HasSpaceAvailable = 4,
    ErrorOccurred = 8,
    EndEncountered = 16,
};

// Receiver of stream events; held weakly by the stream. Default bodies do
// nothing, so a reader implements the input one and a writer the output one.
class SocketStreamDelegate {
public:
    virtual ~SocketStreamDelegate() = default;
    virtual void stream(SocketInputStream& stream, StreamEvent event) {
        (void)stream;
        (void)event;
    }
    virtual void stream(SocketOutputStream& stream, StreamEvent event) {
        (void)stream;
        (void)event;
    }
};

struct SocketStreamPair {
    std::shared_ptr<SocketInputStream> input;
    std::shared_ptr<SocketOutputStream> output;

    // Two unopened streams over one future connection to host:port (name
    // looked up with getaddrinfo, IPv4 and IPv6, addresses tried in turn).
    static SocketStreamPair create(std::string host, std::uint32_t port);
};

}  // namespace pellix::platform
