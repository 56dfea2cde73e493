/*
 * Forwards each output-stream call to the shared SocketConnection, tagged as the output side, so
 * writes land in the same connection that the input stream reads from. The scheduling methods wrap
 * a queue or run loop in a scheduler function that posts each event block to it. Unlike the input
 * side, no read loop is ever passed, since reading belongs to the input stream.
 */
#include "platform/SocketOutputStream.h"

#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/SocketConnection.h"

namespace pellix::platform {

namespace {
constexpr auto kSide = SocketConnection::Side::Output;
}

SocketOutputStream::SocketOutputStream(std::shared_ptr<SocketConnection> connection)
    : connection_(std::move(connection)) {}

// Closes the output side when the stream is destroyed; the connection may stay alive through the
// input stream.
SocketOutputStream::~SocketOutputStream() { connection_->close(kSide); }

void SocketOutputStream::open() { connection_->open(kSide); }
void SocketOutputStream::close() { connection_->close(kSide); }
ErrorPtr SocketOutputStream::streamError() const { return connection_->error(); }

void SocketOutputStream::setDelegate(std::weak_ptr<SocketStreamDelegate> delegate) {
    connection_->setDelegate(kSide, std::move(delegate));
}

void SocketOutputStream::scheduleInQueue(std::shared_ptr<DispatchQueue> queue, SocketDelivery delivery) {
    // An inline queue is kept only for InlineWhenIdle; otherwise events are always handed to the
    // scheduler.
    auto inlineQueue = delivery == SocketDelivery::InlineWhenIdle ? queue : nullptr;
    // True for the main queue, whose events are then ordered with the main queue's other blocks.
    const bool onMain = queue->kind() == DispatchQueue::Kind::Main;
    connection_->schedule(
        kSide, [queue](std::function<void()> block) { queue->async(std::move(block)); }, std::move(inlineQueue),
        nullptr, onMain);
}

void SocketOutputStream::scheduleInRunLoop(std::shared_ptr<RunLoop> runLoop) {
    // Only the main run loop counts as main-thread delivery; no inline queue is given, so events
    // always go through perform().
    const bool onMain = runLoop == RunLoop::main();
    connection_->schedule(
        kSide, [runLoop](std::function<void()> block) { runLoop->perform(std::move(block)); }, nullptr, nullptr,
        onMain);
}

void SocketOutputStream::setSpaceEventsAfterShortWritesOnly(bool only) {
    connection_->setSpaceEventsAfterShortWritesOnly(only);
}

bool SocketOutputStream::setTLSSettings(const TLSSettings& settings) { return connection_->setTLSSettings(settings); }
void SocketOutputStream::setVoIP(bool voip) { connection_->setVoIP(voip); }

std::int64_t SocketOutputStream::write(const std::uint8_t* buffer, std::size_t length) {
    return connection_->write(buffer, length);
}
bool SocketOutputStream::hasSpaceAvailable() const { return connection_->hasSpaceAvailable(); }
OutputStream::Status SocketOutputStream::streamStatus() const { return connection_->outputStatus(); }

}  // namespace pellix::platform
