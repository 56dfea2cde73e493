/*
 * Test peers for an MQTT client over loopback TCP. The Proxy sits between a client and a broker,
 * splits each direction into MQTT packets, records every packet and lets a filter forward, hold or
 * discard it. The FakeBroker takes connections one at a time and hands each to a script as a
 * FakeConnection, which frames packets itself. Each peer runs its own thread; the test thread
 * reaches it only through atomic flags and a mutex around the filter and the recorded packets.
 * Both destructors stop and join the thread before closing the listening socket.
 */
#include "support/MQTTPeers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "MQTTClient/MQTTFrameDecoder.h"
#include "platform/RunLoop.h"
#include "support/TestSupport.h"

namespace pellix::test {

namespace {

// Returns -1 if the connect fails, closing the socket; otherwise Nagle is switched off, so each
// small packet is sent at once rather than waiting to be merged.
int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Returns -1 when nothing is pending within the timeout or poll fails; otherwise accept's result,
// with Nagle off.
int acceptWithin(int listenFd, std::chrono::milliseconds timeout) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        return -1;
    }
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// Whether an accepted connection closed before sending a byte. Another
// program that picked this port for a server of its own and looks for it
// there connects and hangs up at once; every client of ours speaks first.
bool hungUpSilently(int fd, std::chrono::milliseconds within) {
    pollfd p{fd, POLLIN, 0};
    // A time-out keeps the connection. MSG_PEEK leaves the client's first byte in the socket for
    // the script, and recv returns 0 only on an orderly close with nothing sent.
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
    std::uint8_t byte;
    return ::recv(fd, &byte, 1, MSG_PEEK) == 0;
}

// send may write only part of the buffer, so this loops until everything is out. MSG_NOSIGNAL
// makes a closed peer an error rather than a SIGPIPE that ends the test. Returns false on the
// first error.
bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// ---- Proxy -------------------------------------------------------------------

struct Proxy::Link {
    int fd[2] = {-1, -1};  // [ToBroker] reads from the client, [ToClient] from the broker
    // Indexed like fd: frames[d] splits the bytes read from fd[d], and held[d] keeps the packets a
    // filter held from that side until release().
    MQTTFrameDecoder frames[2];
    std::vector<platform::Bytes> held[2];
};

Proxy::Proxy(int upstreamPort) : upstream_(upstreamPort) {
    listenFd_ = listenLoopback(port_);
    thread_ = std::thread([this] { run(); });
}

Proxy::~Proxy() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
}

void Proxy::setFilter(Filter filter) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
}

// The filter is cleared first, so packets read from then on are forwarded. The held ones are
// flushed at the start of the run loop's next round.
void Proxy::release() {
    setFilter(nullptr);
    release_ = true;
}

void Proxy::cut() { cut_ = true; }

// The packet type is the high nibble of the first byte: for example 0x82 gives 8 (SUBSCRIBE).
std::vector<std::uint8_t> Proxy::seen(Direction direction) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> types;
    for (const auto& p : seen_[direction]) {
        types.push_back(p[0] >> 4);
    }
    return types;
}

std::vector<platform::Bytes> Proxy::seenPackets(Direction direction) const {
    std::lock_guard lock(mutex_);
    return seen_[direction];
}

void Proxy::run() {
    std::vector<std::unique_ptr<Link>> links;
    const auto closeLink = [](Link& link) {
        for (int& fd : link.fd) {
            if (fd >= 0) {
                ::shutdown(fd, SHUT_RDWR);
                ::close(fd);
                fd = -1;
            }
        }
    };
    while (!stop_) {
        // exchange(false) consumes the request, so one cut() drops the links open at that moment
        // once; connections made later are relayed normally.
        if (cut_.exchange(false)) {
            for (auto& link : links) {
                closeLink(*link);
            }
            links.clear();
        }
        if (release_.exchange(false)) {
            for (auto& link : links) {
                for (int dir = 0; dir < 2; ++dir) {
                    // A held packet goes out on the other socket of its link, just as forwarding
                    // does below.
                    const int out = link->fd[dir == ToBroker ? 1 : 0];
                    for (auto& packet : link->held[dir]) {
                        sendAll(out, packet.data(), packet.size());
                    }
                    link->held[dir].clear();
                }
            }
        }
        std::vector<pollfd> fds;
        fds.push_back({listenFd_, POLLIN, 0});
        for (auto& link : links) {
            fds.push_back({link->fd[0], POLLIN, 0});
            fds.push_back({link->fd[1], POLLIN, 0});
        }
        // The 20 ms time-out makes the loop check stop_, cut_ and release_ at least that often
        // even with no traffic.
        if (::poll(fds.data(), fds.size(), 20) <= 0) {
            continue;
        }
        const std::size_t polled = links.size();  // a link accepted below waits for the next round
        if (fds[0].revents & POLLIN) {
            int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                // Each client gets its own broker connection; if the broker cannot be reached, the
                // client is closed at once.
                int broker = connectLoopback(upstream_);
                if (broker < 0) {
                    ::close(client);
                } else {
                    int one = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto link = std::make_unique<Link>();
                    link->fd[ToBroker] = client;
                    link->fd[ToClient] = broker;
                    link->frames[0].open();
                    link->frames[1].open();
                    links.push_back(std::move(link));
                }
            }
        }
        for (std::size_t i = 0; i < polled; ++i) {
            Link& link = *links[i];
            bool dead = false;
            for (int dir = 0; dir < 2 && !dead; ++dir) {
                // fds[0] is the listening socket, followed by two entries per link in order, so
                // link i, direction d is at 1 + 2i + d. For example, link 1's fd[1] is at index 4.
                const pollfd& p = fds[1 + i * 2 + static_cast<std::size_t>(dir)];
                // POLLHUP and POLLERR are also read, so recv returns 0 or an error and the link is
                // closed rather than polled forever.
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) {
                    continue;
                }
                std::uint8_t buf[65536];
                ssize_t n = ::recv(link.fd[dir], buf, sizeof buf, 0);
                if (n <= 0) {
                    dead = true;
                    break;
                }
                const int out = link.fd[dir == ToBroker ? ToClient : ToBroker];
                link.frames[dir].feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)),
                                      [&](std::span<const std::uint8_t> packet) {
                                          platform::Bytes copy(packet.begin(), packet.end());
                                          Action action = Forward;
                                          {
                                              std::lock_guard lock(mutex_);
                                              // Recorded before the filter runs, so seen() also
                                              // lists packets that were held or discarded.
                                              seen_[dir].push_back(copy);
                                              if (filter_) {
                                                  action = filter_(static_cast<Direction>(dir), copy);
                                              }
                                          }
                                          // Any action other than Forward or Hold discards the
                                          // packet, and the peer never sees it.
                                          if (action == Forward) {
                                              sendAll(out, copy.data(), copy.size());
                                          } else if (action == Hold) {
                                              link.held[dir].push_back(std::move(copy));
                                          }
                                          return true;
                                      });
            }
            if (dead) {
                // When either side closes, both sockets are closed, so the other peer sees the
                // disconnect as well.
                closeLink(link);
                links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
                break;  // the poll set no longer matches; poll again
            }
        }
    }
    // On stop, the links still open are closed so both peers see the end.
    for (auto& link : links) {
        closeLink(*link);
    }
}

// ---- Fake broker ---------------------------------------------------------------

FakeConnection::FakeConnection(int fd) : fd_(fd) {}

FakeConnection::~FakeConnection() { close(); }

void FakeConnection::close() {
    // Safe to call twice: fd_ is set to -1 after closing. The shutdown makes the peer see the
    // close even if another descriptor shares the socket.
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
}

std::optional<platform::Bytes> FakeConnection::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Frame what we have: type byte, remaining length, body.
        if (!partial_.empty()) {
            // The remaining length takes up to four bytes after the type byte, seven bits each
            // with the lowest first; a set high bit means another byte follows. For example, 0xC1
            // 0x02 gives 65 + 2·128 = 321, so i is 3 and the packet is complete once 324 bytes are
            // buffered.
            std::size_t i = 1;
            std::uint32_t length = 0, multiplier = 1;
            bool complete = false;
            while (i < partial_.size() && i < 5) {
                length += (partial_[i] & 0x7F) * multiplier;
                multiplier *= 128;
                if (!(partial_[i++] & 0x80)) {
                    complete = true;
                    break;
                }
            }
            if (complete && partial_.size() >= i + length) {
                platform::Bytes packet(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(i + length));
                partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(i + length));
                return packet;
            }
        }
        // Packets already buffered are still returned after end of stream; only when they run out
        // does this give nullopt.
        if (fd_ < 0 || eof_) {
            return std::nullopt;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd p{fd_, POLLIN, 0};
        // A time-out or poll error goes round the loop again, and the deadline check above then
        // ends it.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        std::uint8_t buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            // A read error is treated like end of stream.
            eof_ = true;
            continue;
        }
        partial_.insert(partial_.end(), buf, buf + n);
    }
}

std::optional<platform::Bytes> FakeConnection::expect(std::uint8_t type, std::chrono::milliseconds timeout) {
    auto packet = receive(timeout);
    // These are non-fatal gtest checks, so the test goes on, and the packet is returned even when
    // its type is wrong.
    EXPECT_TRUE(packet) << "fake broker: no packet of type " << int(type);
    if (packet) {
        EXPECT_EQ((*packet)[0] >> 4, type) << "fake broker: wrong packet type";
    }
    return packet;
}

void FakeConnection::send(const platform::Bytes& data) {
    if (fd_ >= 0) {
        sendAll(fd_, data.data(), data.size());
    }
}

bool FakeConnection::closedByPeer(std::chrono::milliseconds timeout) {
    // Drains and discards packets until none arrives within the timeout; each receive gets the
    // full timeout anew. Returns true only if the peer closed.
    while (receive(timeout)) {
    }
    return eof_;
}

FakeBroker::FakeBroker(Script script) {
    listenFd_ = listenLoopback(port_);
    thread_ = std::thread([this, script = std::move(script)] {
        // index counts connections handed to the script, starting at 0, so a script can act
        // differently on a reconnect.
        for (int index = 0; !stop_; ++index) {
            int fd = -1;
            while (!stop_ && fd < 0) {
                fd = acceptWithin(listenFd_, 50ms);
                // A client that speaks first makes the poll return at once, so only a silent, idle
                // connection waits the five seconds.
                if (fd >= 0 && hungUpSilently(fd, 5s)) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd < 0) {
                // Reached only once stop_ is set.
                return;
            }
            FakeConnection connection(fd);
            script(connection, index);
            // Counted after the script returns; the connection is closed when it goes out of scope
            // at the end of the iteration.
            ++finished_;
        }
    });
}

FakeBroker::~FakeBroker() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
}

bool FakeBroker::done(double seconds) const {
    // Runs the main RunLoop, so callbacks posted to it keep being handled, until a script has
    // finished or the seconds run out.
    return platform::RunLoop::main()->runUntil([this] { return finished_ > 0; }, seconds);
}

}  // namespace pellix::test
