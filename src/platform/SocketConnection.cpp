#include "platform/SocketConnection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/ServerTrust.h"
#include "platform/SocketInputStream.h"
#include "platform/SocketOutputStream.h"
#include "platform/SocketReactor.h"
#include "platform/X509DER.h"

namespace pellix::platform {

namespace {

constexpr const char* kPOSIXDomain = "NSPOSIXErrorDomain";
constexpr const char* kOSStatusDomain = "NSOSStatusErrorDomain";
constexpr const char* kCFNetworkDomain = "kCFErrorDomainCFNetwork";

// The reactor's registration of a socket that a run loop's thread reads too:
// both watch it exclusively, the loop first, so that an arrival wakes the
// loop's thread alone while it waits, and the reactor when that thread is
// busy. (Exclusive registrations take no hang-up bit: a hang-up reads as
// the end.)
constexpr std::uint32_t kSharedEvents = EPOLLIN | EPOLLOUT | EPOLLEXCLUSIVE;
// ... and of one whose input events run on that loop's own thread (the main
// queue, read by the main loop), or end there (LoopReading::LoopAlone): the
// reactor leaves reading to the loop.
// What it read while that thread is busy could only be queued for the same
// thread, at the cost of a second thread woken, a hand-over, and the two
// contending for the pair on every arrival (a third slower, measured on a
// burst of acknowledgements). The bytes wait in the kernel meanwhile and the
// loop's level-triggered watch takes them when the thread is back; errors
// and hang-ups reach the loop's watch as readiness. Writing that waits for
// space is still the reactor's.
constexpr std::uint32_t kWriteOnlyEvents = EPOLLOUT | EPOLLEXCLUSIVE;

// How long a loop that has read a socket looks for more before it sleeps.
constexpr std::chrono::microseconds kLookAfterRead{10};

// The platform's secure-transport status codes.
constexpr std::int64_t errSSLClosedAbort = -9806;
constexpr std::int64_t errSSLXCertChainInvalid = -9807;
constexpr std::int64_t errSSLUnknownRootCert = -9812;
constexpr std::int64_t errSSLNoRootCert = -9813;
constexpr std::int64_t errSSLCertExpired = -9814;
constexpr std::int64_t errSSLPeerHandshakeFail = -9824;
constexpr std::int64_t errSSLHostNameMismatch = -9843;

ErrorPtr posixError(int err) {
    return Error::make(kPOSIXDomain, err, Dictionary{{Error::kLocalizedDescriptionKey, Value(std::strerror(err))}});
}

ErrorPtr tlsStatus(std::int64_t code, const std::string& reason) {
    return Error::make(kOSStatusDomain, code, Dictionary{{Error::kLocalizedDescriptionKey, Value(reason)}});
}

std::string opensslReason() {
    unsigned long e = ERR_peek_last_error();
    if (!e) return "TLS handshake failed";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

bool isIPAddress(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the
// peer has gone; a host keeping that signal's default action would end. This
// BIO is the socket BIO with its write sending MSG_NOSIGNAL, as the plain
// socket path does.
int sendWithoutSignal(BIO* bio, const char* data, int length) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

const BIO_METHOD* socketWithoutSignal() {
    static BIO_METHOD* const method = [] {
        const BIO_METHOD* socket = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket, no SIGPIPE");
        if (!m) return m;
        BIO_meth_set_write(m, sendWithoutSignal);
        BIO_meth_set_read(m, BIO_meth_get_read(socket));
        BIO_meth_set_puts(m, BIO_meth_get_puts(socket));
        BIO_meth_set_gets(m, BIO_meth_get_gets(socket));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
        BIO_meth_set_create(m, BIO_meth_get_create(socket));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
        BIO_meth_set_callback_ctrl(m, BIO_meth_get_callback_ctrl(socket));
        return m;
    }();
    return method;
}

}  // namespace

SocketConnection::SocketConnection(std::string host, std::uint32_t port) : host_(std::move(host)), port_(port) {}

SocketConnection::~SocketConnection() {
    // Normally the reactor has shut the socket already; this covers a pair
    // dropped before it was ever opened or while still resolving.
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    unwatchLoopLocked();  // before the descriptor is closed
    if (fd_ >= 0) ::close(fd_);
}

void SocketConnection::attach(std::weak_ptr<SocketInputStream> input, std::weak_ptr<SocketOutputStream> output) {
    input_ = std::move(input);
    output_ = std::move(output);
}

// ---- stream side -----------------------------------------------------------

void SocketConnection::open(Side side) {
    std::lock_guard lock(mutex_);
    auto& s = sides_[static_cast<int>(side)];
    if (s.opened || s.closed) return;
    s.opened = true;
    if (state_ == State::Open) {
        // The other stream opened the pair already: catch this one up.
        post(side, StreamEvent::OpenCompleted);
        if (side == Side::Output) {
            spaceWanted_ = false;
            post(side, StreamEvent::HasSpaceAvailable);
        } else {
            postInputEvents(true);
        }
        return;
    }
    if (state_ == State::Failed) {
        post(side, StreamEvent::ErrorOccurred);
        return;
    }
    if (state_ != State::Idle) return;
    state_ = State::Resolving;
    auto self = shared_from_this();
    DispatchQueue::global()->async([self] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* result = nullptr;
        std::string service = std::to_string(self->port_);
        // getaddrinfo would wrap a port past 65535 round to another one.
        int rc = self->port_ > 65535 ? EAI_SERVICE
                                     : ::getaddrinfo(self->host_.c_str(), service.c_str(), &hints, &result);
        std::vector<sockaddr_storage> addresses;
        std::vector<socklen_t> lengths;
        ErrorPtr error;
        if (rc != 0) {
            error = Error::make(kCFNetworkDomain, 2,
                                Dictionary{{"kCFGetAddrInfoFailureKey", Value(rc)},
                                           {Error::kLocalizedDescriptionKey, Value(::gai_strerror(rc))}});
        } else {
            for (addrinfo* ai = result; ai; ai = ai->ai_next) {
                if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
                sockaddr_storage ss{};
                std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
                addresses.push_back(ss);
                lengths.push_back(ai->ai_addrlen);
            }
            ::freeaddrinfo(result);
        }
        SocketReactor::shared().post([self, addresses = std::move(addresses), lengths = std::move(lengths),
                                      error]() mutable { self->resolved(std::move(addresses), std::move(lengths), error); });
    });
}

void SocketConnection::close(Side side) {
    std::lock_guard lock(mutex_);
    auto& s = sides_[static_cast<int>(side)];
    if (s.closed) return;
    s.closed = true;
    s.delegate.reset();
    maybeShut();
}

void SocketConnection::maybeShut() {
    auto done = [](const SideState& s) { return s.closed || !s.opened; };
    if (shutPosted_ || !done(sides_[0]) || !done(sides_[1])) return;
    if (!sides_[0].opened && !sides_[1].opened && state_ == State::Idle) return;
    shutPosted_ = true;
    auto self = shared_from_this();
    SocketReactor::shared().post([self] { self->shutNow(); });
}

void SocketConnection::setDelegate(Side side, std::weak_ptr<SocketStreamDelegate> delegate) {
    std::lock_guard lock(mutex_);
    sides_[static_cast<int>(side)].delegate = std::move(delegate);
}

void SocketConnection::schedule(Side side, Scheduler scheduler, std::shared_ptr<DispatchQueue> inlineQueue,
                                std::shared_ptr<RunLoop> readLoop, bool onMainThread) {
    std::lock_guard lock(mutex_);
    auto& s = sides_[static_cast<int>(side)];
    s.scheduler = std::move(scheduler);
    s.countsQueued = onMainThread;
    s.inlineQueue = std::move(inlineQueue);
    if (side != Side::Input) return;
    if (state_ != State::Open) {
        readLoop_ = s.inlineQueue ? std::move(readLoop) : nullptr;
        return;
    }
    // The pair opened before its input was scheduled (its output opened it,
    // and the connect ran on other threads meanwhile): the loop takes up
    // reading now, as at an open. Left to the reactor, every arrival would
    // wake it and then the loop's thread, for the pair's whole life. Until
    // the reactor's registration is narrowed the two share the reading, as
    // a Shared pair does.
    if (loopReads_ || queueReads_ || ssl_ || eof_ || readPaused_ || !s.inlineQueue || !readLoop) return;
    readLoop_ = std::move(readLoop);
    watchLoopLocked();
    loopReads_ = loopWatch_ != 0;
    if (loopReads_) rearmForLoopOnReactorLocked(false);
}

void SocketConnection::rearmForLoopOnReactorLocked(bool thenRead) {
    auto self = shared_from_this();
    SocketReactor::shared().post([self, thenRead] {
        std::lock_guard lock(self->mutex_);
        if (self->state_ != State::Open || !self->loopReads_) return;
        if (!SocketReactor::shared().rearm(self->fd_, self->reactorEventsLocked())) return self->fail(posixError(errno));
        // What came while the loop alone read, and waits for its thread.
        if (thenRead && !self->loopAlone_) self->doRead();
    });
}

void SocketConnection::setSpaceEventsAfterShortWritesOnly(bool only) {
    std::lock_guard lock(mutex_);
    spaceAfterShortWritesOnly_ = only;
}

bool SocketConnection::setTLSSettings(const TLSSettings& settings) {
    if (settings.refusal()) return false;
    std::lock_guard lock(mutex_);
    if (state_ != State::Idle) return false;
    tls_ = settings;
    return true;
}

void SocketConnection::setLoopAlone(bool alone) {
    std::lock_guard lock(mutex_);
    if (loopAlone_ == alone) return;
    loopAlone_ = alone;
    // Not read by a loop (yet): the registration made at the open follows the flag.
    if (loopReads_) rearmForLoopOnReactorLocked(true);
}

void SocketConnection::setReadOnQueue(bool on) {
    std::lock_guard lock(mutex_);
    readOnQueueWanted_ = on;
}

void SocketConnection::setVoIP(bool voip) {
    std::lock_guard lock(mutex_);
    voip_ = voip;
}

std::int64_t SocketConnection::read(std::uint8_t* buffer, std::size_t maxLength) {
    std::lock_guard lock(mutex_);
    const auto& s = sides_[0];
    if (!s.opened || s.closed || state_ == State::Failed) return -1;
    std::size_t n = std::min(maxLength, in_.size() - inOffset_);
    if (n) {
        std::memcpy(buffer, in_.data() + inOffset_, n);
        inOffset_ += n;
        if (inOffset_ == in_.size()) {
            in_.clear();
            inOffset_ = 0;
        }
    }
    ++reads_;
    if (readPaused_ && in_.size() - inOffset_ < kBufferCapacity / 2) {
        readPaused_ = false;
        const bool rewatch = loopReads_ && !loopWatch_;
        if (rewatch) watchLoopLocked();
        auto self = shared_from_this();
        SocketReactor::shared().post([self, rewatch] {
            std::lock_guard lock(self->mutex_);
            // Behind the loop's new watch again, so that its thread keeps the
            // first call on arrivals.
            if (rewatch && self->state_ == State::Open &&
                !SocketReactor::shared().rearm(self->fd_, self->reactorEventsLocked()))
                return self->fail(posixError(errno));
            if (self->queueReads_) return self->startReadingOnQueueLocked();
            self->doRead();
        });
    }
    if (in_.size() == inOffset_ && eof_ && !endPosted_) {
        endPosted_ = true;
        post(Side::Input, StreamEvent::EndEncountered);
    }
    return static_cast<std::int64_t>(n);
}

std::int64_t SocketConnection::write(const std::uint8_t* buffer, std::size_t length) {
    std::lock_guard lock(mutex_);
    const auto& s = sides_[1];
    if (!s.opened || s.closed || state_ == State::Failed || state_ == State::Shut) return -1;
    std::size_t pending = out_.size() - outOffset_;
    std::size_t n = std::min(length, kBufferCapacity - std::min(pending, kBufferCapacity));
    if (!spaceAfterShortWritesOnly_ || n < length) spaceWanted_ = true;
    if (n == 0) return 0;
    if (outOffset_ > 0 && outOffset_ >= out_.size() / 2) {
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(outOffset_));
        outOffset_ = 0;
    }
    out_.insert(out_.end(), buffer, buffer + n);
    if (state_ == State::Open) {
        // Sent on the writer's own thread: handing every write to the
        // reactor thread would cost a wake-up of it, and one of the writer's
        // queue for the space event after. What the socket does not take now
        // waits for its writable edge, which brings the reactor back.
        sendHere();
    }
    return static_cast<std::int64_t>(n);
}

bool SocketConnection::hasBytesAvailable() const {
    std::lock_guard lock(mutex_);
    return in_.size() > inOffset_;
}

bool SocketConnection::hasSpaceAvailable() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Open && out_.size() - outOffset_ < kBufferCapacity;
}

InputStream::Status SocketConnection::inputStatus() const {
    std::lock_guard lock(mutex_);
    const auto& s = sides_[0];
    if (s.closed) return InputStream::Status::Closed;
    if (!s.opened) return InputStream::Status::NotOpen;
    if (state_ == State::Failed) return InputStream::Status::Error;
    if (eof_ && in_.size() == inOffset_) return InputStream::Status::AtEnd;
    return InputStream::Status::Open;
}

OutputStream::Status SocketConnection::outputStatus() const {
    std::lock_guard lock(mutex_);
    const auto& s = sides_[1];
    if (s.closed) return OutputStream::Status::Closed;
    if (!s.opened) return OutputStream::Status::NotOpen;
    if (state_ == State::Failed) return OutputStream::Status::Error;
    return OutputStream::Status::Open;
}

ErrorPtr SocketConnection::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// ---- events ----------------------------------------------------------------

void SocketConnection::post(Side side, StreamEvent event) {
    auto& s = sides_[static_cast<int>(side)];
    if (!s.opened || s.closed || !s.scheduler) {
        if (event == StreamEvent::HasBytesAvailable) bytesPending_ = false;
        if (event == StreamEvent::HasSpaceAvailable && side == Side::Output) spacePending_ = false;
        return;
    }
    if (holding_ && s.inlineQueue) {
        held_.push_back(Held{side, event, s.inlineQueue});
        return;
    }
    const bool counted = s.countsQueued;
    if (counted) ++mainQueued_;
    auto self = shared_from_this();
    s.scheduler([self, side, event, counted] { self->deliver(side, event, counted); });
}

void SocketConnection::runHeld(bool handedOn) {
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    if (held_.empty()) return;
    if (heldRunner_ != std::thread::id() && heldRunner_ != me) {
        // The running thread runs these after its own. Should it be waiting
        // in a nested turn of the main loop, inside one of this pair's
        // handlers, it would do so only once that handler returned.
        const auto& queue = held_.back().queue;
        if (!handedOn && queue->kind() == DispatchQueue::Kind::Main)
            queue->async([self = shared_from_this()] { self->runHeld(true); });
        return;
    }
    // Nested (a handler of an event this thread runs turned the loop, whose
    // turn found more): the events the outer run had not reached yet go
    // first, then the new ones; the outer run finds them gone.
    const bool outermost = heldRunner_ == std::thread::id();
    heldRunner_ = me;
    while (!held_.empty()) {
        Held h = std::move(held_.front());
        held_.pop_front();
        runOneHeldLocked(lock, std::move(h));
    }
    if (outermost) heldRunner_ = std::thread::id();
}

void SocketConnection::runOneHeldLocked(std::unique_lock<std::recursive_mutex>& lock, Held h) {
    auto self = shared_from_this();
    std::function<void()> block = [self, side = h.side, event = h.event, queue = h.queue.get()] {
        // As a queued block would be: what a handler throws is logged, and
        // never reaches the reactor's loop.
        try {
            self->deliver(side, event);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "pellix: uncaught exception in a block of queue \"%s\": %s\n",
                         queue->label().c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "pellix: uncaught exception in a block of queue \"%s\"\n", queue->label().c_str());
        }
    };
    if (h.queue->kind() == DispatchQueue::Kind::Main) {
        // Found on the main thread (by the main loop, which reads the
        // socket), with nothing of ours still waiting in the main queue:
        // the main queue's own thread runs it now, in its place.
        const bool now = mainQueued_ == 0 && h.queue->isCurrent();
        if (!now) ++mainQueued_;
        lock.unlock();
        if (now) {
            block();
        } else {
            h.queue->async([self, side = h.side, event = h.event] { self->deliver(side, event, true); });
        }
        lock.lock();
        return;
    }
    lock.unlock();
    // Once one event had to be queued, the queue is no longer idle, so the
    // ones after it are queued behind it: the order holds.
    if (!h.queue->runIfIdle(block)) h.queue->async(std::move(block));
    lock.lock();
}

void SocketConnection::postInputEvents(bool newBytes) {
    bool waiting = in_.size() > inOffset_;
    if (waiting && newBytes && !bytesPending_) {
        bytesPending_ = true;
        post(Side::Input, StreamEvent::HasBytesAvailable);
    }
    if (!waiting && eof_ && !endPosted_) {
        endPosted_ = true;
        post(Side::Input, StreamEvent::EndEncountered);
    }
}

void SocketConnection::deliver(Side side, StreamEvent event, bool counted) {
    std::shared_ptr<SocketStreamDelegate> delegate;
    std::uint64_t readsBefore;
    {
        std::lock_guard lock(mutex_);
        if (counted) --mainQueued_;
        if (event == StreamEvent::HasBytesAvailable) bytesPending_ = false;
        if (event == StreamEvent::HasSpaceAvailable) spacePending_ = false;
        const auto& s = sides_[static_cast<int>(side)];
        if (!s.opened || s.closed) return;
        delegate = s.delegate.lock();
        readsBefore = reads_;
    }
    if (delegate) {
        if (side == Side::Input) {
            if (auto stream = input_.lock()) delegate->stream(*stream, event);
        } else {
            if (auto stream = output_.lock()) delegate->stream(*stream, event);
        }
    }
    if (event == StreamEvent::HasBytesAvailable) {
        // A handler that read and left bytes behind hears about them again.
        std::lock_guard lock(mutex_);
        if (in_.size() == inOffset_) ackOnceAnsweredLocked();
        postInputEvents(reads_ != readsBefore);
    }
}

void SocketConnection::ackOnceAnsweredLocked() {
    if (!ackOwed_) return;
    // Read by a turn of its loop: the answers may come from blocks the
    // handler posted for the loop's next turn (callbacks on the main queue).
    // The acknowledgement goes alone only if that turn wrote nothing; sent
    // now, it would be one more segment each way for every read.
    if (!readLoop_ || !readLoop_->isTurningOnThisThread()) return ackIfOwedLocked();
    if (ackCheckPosted_) return;
    ackCheckPosted_ = true;
    readLoop_->perform([weak = weak_from_this()] {
        RunLoop::performAtEndOfTurn([weak] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex_);
            self->ackCheckPosted_ = false;
            self->ackIfOwedLocked();
        });
    });
}

void SocketConnection::ackIfOwedLocked() {
    if (!ackOwed_ || state_ != State::Open || fd_ < 0) return;
    ackOwed_ = false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// ---- reactor thread --------------------------------------------------------

void SocketConnection::resolved(std::vector<sockaddr_storage> addresses, std::vector<socklen_t> lengths,
                                ErrorPtr error) {
    std::lock_guard lock(mutex_);
    if (state_ != State::Resolving) return;
    if (error) return fail(error);
    addresses_ = std::move(addresses);
    lengths_ = std::move(lengths);
    next_ = 0;
    lastErrno_ = EHOSTUNREACH;
    state_ = State::Connecting;
    connectNext();
}

void SocketConnection::connectNext() {
    while (next_ < addresses_.size()) {
        const auto& ss = addresses_[next_];
        int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            lastErrno_ = errno;
            ++next_;
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (voip_) {
            int priority = 6;
            ::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority);
        }
        int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), lengths_[next_]);
        if (rc != 0 && errno != EINPROGRESS) {
            lastErrno_ = errno;
            ::close(fd);
            ++next_;
            continue;
        }
        fd_ = fd;
        auto self = shared_from_this();
        if (!SocketReactor::shared().add(fd, [self](std::uint32_t events) { self->onEvents(events); })) {
            lastErrno_ = errno;
            ::close(fd);
            fd_ = -1;
            ++next_;
            continue;
        }
        registered_ = true;
        token_ = SocketReactor::shared().tokenOf(fd);
        return;
    }
    fail(posixError(lastErrno_));
}

void SocketConnection::onEvents(std::uint32_t events) {
    {
        std::lock_guard lock(mutex_);
        holding_ = true;
        handleEvents(events);
        holding_ = false;
    }
    runHeld();
}

void SocketConnection::handleEvents(std::uint32_t events) {
    switch (state_) {
    case State::Connecting: {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0 && !(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        if (err != 0) {
            lastErrno_ = err;
            teardown();
            ++next_;
            connectNext();
            return;
        }
        if (tls_ && tls_->level != TLSSettings::kLevelNone) {
            startTLS();
        } else {
            becomeOpen();
        }
        return;
    }
    case State::Handshaking:
        handshake();
        return;
    case State::Open:
        flush();
        if (state_ != State::Open) return;
        if (!queueReads_) return doRead();
        watching_ = 0;  // the one-shot report came
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            if (!queueReading_ && std::chrono::steady_clock::now() - watchedAt_ <= kLookForInput) lookAnswered_ = true;
            startReadingOnQueueLocked();
        }
        if (state_ == State::Open) watchForQueueLocked();
        return;
    default:
        return;
    }
}

void SocketConnection::startTLS() {
    state_ = State::Handshaking;
    const TLSSettings& t = *tls_;
    crypto::initialiseOpenSSL();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return fail(tlsStatus(errSSLPeerHandshakeFail, opensslReason()));
    SSL_CTX_set_default_verify_paths(ctx_);  // system store, SSL_CERT_FILE, SSL_CERT_DIR
    if (t.level == TLSSettings::kLevelTLSv1) SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return fail(tlsStatus(errSSLPeerHandshakeFail, opensslReason()));
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Brokers often drop the connection without a close_notify: an end, not an error.
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    const std::string name = t.peerName.value_or(host_);
    bool ip = isIPAddress(name);
    if (!ip && !name.empty()) SSL_set_tlsext_host_name(ssl_, name.c_str());
    if (t.validatesCertificateChain && !t.trustEvaluator) {
        SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        if (ip) {
            X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
        } else if (!name.empty()) {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            SSL_set1_host(ssl_, name.c_str());
        }
    } else {
        SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
    }
    if (t.certificates && !t.certificates->empty()) {
        const auto& identity = std::get<std::shared_ptr<const TLSIdentity>>(t.certificates->front());
        if (SSL_use_certificate(ssl_, identity->x509()) != 1 || SSL_use_PrivateKey(ssl_, identity->privateKey()) != 1) {
            return fail(tlsStatus(errSSLPeerHandshakeFail, "client identity refused: " + opensslReason()));
        }
        const Bytes own = identity->certificate();
        for (std::size_t i = 1; i < t.certificates->size(); ++i) {
            const auto* der = std::get_if<Bytes>(&(*t.certificates)[i]);
            // [identity, its own certificate] is the usual array: don't send the leaf twice.
            if (!der || *der == own) continue;
            if (X509Ptr extra = x509FromDER(*der)) SSL_add0_chain_cert(ssl_, extra.release());
        }
    }
    BIO* bio = socketWithoutSignal() ? BIO_new(socketWithoutSignal()) : nullptr;
    if (!bio) return fail(tlsStatus(errSSLPeerHandshakeFail, opensslReason()));
    BIO_set_fd(bio, fd_, BIO_NOCLOSE);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_connect_state(ssl_);
    handshake();
}

void SocketConnection::handshake() {
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc != 1) {
        int e = SSL_get_error(ssl_, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
        return fail(tlsError(e));
    }
    if (tls_->trustEvaluator) {
        std::vector<Bytes> chain;
        STACK_OF(X509)* peer = SSL_get_peer_cert_chain(ssl_);
        for (int i = 0; peer && i < sk_X509_num(peer); ++i) {
            Bytes der = x509ToDER(sk_X509_value(peer, i));
            if (!der.empty()) chain.push_back(std::move(der));
        }
        ServerTrust trust(std::move(chain), tls_->peerName.value_or(host_), static_cast<int>(port_));
        bool trusted = false;
        try {
            trusted = tls_->trustEvaluator(trust);
        } catch (...) {
            trusted = false;
        }
        if (!trusted) return fail(tlsStatus(errSSLXCertChainInvalid, "the server's certificate was not trusted"));
    }
    becomeOpen();
}

ErrorPtr SocketConnection::tlsError(int sslError) {
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
        std::string reason = X509_verify_cert_error_string(verify);
        switch (verify) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return tlsStatus(errSSLHostNameMismatch, reason);
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return tlsStatus(errSSLCertExpired, reason);
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return tlsStatus(errSSLNoRootCert, reason);
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            return tlsStatus(errSSLUnknownRootCert, reason);
        default:
            return tlsStatus(errSSLXCertChainInvalid, reason);
        }
    }
    if ((sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN) && ERR_peek_error() == 0) {
        if (sslError == SSL_ERROR_SYSCALL && errno != 0 && errno != EAGAIN) return posixError(errno);
        return tlsStatus(errSSLClosedAbort, "the connection closed during the TLS handshake");
    }
    return tlsStatus(errSSLPeerHandshakeFail, opensslReason());
}

void SocketConnection::becomeOpen() {
    state_ = State::Open;
    post(Side::Input, StreamEvent::OpenCompleted);
    post(Side::Output, StreamEvent::OpenCompleted);
    spaceWanted_ = false;
    post(Side::Output, StreamEvent::HasSpaceAvailable);
    if (readLoop_ && !ssl_) {
        // From here on the loop's thread reads what comes while it waits,
        // and the reactor what comes while that thread is busy (or while
        // nobody turns the loop).
        watchLoopLocked();
        loopReads_ = loopWatch_ != 0;
        if (loopReads_ && !SocketReactor::shared().rearm(fd_, reactorEventsLocked())) return fail(posixError(errno));
    }
    queueReads_ = readOnQueueWanted_ && !ssl_ && !loopReads_ && !sides_[0].inlineQueue;
    if (queueReads_) watching_ = EPOLLIN | EPOLLOUT | EPOLLRDHUP;  // as add() made it
    flush();
    if (state_ != State::Open) return;
    if (queueReads_) return startReadingOnQueueLocked();
    doRead();
}

void SocketConnection::startReadingOnQueueLocked() {
    if (queueReading_ || eof_ || readPaused_) return;
    auto& s = sides_[0];
    // Nobody to read there (the input closed, or never scheduled): the
    // reactor reads, as for any pair.
    if (!s.scheduler || s.closed) return doRead();
    queueReading_ = true;
    auto self = shared_from_this();
    s.scheduler([self] { self->readOnQueue(); });
    watchForQueueLocked();
}

void SocketConnection::watchForQueueLocked() {
    std::uint32_t want = 0;
    if (!queueReading_ && !eof_ && !readPaused_) want |= EPOLLIN | EPOLLRDHUP;
    if (out_.size() > outOffset_) want |= EPOLLOUT;
    if (want == watching_) return;
    watching_ = want;
    // One-shot: the reactor's report of it is the last until it is watched
    // again, so starting a read on the queue costs no call to stop watching.
    if (!SocketReactor::shared().modify(fd_, token_, want | EPOLLONESHOT)) failFromAnyThread(posixError(errno));
}

void SocketConnection::readOnQueue() {
    std::unique_lock lock(mutex_);
    if (state_ != State::Open || !queueReading_) return;
    for (bool looked = false;;) {
        const std::size_t before = in_.size() - inOffset_;
        rereadFollows_ = true;
        doRead();
        rereadFollows_ = false;
        if (state_ != State::Open) return;
        const auto& s = sides_[0];
        if (eof_ || readPaused_ || !s.scheduler || s.closed) break;
        if (in_.size() - inOffset_ > before) {
            // Behind the events this read queued: the bytes that come while
            // they run are read after them, on this thread again.
            auto self = shared_from_this();
            s.scheduler([self] { self->readOnQueue(); });
            return;
        }
        if (looked || !lookAnswered_) break;
        const bool came = lookForInputLocked(lock);
        // Closed, failed or read otherwise meanwhile: whoever did that saw to the watch.
        if (state_ != State::Open || !queueReading_) return;
        if (!came) break;
        looked = true;
    }
    // Watched again: what came since this read reports at once.
    queueReading_ = false;
    watchedAt_ = std::chrono::steady_clock::now();
    watchForQueueLocked();
}

bool SocketConnection::lookForInputLocked(std::unique_lock<std::recursive_mutex>& lock) {
    // A peer answering at once pays for waking the reactor, and the reactor
    // for waking a worker: a short look for its answer, the lock given up
    // and the CPU yielded between tries, spares both.
    const auto until = std::chrono::steady_clock::now() + kLookForInput;
    do {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
        if (state_ != State::Open || !queueReading_) return false;
        char probe;
        const ssize_t n = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return true;  // bytes, the end or an error: a read tells
    } while (std::chrono::steady_clock::now() < until);
    // In vain: no more looks until a watch is again answered that soon.
    lookAnswered_ = false;
    return false;
}

void SocketConnection::doRead() {
    if (state_ != State::Open || eof_) return;
    bool got = false;
    std::uint8_t chunk[16384];
    for (;;) {
        std::size_t waiting = in_.size() - inOffset_;
        if (waiting >= kBufferCapacity) {
            readPaused_ = true;
            break;
        }
        std::size_t want = std::min(sizeof chunk, kBufferCapacity - waiting);
        ssize_t n;
        if (ssl_) {
            ERR_clear_error();
            int r = SSL_read(ssl_, chunk, static_cast<int>(want));
            if (r > 0) {
                n = r;
            } else {
                int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
                if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
                    eof_ = true;
                    break;
                }
                if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return fail(posixError(errno));
                return fail(tlsStatus(errSSLClosedAbort, opensslReason()));
            }
        } else {
            n = ::recv(fd_, chunk, want, 0);
            if (n == 0) {
                eof_ = true;
                break;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return failFromAnyThread(posixError(errno));
            }
        }
        if (inOffset_ > 0 && inOffset_ >= in_.size() / 2) {
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inOffset_));
            inOffset_ = 0;
        }
        in_.insert(in_.end(), chunk, chunk + n);
        got = true;
        ackOwed_ = true;
        if (rereadFollows_ && static_cast<std::size_t>(n) < want) break;
    }
    postInputEvents(got);
}

void SocketConnection::sendHere() {
    ErrorPtr error;
    switch (sendPending(error)) {
    case Sent::All:
        return drained();
    case Sent::Blocked:
        if (queueReads_) watchForQueueLocked();
        return;
    case Sent::Failed:
        // Failing tears the socket down, which is the reactor's to do.
        if (failPosted_) return;
        failPosted_ = true;
        auto self = shared_from_this();
        SocketReactor::shared().post([self, error] {
            std::lock_guard lock(self->mutex_);
            self->fail(error);
        });
        return;
    }
}

void SocketConnection::flush() {
    if (state_ != State::Open) return;
    ErrorPtr error;
    switch (sendPending(error)) {
    case Sent::All:
        return drained();
    case Sent::Blocked:
        return;
    case Sent::Failed:
        return fail(error);
    }
}

SocketConnection::Sent SocketConnection::sendPending(ErrorPtr& error) {
    while (out_.size() > outOffset_) {
        std::size_t len = out_.size() - outOffset_;
        ssize_t n;
        if (ssl_) {
            ERR_clear_error();
            int r = SSL_write(ssl_, out_.data() + outOffset_, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
            if (r > 0) {
                n = r;
            } else {
                int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return Sent::Blocked;
                error = e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno != 0
                            ? posixError(errno)
                            : tlsStatus(errSSLClosedAbort, opensslReason());
                return Sent::Failed;
            }
        } else {
            n = ::send(fd_, out_.data() + outOffset_, len, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::Blocked;
                error = posixError(errno);
                return Sent::Failed;
            }
        }
        outOffset_ += static_cast<std::size_t>(n);
        ackOwed_ = false;
    }
    return Sent::All;
}

void SocketConnection::drained() {
    out_.clear();
    outOffset_ = 0;
    if (spaceWanted_) {
        spaceWanted_ = false;
        if (spacePending_) return;
        spacePending_ = true;
        post(Side::Output, StreamEvent::HasSpaceAvailable);
    }
}

void SocketConnection::readOnLoop() {
    bool found;
    {
        std::lock_guard lock(mutex_);
        if (!loopWatch_) return;  // unwatched from another thread meanwhile
        holding_ = true;
        if (state_ == State::Open) {
            rereadFollows_ = true;
            doRead();
            rereadFollows_ = false;
            // A peer that has just written is often in an exchange with us
            // and writes again within moments. Were this thread asleep by
            // then, the peer's write would pay for waking it (on a virtual
            // machine an interrupt to another CPU), and a busy peer would pay
            // that for every message. A short look; it backs off when the
            // peer is far or quiet.
            RunLoop::pollBeforeNextWait(kLookAfterRead);
        }
        // The watch is level-triggered: an end, a full buffer or a failure
        // would keep it firing.
        if (state_ != State::Open || eof_ || readPaused_) unwatchLoopLocked();
        holding_ = false;
        found = !held_.empty();
    }
    if (!found) return;
    // Run once this watch's handler has returned: a handler of these events
    // that waits for an answer in a nested turn of the loop (a blocking call
    // of the host's) has the socket read by that turn, which sets aside only
    // a descriptor whose handler is still running.
    if (!RunLoop::performAtEndOfTurn([self = shared_from_this()] { self->runHeld(); })) runHeld();
}

void SocketConnection::watchLoopLocked() {
    if (!readLoop_ || loopWatch_ || fd_ < 0) return;
    loopWatch_ = readLoop_->watch(
        fd_,
        [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->readOnLoop();
        },
        true);
}

std::uint32_t SocketConnection::reactorEventsLocked() const {
    const auto& queue = sides_[0].inlineQueue;
    const bool loopsOwnThread =
        loopAlone_ || (queue && queue->kind() == DispatchQueue::Kind::Main && readLoop_ == RunLoop::main());
    return loopsOwnThread ? kWriteOnlyEvents : kSharedEvents;
}

void SocketConnection::unwatchLoopLocked() {
    if (!loopWatch_) return;
    readLoop_->unwatch(loopWatch_);
    loopWatch_ = 0;
}

void SocketConnection::failFromAnyThread(ErrorPtr error) {
    if (SocketReactor::shared().isReactorThread()) return fail(std::move(error));
    unwatchLoopLocked();
    if (failPosted_) return;
    failPosted_ = true;
    auto self = shared_from_this();
    SocketReactor::shared().post([self, error = std::move(error)] {
        std::lock_guard lock(self->mutex_);
        self->fail(error);
    });
}

void SocketConnection::fail(ErrorPtr error) {
    if (state_ == State::Failed || state_ == State::Shut) return;
    state_ = State::Failed;
    error_ = std::move(error);
    teardown();
    post(Side::Input, StreamEvent::ErrorOccurred);
    post(Side::Output, StreamEvent::ErrorOccurred);
}

void SocketConnection::teardown() {
    unwatchLoopLocked();  // before the descriptor is closed
    loopReads_ = false;
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (ctx_) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
    if (fd_ >= 0) {
        if (registered_) SocketReactor::shared().remove(fd_);
        registered_ = false;
        ::close(fd_);
        fd_ = -1;
    }
}

void SocketConnection::shutNow() {
    std::lock_guard lock(mutex_);
    // What came and waits for a busy loop's thread (or queue) is taken in,
    // as the reactor does as it comes: unread bytes left in the socket at
    // its close would reset the connection, and the peer could lose the last
    // bytes written to it.
    if (state_ == State::Open && (loopReads_ || queueReads_)) doRead();
    if (state_ == State::Open) {
        flush();  // what was written before close() still goes out, as far as the socket takes it now
        if (ssl_ && state_ == State::Open) {
            ERR_clear_error();
            SSL_shutdown(ssl_);
        }
    }
    if (state_ != State::Failed) state_ = State::Shut;
    teardown();
}

}  // namespace pellix::platform
