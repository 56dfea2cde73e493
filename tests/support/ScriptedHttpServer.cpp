/*
 * Serves every connection from one poll loop on a background thread. The constructor binds a
 * loopback listener and a wake pipe before it starts the thread. The loop accepts connections,
 * collects each request up to the blank line that ends its head, sends the fixed reply once, then
 * closes the connection or keeps it. The destructor writes to the pipe to end the loop, then
 * joins. The counters are atomic so tests can read them while the loop updates them.
 */
#include "support/ScriptedHttpServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/TestSupport.h"

namespace pellix::test {

ScriptedHttpServer::ScriptedHttpServer(std::string reply, After after) : reply_(std::move(reply)), after_(after) {
    // listenLoopback stores the kernel-chosen port in port_; a throw here happens before any
    // thread exists.
    listen_ = listenLoopback(port_, 128);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listen_);
        throw std::runtime_error("pipe2 failed");
    }
    // Started last, since run() uses listen_ and wake_ from its first turn.
    thread_ = std::thread([this] { run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    // The byte wakes poll on wake_[0]; join must come before the closes so the loop no longer uses
    // those descriptors.
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string ScriptedHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedHttpServer::run() {
    struct Connection {
        int fd;
        std::string head;
        bool answered = false;
    };
    std::vector<Connection> connections;
    auto send = [this](int fd) {
        std::size_t done = 0;
        while (done < reply_.size()) {
            ssize_t n = ::send(fd, reply_.data() + done, reply_.size() - done, MSG_NOSIGNAL);
            // A failed send ends the attempt quietly; the request still counts as answered.
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    };
    for (;;) {
        // Rebuilt every turn: index 0 is the wake pipe, 1 the listener, and each index i from 2
        // matches connections[i - 2].
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
        for (const auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) connections.push_back({fd, {}});
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            auto& c = connections[i - 2];
            char buffer[4096];
            ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
            // Zero or an error means the peer is gone; the fd is set to -1 and erased after the
            // scan, so indices stay aligned during it.
            if (n <= 0) {
                ::close(c.fd);
                c.fd = -1;
                continue;
            }
            if (c.answered) continue;  // a held reply: what else comes is let be
            c.head.append(buffer, static_cast<std::size_t>(n));
            if (c.head.find("\r\n\r\n") == std::string::npos) continue;
            c.answered = true;
            // received_ rises before the send and answered_ after it, so a test can see a reply
            // still in flight.
            ++received_;
            send(c.fd);
            ++answered_;
            if (after_ == After::Close) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    }
    for (const auto& c : connections) ::close(c.fd);
}

}  // namespace pellix::test
