// A raw HTTP peer on loopback for replies no well-behaved server sends: every
// connection gets the same scripted bytes once its request head is in, and is
// then closed or held open (a reply that stalls) until the server goes. One
// thread serves all connections; requests bodies are not expected.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellix::test {

class ScriptedHttpServer {
public:
    enum class After { Close, Hold };

    // Throws std::runtime_error when it cannot listen.
    ScriptedHttpServer(std::string reply, After after);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;
    // Requests whose head has come so far, and requests answered (the whole
    // reply sent, or the connection gone while it was sent).
    int received() const { return received_.load(); }
    int answered() const { return answered_.load(); }

private:
    void run();

    const std::string reply_;
    const After after_;
    int listen_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<int> received_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

}  // namespace pellix::test
