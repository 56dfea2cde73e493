// A registrar of the test's own on a UDP port of 127.0.0.1, run on the test's
// thread (serve() takes what has come), that keeps its bindings as RFC 3261
// has a registrar keep them (section 10.3), whatever order the requests reach
// it in: a REGISTER with another Call-ID than a binding's replaces it, or with
// expiry 0 removes it; one with the binding's own Call-ID changes it only with
// a higher CSeq, and is refused with 500 otherwise. Copies of a request the
// client sends again get the one answer, as a transaction layer gives them.
//
// The test picks what becomes of each REGISTER it has not answered yet:
// taken at once; its first copy lost (the client's next copy is taken); or
// held back for a while and taken only then, after whatever came meanwhile,
// each copy that comes on its own (as a registrar that answers REGISTERs
// without a transaction layer takes them, Kamailio's packaged configuration
// among them); refused with a status of the test's, not taken; or taken with
// its answer lost, so that the client never hears of it.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pellix::test {

class BindingRegistrar {
public:
    struct Request {
        std::string user;     // of the address of record (the To header)
        std::string callId;
        std::uint32_t cseq = 0;
        bool withdrawal = false;   // every contact it names (or "*") with expiry 0
    };
    struct Fate {
        bool lost = false;                   // the first copy never arrives
        std::chrono::milliseconds held{0};   // each copy taken only this long after it came
        // Answered with this status and not taken (401 with a challenge, 423
        // with a Min-Expires); 0: taken.
        int refused = 0;
        bool unanswered = false;   // taken, and no answer ever leaves
    };

    BindingRegistrar();
    ~BindingRegistrar();
    BindingRegistrar(const BindingRegistrar&) = delete;
    BindingRegistrar& operator=(const BindingRegistrar&) = delete;

    int port() const { return port_; }
    void setFate(std::function<Fate(const Request&)> fate) { fate_ = std::move(fate); }
    // Takes the requests that have come and those held back that are due,
    // and answers them.
    void serve();
    // Whether `user` has a binding.
    bool bound(const std::string& user) const;
    // Whether a request is held back, not yet taken.
    bool holding() const { return !held_.empty(); }
    // The REGISTERs taken so far, in the order taken, each once.
    const std::vector<Request>& taken() const { return taken_; }
    // Every REGISTER that came, taken or not, in the order it came, each once.
    const std::vector<Request>& received() const { return received_; }
    // The OPTIONS requests answered so far, each once.
    int optionsTaken() const { return options_; }
    // The expiry its answers give each binding (1800 s unless set).
    void setGranted(int seconds) { granted_ = seconds; }

private:
    struct Binding {
        std::string contact;
        std::string callId;
        std::uint32_t cseq = 0;
    };
    struct Held {
        std::chrono::steady_clock::time_point due;
        std::string text;
        sockaddr_in from;
    };
    void take(const std::string& text, const sockaddr_in& from, bool answered = true);
    void refuse(int status, const std::string& text, const sockaddr_in& from);
    void answer(const std::string& branch, const std::string& text, const sockaddr_in& from);

    int fd_ = -1;
    int port_ = 0;
    std::function<Fate(const Request&)> fate_;
    std::map<std::string, std::vector<Binding>> bindings_;
    std::map<std::string, std::string> answered_;   // by the top Via's branch
    std::set<std::string> lost_;
    std::vector<Held> held_;
    std::vector<Request> taken_;
    std::vector<Request> received_;
    int options_ = 0;
    int granted_ = 1800;
};

}  // namespace pellix::test
