// A tiny UDP DNS responder for the prefix-discovery and name look-up tests:
// it answers every query, whatever its name, as configured (one AAAA record,
// NXDOMAIN, or one answer record of raw bytes after the question), late by
// as much as asked, or never (a silent server), and counts the queries.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pellix::hostest {

// The constructor binds the socket and starts the serving thread. Each setter below changes what
// the thread does under `mutex_`, and the change holds from the next query it takes. The
// destructor stops and joins that thread.
class DnsResponder {
public:
    enum class Mode { Answer, NameError, Raw, Silent };

    // Binds UDP `address` (IPv4 or IPv6 text) at `port` (0: any free port).
    explicit DnsResponder(const std::string& address = "127.0.0.1", int port = 0) {
        bool v6 = address.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto& a = reinterpret_cast<sockaddr_in6&>(ss);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
            len = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(ss);
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            len = sizeof a;
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            ::close(fd_);
            throw std::runtime_error("bind " + address + ": " + std::strerror(errno));
        }
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        // Reads the port back from the bound socket, so that a port of 0 reports the one the
        // system chose.
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port : reinterpret_cast<sockaddr_in&>(ss).sin_port);
        // Started last, once `fd_` and `port_` are set, since `serve` reads `fd_` from its first
        // pass.
        thread_ = std::thread([this] { serve(); });
    }
    // The thread sees `stop_` within one 20 ms poll. Delayed replies not yet due are never sent.
    ~DnsResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    int port() const { return port_; }
    // Always IPv4 loopback with the bound port, whatever address the constructor was given.
    sockaddr_in address() const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        return a;
    }
    // Every datagram of at least 12 bytes counts, in Silent mode too.
    int queries() const { return queries_.load(); }

    void answer(const std::array<std::uint8_t, 16>& address) {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Answer;
        address_ = address;
    }
    // Throws unless the text parses as an IPv6 address, and leaves the mode as it was.
    void answer(const std::string& ipv6) {
        std::array<std::uint8_t, 16> a{};
        if (::inet_pton(AF_INET6, ipv6.c_str(), a.data()) != 1) throw std::runtime_error("bad address " + ipv6);
        answer(a);
    }
    void nameError() {
        std::lock_guard lock(mutex_);
        mode_ = Mode::NameError;
    }
    // A reply that claims one answer record and carries these bytes as it.
    void raw(std::vector<std::uint8_t> record) {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Raw;
        raw_ = std::move(record);
    }

    // Takes every query and answers none.
    void silent() {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Silent;
    }
    // Each answer goes out this long after its query came.
    void delay(std::chrono::milliseconds by) {
        std::lock_guard lock(mutex_);
        delay_ = by;
    }

private:
    struct Late {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> reply;
        sockaddr_storage to;
        socklen_t toLength;
    };

    // Each pass first sends every delayed reply whose time has come, then waits up to 20 ms for
    // one query.
    void serve() {
        std::uint8_t q[512];
        std::vector<Late> late;
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            for (auto it = late.begin(); it != late.end();) {
                if (it->due > now) {
                    ++it;
                    continue;
                }
                ::sendto(fd_, it->reply.data(), it->reply.size(), 0, reinterpret_cast<sockaddr*>(&it->to),
                         it->toLength);
                it = late.erase(it);
            }
            pollfd p{fd_, POLLIN, 0};
            // On a timeout or a poll error the loop goes round again, so `stop_` and due replies
            // are checked at least every 20 ms.
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            // A datagram shorter than the 12 bytes `reply` skips before the question is neither
            // counted nor answered.
            if (n < 12) continue;
            ++queries_;
            std::chrono::milliseconds delay;
            {
                std::lock_guard lock(mutex_);
                // Silent mode returns here after the query is counted, so it is seen but never
                // answered.
                if (mode_ == Mode::Silent) continue;
                delay = delay_;
            }
            // The reply is built when the query arrives. A mode set during its delay does not
            // change it.
            std::vector<std::uint8_t> r = reply(q, static_cast<std::size_t>(n));
            if (delay.count() > 0) {
                late.push_back({std::chrono::steady_clock::now() + delay, std::move(r), from, fromLen});
                continue;
            }
            ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    }

    // Needs `n` of at least 12. The reply starts with the query's first two bytes, then a fixed
    // header in which two bytes differ between a found answer and NameError.
    std::vector<std::uint8_t> reply(const std::uint8_t* q, std::size_t n) {
        std::lock_guard lock(mutex_);
        std::vector<std::uint8_t> r(q, q + 2);  // the id
        bool found = mode_ != Mode::NameError;
        std::uint8_t head[10] = {0x81, static_cast<std::uint8_t>(found ? 0x80 : 0x83), 0, 1, 0,
                                 static_cast<std::uint8_t>(found ? 1 : 0), 0, 0, 0, 0};
        r.insert(r.end(), head, head + 10);
        // Everything after the header is copied as received, so the reply echoes the question.
        r.insert(r.end(), q + 12, q + n);  // the question as asked
        // In Raw mode the header is the found one, and the stored bytes follow the question
        // unchecked.
        if (mode_ == Mode::Raw) {
            r.insert(r.end(), raw_.begin(), raw_.end());
        } else if (found) {
            // Twelve fixed bytes, then the 16 stored address bytes: an Answer reply is 28 bytes
            // longer than the echoed query.
            std::uint8_t rr[12] = {0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16};
            r.insert(r.end(), rr, rr + 12);
            r.insert(r.end(), address_.begin(), address_.end());
        }
        return r;
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::mutex mutex_;
    // Until `answer` or `raw` is called, every query gets NameError, and `address_` stays all
    // zero.
    Mode mode_ = Mode::NameError;
    std::chrono::milliseconds delay_{0};
    std::array<std::uint8_t, 16> address_{};
    std::vector<std::uint8_t> raw_;
    std::thread thread_;
};

}  // namespace pellix::hostest
