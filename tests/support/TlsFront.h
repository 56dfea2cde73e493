// TlsFront: tests/peers/tls_front, Node's TLS server relaying each connection
// to a TCP port on 127.0.0.1, as a SIP service offloads TLS. The port behind
// is read at each connection, so the server there may start after the front
// (and be told the front's port). Stopped by its pid with the object.
#pragma once

#include <string>

#include "support/TestCerts.h"
#include "support/TestSupport.h"

namespace pellix::test {

class TlsFront {
public:
    // Throws std::runtime_error when the front does not start.
    explicit TlsFront(const TestCerts::Pair& pair);
    void relayTo(int tcpPort);
    int port() const { return port_; }
    // Its process, to hold it (SIGSTOP) and let it go on (SIGCONT).
    int pid() const { return process_.pid(); }
    // What the front printed (a client's failed handshake among it).
    std::string output() const { return process_.output(); }

private:
    TempDir dir_;
    Process process_;
    int port_ = 0;
};

}  // namespace pellix::test
