// Shared pieces of the session-manager tests: the HTTPS peer and the plain
// helper peer, test certificates trusted as the system store, DER chains and
// main-loop waiting.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TVNetworking/TVURLSessionManager.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/URL.h"
#include "platform/Value.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"

namespace pellix::tvtest {

using platform::Bytes;

// The certificates of one test process, with the CA as the system store.
inline test::TestCerts& certs() {
    return test::TestCerts::processWideAsSystemStore();
}

// Every certificate of a PEM file, as DER, in file order.
inline std::vector<Bytes> derChain(const std::string& pemFile) {
    std::vector<Bytes> out;
    BIO* bio = BIO_new_file(pemFile.c_str(), "r");
    if (!bio) throw std::runtime_error("cannot read " + pemFile);
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        int n = i2d_X509(x, nullptr);
        Bytes der(static_cast<std::size_t>(n));
        unsigned char* p = der.data();
        i2d_X509(x, &p);
        out.push_back(std::move(der));
        X509_free(x);
    }
    BIO_free(bio);
    return out;
}

inline Bytes der(const std::string& pemFile) { return derChain(pemFile).at(0); }

// A node peer printing "listening <port>".
class NodePeer {
public:
    NodePeer(std::vector<std::string> argv, const std::string& scheme) {
        process_ = std::make_unique<test::Process>(std::move(argv));
        auto port = process_->waitForLine("listening (\\d+)");
        if (!port) throw std::runtime_error("peer did not start: " + process_->errorOutput());
        port_ = std::stoi(*port);
        base_ = scheme + "://127.0.0.1:" + std::to_string(port_);
    }
    int port() const { return port_; }
    const std::string& base() const { return base_; }
    std::string url(const std::string& path) const { return base_ + path; }

private:
    std::unique_ptr<test::Process> process_;
    int port_ = 0;
    std::string base_;
};

// The shared HTTPS peer serving `certFile` (may hold a chain) with `keyFile`.
inline std::unique_ptr<NodePeer> httpsPeer(const std::string& certFile, const std::string& keyFile) {
    return std::make_unique<NodePeer>(
        std::vector<std::string>{"node", test::sourceDir() + "/tests/peers/https/server.js", "--port", "0", "--cert",
                                 certFile, "--key", keyFile},
        "https");
}

inline std::unique_ptr<NodePeer> httpsPeer(const test::TestCerts::Pair& pair) {
    return httpsPeer(pair.cert, pair.key);
}

// This folder's plain helper peer (/raw, /json-status/<n>).
inline std::unique_ptr<NodePeer> helperPeer() {
    return std::make_unique<NodePeer>(
        std::vector<std::string>{"node", test::sourceDir() + "/tests/peers/tvmanagers/server.js", "--port", "0"},
        "http");
}

// Drives the main run loop on the test thread until `pred` holds.
inline bool pumpUntil(const std::function<bool()>& pred, double seconds = 20) {
    return platform::RunLoop::main()->runUntil(pred, seconds);
}

// Drives the main loop for a while (to see that nothing more arrives).
inline void pumpFor(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    platform::RunLoop::main()->runUntil([&] { return std::chrono::steady_clock::now() >= end; }, seconds + 1);
}

// Ends `manager`, cancelling its tasks, and lets everything its tasks still
// owe arrive on the main queue now rather than in the next test's observers.
// The session's invalidation follows every task's completion callback; a
// task's response is then parsed on the shared processing queue, whose
// blocks a barrier waits out; its completion handler runs as a block of the
// completion group on the main queue, and queues the task's completion
// notification there before it leaves the group. So once the group has
// emptied and a main-queue block queued after that has run, no notification
// of a finished task is left to come.
inline void endAndDrain(const std::shared_ptr<TVURLSessionManager>& manager, double seconds = 20) {
    auto invalid = std::make_shared<std::atomic<bool>>(false);
    auto& center = platform::NotificationCenter::defaultCenter();
    auto token = center.addObserver(TVURLSessionDidInvalidateNotification, manager->session().get(), nullptr,
                                    [invalid](const platform::Notification&) { *invalid = true; });
    manager->invalidateSessionCancelingTasks(true);
    EXPECT_TRUE(pumpUntil([&] { return invalid->load(); }, seconds)) << "the session was not invalidated";
    center.removeObserver(token);
    auto drained = std::make_shared<std::atomic<bool>>(false);
    auto group = manager->completionGroup();
    if (!group) group = url_session_manager_completion_group();
    url_session_manager_processing_queue()->asyncBarrier([group, drained] {
        group->notify(platform::DispatchQueue::main(), [drained] { *drained = true; });
    });
    EXPECT_TRUE(pumpUntil([&] { return drained->load(); }, seconds)) << "completions still under way";
}

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace pellix::tvtest
