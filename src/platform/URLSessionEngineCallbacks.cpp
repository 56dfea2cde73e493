// URLSessionEngine: handing events to the delegate, libcurl's callbacks and
// the server-trust decision.
#include "platform/URLSessionEngine.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cinttypes>
#include <exception>
#include <new>

#include "platform/FileError.h"
#include "platform/Log.h"
#include "platform/Reachability.h"
#include "platform/ReceivedBody.h"
#include "platform/URLSessionTransfer.h"
#include "platform/X509DER.h"

namespace pellix::platform {

using namespace urlsession_detail;

// ---- delivery to the delegate ----

// The error of a task whose body could not be held: memory ran out while it
// was taken in, `received` bytes of it having come.
static ErrorPtr bodyNotHeld(const URL& url, std::int64_t received) {
    return URLError::make(URLError::DataLengthExceedsMaximum, url,
                          "there is not enough memory to hold the response body (" + std::to_string(received) +
                              " bytes of it had come)");
}

// A proxy that would not open a tunnel: 407 as the authentication it asks
// for, any other status (an interim one too) as a connection it would not
// make; the status itself under kProxyStatusCodeKey.
static ErrorPtr tunnelRefused(const URL& url, int status) {
    const std::string code = std::to_string(status);
    std::string reason = "the proxy refused to open a tunnel (" + code + ")";
    if (status == 407) reason = "the proxy asks for authentication (407) before it opens a tunnel";
    if (status < 200)
        reason = "the proxy answered the tunnel's CONNECT with an interim " + code +
                 ", past which no final answer is read";
    auto error = URLError::make(status == 407 ? URLError::UserAuthenticationRequired : URLError::CannotConnectToHost,
                                url, reason);
    Dictionary info = error->userInfo();
    info.set(URLError::kProxyStatusCodeKey, Value(static_cast<std::int64_t>(status)));
    return Error::make(URLError::kDomain, error->code(), std::move(info));
}

// Progress and received bytes are handed over once per round of the engine
// loop (and before any other callback of the task), not per network read:
// fewer, larger deliveries and far fewer thread wake-ups.
void URLSessionEngine::flushSoon(Transfer& t) { flushing_.insert(t.task->taskIdentifier()); }

void URLSessionEngine::flush(Transfer& t) {
    auto delegate = this->delegate();
    auto pending = t.pending;
    // The bytes written (to a download file or a body sink) since the last
    // report, and in all; the next write posts a report again.
    const auto takeWritten = [](Pending& p) {
        std::lock_guard lock(p.mutex);
        const std::pair<std::int64_t, std::int64_t> taken{p.writtenDelta, p.writtenTotal};
        p.writtenDelta = 0;
        p.writtenPosted = false;
        return taken;
    };
    if (t.flushSent) {
        t.flushSent = false;
        auto task = t.task;
        t.channel->post([this, delegate, task, pending] {
            std::int64_t delta, sent;
            {
                std::lock_guard lock(pending->mutex);
                delta = pending->sentDelta;
                sent = pending->sentTotal;
                pending->sentDelta = 0;
                pending->sentPosted = false;
            }
            auto s = session();
            if (delegate && s) delegate->didSendBodyData(s, task, delta, sent, task->countOfBytesExpectedToSend());
        });
    }
    if (t.flushWritten) {
        t.flushWritten = false;
        auto task = std::static_pointer_cast<URLSessionDownloadTask>(t.task);
        bool tell = !t.hasCompletionHandler();
        t.channel->post([this, delegate, task, pending, tell, takeWritten] {
            const auto [delta, total] = takeWritten(*pending);
            auto s = session();
            if (tell && delegate && s)
                delegate->didWriteData(s, task, delta, total, task->countOfBytesExpectedToReceive());
        });
    }
    if (t.flushSunk) {
        t.flushSunk = false;
        t.channel->post([pending, sink = t.sink, takeWritten] {
            const auto [delta, total] = takeWritten(*pending);
            if (sink) sink->didWrite(delta, total);
        });
    }
    if (t.flushData) {
        t.flushData = false;
        auto task = std::static_pointer_cast<URLSessionDataTask>(t.task);
        auto collected = t.collected;
        auto weak = weak_from_this();
        t.channel->post([this, delegate, task, pending, collected, weak] {
            std::deque<Bytes> chunks;
            bool lost;
            {
                std::lock_guard lock(pending->mutex);
                chunks.swap(pending->chunks);
                pending->dataPosted = false;
                lost = pending->bodyLost != nullptr;
            }
            auto s = session();
            // A body that cannot be held (here, or by the delegate) ends the
            // task at once, and none of it is handed on. Whatever else the
            // delegate throws is reported once the batch is through. Every
            // chunk leaves the queue's count either way: a count left behind
            // would keep the transfer paused.
            std::exception_ptr thrown;
            for (auto& chunk : chunks) {
                if (!lost) {
                    try {
                        if (collected)
                            received_body::append(*collected, chunk.data(), chunk.size(),
                                                  task->countOfBytesExpectedToReceive());
                        else if (delegate && s)
                            delegate->didReceiveData(s, task, chunk);
                    } catch (const std::bad_alloc&) {
                        lost = true;
                        auto error = bodyNotHeld(task->currentRequest().url(), task->countOfBytesReceived());
                        {
                            std::lock_guard lock(pending->mutex);
                            pending->bodyLost = error;
                        }
                        if (collected) Bytes().swap(*collected);
                        if (auto self = weak.lock()) {
                            self->post([self = self.get(), id = task->taskIdentifier(), error] {
                                Transfer* t = self->find(id);
                                if (t && !t->finished) self->finish(*t, error);
                            });
                        }
                    } catch (...) {
                        if (!thrown) thrown = std::current_exception();
                    }
                }
                // Below the low-water mark the engine may take in more.
                auto size = static_cast<std::int64_t>(chunk.size());
                std::int64_t before = pending->queued.fetch_sub(size);
                if (before >= kLowWater && before - size < kLowWater) {
                    if (auto self = weak.lock()) curl_multi_wakeup(self->multi_);
                }
            }
            {
                std::lock_guard lock(pending->mutex);
                for (auto& chunk : chunks) {
                    if (pending->spare.size() >= kSpareChunks) break;
                    chunk.clear();
                    pending->spare.push_back(std::move(chunk));
                }
            }
            if (thrown) std::rethrow_exception(thrown);
        });
    }
}

void URLSessionEngine::postCallback(Transfer& t, std::function<void()> callback) {
    flush(t);
    t.channel->post(std::move(callback));
}

void URLSessionEngine::announceResponse(Transfer& t) {
    {
        std::lock_guard lock(t.task->mutex_);
        t.task->response_ = t.response;
    }
    t.task->bytesExpectedToReceive_ = t.response->expectedContentLength();
    if (t.isDownload() || t.hasCompletionHandler()) return;
    auto delegate = this->delegate();
    if (!delegate || !delegate->implements(URLSessionDelegate::Method::DidReceiveResponse)) return;
    t.awaitingResponse = true;
    applyPause(t);
    auto weak = weak_from_this();
    std::uint64_t id = t.task->taskIdentifier();
    auto task = std::static_pointer_cast<URLSessionDataTask>(t.task);
    auto response = t.response;
    postCallback(t, [this, delegate, weak, id, task, response] {
        auto answer = once<URLSessionDelegate::ResponseDisposition>(
            [weak, id](URLSessionDelegate::ResponseDisposition d) {
                auto self = weak.lock();
                if (!self) return;
                self->post([self = self.get(), id, d] {
                    Transfer* t = self->find(id);
                    if (!t || t->finished || !t->awaitingResponse) return;
                    t->awaitingResponse = false;
                    if (d != URLSessionDelegate::ResponseDisposition::Allow)
                        return self->fail(*t, URLError::Cancelled);
                    if (t->curlDone) return self->finishSuccess(*t);
                    self->applyPause(*t);
                });
            });
        askDelegate([&] { if (auto s = session()) delegate->didReceiveResponse(s, task, response, answer); },
                    [&] { answer(URLSessionDelegate::ResponseDisposition::Cancel); });
    });
}

// The room to set aside for a new chunk of received bytes. A full-sized
// chunk is above malloc's mmap threshold, and a small answer paying for its
// mapping and page faults costs more than the whole exchange; so a chunk
// holds what the response still announces, or, of unknown length, grows with
// what has come so far.
static std::size_t chunkCapacity(std::int64_t expected, std::int64_t received) {
    if (expected >= 0 && expected > received) return static_cast<std::size_t>(std::min<std::int64_t>(expected - received, kChunkSize));
    if (expected >= 0) return kChunkSize;  // more than announced (a decoded body): no guess left
    return static_cast<std::size_t>(std::clamp<std::int64_t>(received, kFirstChunkSize, kChunkSize));
}

void URLSessionEngine::deliverBody(Transfer& t, const char* data, std::size_t length) {
    if (length == 0) return;
    // Bytes that went into the download file or the sink, `total` in all:
    // heard of on the delegate queue, once a round of the engine for all
    // that came meanwhile.
    const auto noteWritten = [&](std::int64_t total, bool& flush) {
        bool post = false;
        {
            std::lock_guard lock(t.pending->mutex);
            t.pending->writtenDelta += static_cast<std::int64_t>(length);
            t.pending->writtenTotal = total;
            post = !t.pending->writtenPosted;
            t.pending->writtenPosted = true;
        }
        if (post) {
            flush = true;
            flushSoon(t);
        }
    };
    if (t.sink) {
        const std::int64_t total = t.task->bytesReceived_ += static_cast<std::int64_t>(length);
        // Nothing the sink throws goes on through libcurl's frames: it ends
        // the task instead.
        try {
            t.endError = t.sink->write(reinterpret_cast<const std::uint8_t*>(data), length);
        } catch (const std::bad_alloc&) {
            t.endError = bodyNotHeld(t.request.url(), total);
        } catch (const std::exception& e) {
            t.endError = URLError::make(URLError::Unknown, t.request.url(), e.what());
        } catch (...) {
            t.endError = URLError::make(URLError::Unknown, t.request.url(),
                                        "the body sink threw an exception that is no std::exception");
        }
        if (!t.endError && t.sink->reportsProgress()) noteWritten(total, t.flushSunk);
        return;
    }
    if (t.isDownload()) {
        std::size_t done = 0;
        while (done < length) {
            ssize_t n = ::write(t.fileFd, data + done, length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                t.failCode = URLError::CannotWriteToFile;
                t.failReason = std::strerror(errno);
                return;
            }
            done += static_cast<std::size_t>(n);
        }
        noteWritten(t.task->bytesReceived_ += static_cast<std::int64_t>(length), t.flushWritten);
        return;
    }
    const std::int64_t before = t.task->bytesReceived_.fetch_add(static_cast<std::int64_t>(length));
    bool post = false;
    try {
        std::lock_guard lock(t.pending->mutex);
        auto& chunks = t.pending->chunks;
        if (chunks.empty() || chunks.back().size() + length > chunks.back().capacity()) {
            if (!t.pending->spare.empty()) {
                chunks.push_back(std::move(t.pending->spare.back()));
                t.pending->spare.pop_back();
            } else {
                chunks.emplace_back();
            }
            chunks.back().reserve(std::max(length, chunkCapacity(t.task->bytesExpectedToReceive_.load(), before)));
        }
        // Same element type on both sides, so this is one memcpy.
        auto bytes = reinterpret_cast<const std::uint8_t*>(data);
        chunks.back().insert(chunks.back().end(), bytes, bytes + length);
        post = !t.pending->dataPosted;
        t.pending->dataPosted = true;
    } catch (const std::bad_alloc&) {
        t.endError = bodyNotHeld(t.request.url(), before + static_cast<std::int64_t>(length));
        return;
    }
    t.pending->queued += static_cast<std::int64_t>(length);
    if (post) {
        t.flushData = true;
        flushSoon(t);
    }
}

// ---- libcurl callbacks ----

std::size_t URLSessionEngine::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    std::string_view line(data, length);
    t.lastActivity = Clock::monotonic();
    // A head past the bounds ends the transfer: returning less than the
    // line's length makes curl stop. The bytes count every head of the
    // exchange (interim ones too), so no run of status lines resets them.
    auto tooLarge = [&t] {
        t.failCode = URLError::BadServerResponse;
        t.failReason = "the response head has more than " + std::to_string(kMaxHeaderFields) +
                       " header fields or " + std::to_string(kMaxHeadBytes) + " bytes";
        return std::size_t{0};
    };
    t.headBytes += length;
    if (t.headBytes > kMaxHeadBytes) return tooLarge();
    if (line.rfind("HTTP/", 0) == 0) {
        auto sp = line.find(' ');
        t.version = std::string(line.substr(0, sp));
        t.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        t.headers.clear();
    } else if (line == "\r\n" || line == "\n") {
        // A proxy's answer to a tunnel's CONNECT comes through here first; it
        // is no response to the request. curl reads the body of a 407 a byte
        // at a time before it gives up, inside one call that holds every
        // task of the session, and a proxy may make that body as long as it
        // likes: so a refusal ends the transfer at its head, as the proxy's
        // refusal with its status (curl would call any refusal but 407 a
        // lost connection, which a caller may well send again). curl takes
        // no interim answer to a CONNECT either: it gives up on the tunnel
        // at the first one, whatever final answer would have followed.
        long proxyStatus = 0;
        if (!t.tunnelAnswered && curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &proxyStatus) == CURLE_OK &&
            proxyStatus != 0) {
            if (t.status < 200 || t.status >= 300) {
                t.endError = tunnelRefused(t.request.url(), t.status);
                return 0;
            }
            t.tunnelAnswered = true;
            t.status = 0;
            t.headers.clear();
            return length;
        }
        // 1xx heads are interim; the final head follows.
        if (t.status >= 200 || t.status < 100) t.engine->onHeadComplete(t);
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !t.headers.empty()) {
        t.headers.back().second += " " + trim(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        if (t.headers.size() >= kMaxHeaderFields) return tooLarge();
        t.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return length;
}

void URLSessionEngine::onHeadComplete(Transfer& t) {
    t.response = std::make_shared<const HTTPURLResponse>(t.request.url(), t.status, t.version, t.headers);
    int s = t.status;
    if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && t.response->valueForHTTPHeaderField("Location")) {
        t.redirectCandidate = true;
        return;
    }
    announceResponse(t);
}

std::size_t URLSessionEngine::onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    t.lastActivity = Clock::monotonic();
    if (t.redirectCandidate) {
        std::size_t room = kHeldBodyLimit - std::min(kHeldBodyLimit, t.heldBody.size());
        auto bytes = reinterpret_cast<const std::uint8_t*>(data);
        try {
            t.heldBody.insert(t.heldBody.end(), bytes, bytes + std::min(room, length));
        } catch (const std::bad_alloc&) {
            t.endError = bodyNotHeld(t.request.url(), static_cast<std::int64_t>(t.heldBody.size() + length));
            return 0;
        }
        return length;
    }
    if (t.awaitingResponse || t.suspended) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!t.isDownload() && t.pending->queued.load() >= kHighWater) {
        t.backpressure = true;
        t.paused = true;
        t.engine->backpressured_.insert(t.task->taskIdentifier());
        return CURL_WRITEFUNC_PAUSE;
    }
    t.engine->deliverBody(t, data, length);
    return t.failCode || t.endError ? 0 : length;
}

std::size_t URLSessionEngine::onRead(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t room = size * count;
    std::int64_t got = 0;
    switch (t.body.kind) {
        case BodyKind::None: break;
        case BodyKind::Bytes: {
            std::size_t n = std::min(room, t.body.bytes->size() - t.bodyOffset);
            std::memcpy(data, t.body.bytes->data() + t.bodyOffset, n);
            t.bodyOffset += n;
            got = static_cast<std::int64_t>(n);
            break;
        }
        case BodyKind::File: {
            ssize_t n;
            do n = ::read(t.bodyFd, data, room);
            while (n < 0 && errno == EINTR);
            if (n < 0) {
                t.endError = fileError(errno, t.body.path, "the body file cannot be read");
                return CURL_READFUNC_ABORT;
            }
            // The file ended short of the length announced for it: it
            // became shorter while it was sent. Ending the body here would
            // have the server take its start for the whole.
            if (n == 0 && t.bodyLength >= 0 && t.task->bytesSent_.load() < t.bodyLength) {
                const std::int64_t sent = t.task->bytesSent_.load();
                Log::writef("URLSession: upload file %s shrank while it was sent: %" PRId64 " of %" PRId64
                            " bytes read",
                            t.body.path.c_str(), sent, t.bodyLength);
                t.endError = fileError(EIO, t.body.path, "the file became shorter while it was sent");
                return CURL_READFUNC_ABORT;
            }
            got = n;
            break;
        }
        case BodyKind::Stream:
            got = t.body.stream->read(reinterpret_cast<std::uint8_t*>(data), room);
            if (got < 0) {
                t.failCode = URLError::Unknown;
                t.failReason = "the body stream failed";
                t.failUnderlying = t.body.stream->streamError();
                return CURL_READFUNC_ABORT;
            }
            break;
    }
    t.lastActivity = Clock::monotonic();
    if (got <= 0) return 0;
    std::int64_t total = t.task->bytesSent_ += got;
    bool post;
    {
        std::lock_guard lock(t.pending->mutex);
        t.pending->sentDelta += got;
        t.pending->sentTotal = total;
        post = !t.pending->sentPosted;
        t.pending->sentPosted = true;
    }
    if (post) {
        t.flushSent = true;
        t.engine->flushSoon(t);
    }
    return static_cast<std::size_t>(got);
}

curl_socket_t URLSessionEngine::onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto& t = *static_cast<Transfer*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN) {
        auto route = Reachability::withAddress(&address->addr);
        auto flags = route ? route->flags() : std::nullopt;
        if (flags && (*flags & Reachability::kIsWWAN)) {
            t.failCode = URLError::NotConnectedToInternet;
            t.failReason = "cellular access is not allowed for this request, and the route to the server is cellular";
            return CURL_SOCKET_BAD;
        }
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void URLSessionEngine::leftConnectionWait(Transfer& t) {
    if (t.onItsWay) return;
    t.onItsWay = true;
    // The idle clock starts here: the time spent waiting for a connection
    // was nobody's silence.
    t.lastActivity = Clock::monotonic();
}

int URLSessionEngine::onResolverStart(void*, void*, void* user) {
    leftConnectionWait(*static_cast<Transfer*>(user));
    return 0;
}

int URLSessionEngine::onSocketOpened(void* user, curl_socket_t, curlsocktype) {
    leftConnectionWait(*static_cast<Transfer*>(user));
    return CURL_SOCKOPT_OK;
}

int URLSessionEngine::onPrerequest(void* user, char*, char*, int, int) {
    leftConnectionWait(*static_cast<Transfer*>(user));
    return CURL_PREREQFUNC_OK;
}

CURLcode URLSessionEngine::onSSLContext(CURL*, void* sslContext, void* user) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), &URLSessionEngine::onVerify, user);
    return CURLE_OK;
}

int URLSessionEngine::onVerify(X509_STORE_CTX* ctx, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::vector<Bytes> chain;
    std::vector<X509*> parsed;
    auto add = [&](X509* x) {
        chain.push_back(x509ToDER(x));
        parsed.push_back(x);
    };
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (leaf) add(leaf);
    if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(ctx)) {
        for (int i = 0; i < sk_X509_num(rest); ++i) {
            X509* x = sk_X509_value(rest, i);
            if (x != leaf && X509_cmp(x, leaf) != 0) add(x);
        }
    }
    const URL& url = t.request.url();
    // The trust evaluates the certificates the handshake parsed, rather than
    // parsing their DER again.
    auto trust = std::make_shared<const ServerTrust>(std::move(chain), parsed, url.host(), url.effectivePort());
    bool ok = t.engine->decideTrust(t, trust);
    X509_STORE_CTX_set_error(ctx, ok ? X509_V_OK : X509_V_ERR_CERT_REJECTED);
    return ok ? 1 : 0;
}

bool URLSessionEngine::decideTrust(Transfer& t, std::shared_ptr<const ServerTrust> trust) {
    using Disposition = URLAuthenticationChallenge::Disposition;
    auto delegate = this->delegate();
    bool taskLevel = delegate && delegate->implements(URLSessionDelegate::Method::TaskDidReceiveChallenge);
    bool sessionLevel = delegate && delegate->implements(URLSessionDelegate::Method::SessionDidReceiveChallenge);
    Disposition disposition = Disposition::PerformDefaultHandling;
    URLCredentialPtr credential;
    if (taskLevel || sessionLevel) {
        struct Slot {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<std::pair<Disposition, URLCredentialPtr>> answer;
        };
        auto slot = std::make_shared<Slot>();
        URLAuthenticationChallenge challenge(trust->host(), trust->port(), t.request.url().scheme(),
                                             URLAuthenticationChallenge::kAuthenticationMethodServerTrust, trust);
        auto answer = once<Disposition, URLCredentialPtr>([slot](Disposition d, URLCredentialPtr c) {
            std::lock_guard lock(slot->mutex);
            slot->answer.emplace(d, std::move(c));
            slot->cv.notify_all();
        });
        auto task = t.task;
        postCallback(t, [this, delegate, task, challenge, answer, taskLevel] {
            auto s = session();
            if (!s) return answer(Disposition::CancelAuthenticationChallenge, nullptr);
            askDelegate(
                [&] {
                    if (taskLevel)
                        delegate->didReceiveChallenge(s, task, challenge, answer);
                    else
                        delegate->didReceiveChallenge(s, challenge, answer);
                },
                [&] { answer(Disposition::CancelAuthenticationChallenge, nullptr); });
        });
        std::unique_lock lock(slot->mutex);
        for (;;) {
            if (slot->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return slot->answer.has_value(); })) break;
            // Cancelling the task (or the session) ends the wait.
            if (t.task->cancelRequested_.load() || [this] {
                    std::lock_guard l(mutex_);
                    return cancelAll_;
                }()) {
                t.failCode = URLError::Cancelled;
                return false;
            }
        }
        disposition = slot->answer->first;
        credential = slot->answer->second;
        // The delegate's thinking time is not the server's silence.
        t.lastActivity = Clock::monotonic();
    }
    if (disposition == Disposition::CancelAuthenticationChallenge) {
        t.failCode = URLError::Cancelled;
        return false;
    }
    if (disposition == Disposition::UseCredential && credential) return true;
    if (trust->evaluateDefault()) return true;
    t.failCode = URLError::ServerCertificateUntrusted;
    t.failReason = trust->evaluate({trust->host(), std::nullopt, std::nullopt}).reason;
    return false;
}

}  // namespace pellix::platform
