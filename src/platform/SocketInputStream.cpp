/*
 * Forwards each input-stream call to the shared SocketConnection, tagged as the input side, so
 * both streams of a pair act on one socket, one state and one lock. The scheduling methods wrap a
 * dispatch queue or run loop in a scheduler function that hands each event block to it. They also
 * work out the inline queue, the reading loop and the main-thread flag that the connection needs.
 */
#include "platform/SocketInputStream.h"

#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/SocketConnection.h"

namespace pellix::platform {

namespace {
constexpr auto kSide = SocketConnection::Side::Input;
}

SocketInputStream::SocketInputStream(std::shared_ptr<SocketConnection> connection)
    : connection_(std::move(connection)) {}

// Closes the input side when the stream is destroyed, even if close() was never called;
// connection_ may still live on through the output stream's share.
SocketInputStream::~SocketInputStream() { connection_->close(kSide); }

void SocketInputStream::open() { connection_->open(kSide); }
void SocketInputStream::close() { connection_->close(kSide); }
ErrorPtr SocketInputStream::streamError() const { return connection_->error(); }

void SocketInputStream::setDelegate(std::weak_ptr<SocketStreamDelegate> delegate) {
    connection_->setDelegate(kSide, std::move(delegate));
}

void SocketInputStream::scheduleInQueue(std::shared_ptr<DispatchQueue> queue, SocketDelivery delivery,
                                        std::shared_ptr<RunLoop> readLoop) {
    // Only InlineWhenIdle keeps an inline queue, and only a side with one reads on a loop, so any
    // other delivery drops readLoop. For example, the main queue with InlineWhenIdle and no loop
    // given gets RunLoop::main() as its reader.
    auto inlineQueue = delivery == SocketDelivery::InlineWhenIdle ? queue : nullptr;
    if (!inlineQueue)
        readLoop = nullptr;
    else if (!readLoop && queue->kind() == DispatchQueue::Kind::Main)
        readLoop = RunLoop::main();
    const bool onMain = queue->kind() == DispatchQueue::Kind::Main;
    // Set on every scheduling call, so a ReadOnQueue choice from an earlier call does not carry
    // over to Queued or InlineWhenIdle.
    connection_->setReadOnQueue(delivery == SocketDelivery::ReadOnQueue);
    connection_->schedule(
        kSide, [queue](std::function<void()> block) { queue->async(std::move(block)); }, std::move(inlineQueue),
        std::move(readLoop), onMain);
}

void SocketInputStream::scheduleInRunLoop(std::shared_ptr<RunLoop> runLoop) {
    // The flag holds only for the main run loop itself.
    const bool onMain = runLoop == RunLoop::main();
    // Run-loop delivery never reads on its scheduler and passes no inline queue, so every event
    // goes through perform().
    connection_->setReadOnQueue(false);
    connection_->schedule(
        kSide, [runLoop](std::function<void()> block) { runLoop->perform(std::move(block)); }, nullptr, nullptr,
        onMain);
}

bool SocketInputStream::setTLSSettings(const TLSSettings& settings) { return connection_->setTLSSettings(settings); }
void SocketInputStream::setVoIP(bool voip) { connection_->setVoIP(voip); }
void SocketInputStream::setLoopReading(LoopReading reading) {
    connection_->setLoopAlone(reading == LoopReading::LoopAlone);
}

std::int64_t SocketInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
    return connection_->read(buffer, maxLength);
}
bool SocketInputStream::hasBytesAvailable() const { return connection_->hasBytesAvailable(); }
InputStream::Status SocketInputStream::streamStatus() const { return connection_->inputStatus(); }

}  // namespace pellix::platform
