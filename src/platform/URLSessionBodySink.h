// URLSessionBodySink: a destination for a data task's response body that its
// delegate supplies, written by the session's engine thread straight from
// the network: each block libcurl hands over is copied once, into the sink,
// with no chunk queued for the delegate queue and no hand-over between
// threads. For a body held in memory whole (a download into one buffer),
// where the delegate queue would only copy the chunks on.
//
// A task with a sink gets no didReceiveData for the bytes the sink took (a
// sink that reports progress hears of them on the delegate queue instead);
// its countOfBytesReceived still counts them. A data completion handler of such
// a task gets no body. The rest of the task's callbacks come as before,
// completion last, on the delegate queue: once it runs, the sink has been
// written for the last time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/Error.h"
#include "platform/URLSessionDataTask.h"

namespace pellix::platform {

class URLSessionBodySink {
public:
    virtual ~URLSessionBodySink() = default;

    // The next `length` bytes of the body, in order, on the engine thread
    // (so it must not wait on the delegate queue). An error stops the
    // transfer and ends the task with that very error; so does anything
    // thrown: std::bad_alloc as URLError DataLengthExceedsMaximum (the body
    // cannot be held), any other exception as URLError Unknown with its text.
    virtual ErrorPtr write(const std::uint8_t* data, std::size_t length) = 0;

    // Whether the sink is to be told of the bytes it took (didWrite).
    virtual bool reportsProgress() const { return false; }
    // On the delegate queue, in order with the task's other callbacks (so
    // before its completion): `length` more bytes went into the sink since
    // the last call, `total` in all. Once per round of the engine at most,
    // for all that came meanwhile, as didReceiveData would have been.
    virtual void didWrite(std::int64_t length, std::int64_t total) { (void)length, (void)total; }
};

// Has `task`'s body written into `sink` from the next byte on: call it before
// resume(), or in didReceiveResponse before answering Allow (the transfer
// waits for that answer, so no byte of the body has gone elsewhere). Any
// thread; a task already completed ignores it. A null sink goes back to
// didReceiveData.
void writeBodyInto(URLSessionDataTask& task, std::shared_ptr<URLSessionBodySink> sink);

}  // namespace pellix::platform
