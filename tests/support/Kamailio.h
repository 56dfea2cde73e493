// Kamailio: the SIP proxy and registrar from Debian's packages, run with the
// configuration the package installs (only TLS switched on, which that file
// leaves to a define, and its TLS settings pointed at a test certificate), on
// a loopback address: UDP and TCP on port(), TLS on tlsPort(). Like any registrar in
// its default settings it reaches a registered contact over a connection to
// the contact's own address and port, opening one if none is open. Stopped
// with the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/TestCerts.h"
#include "support/TestSupport.h"

namespace pellix::test {

class Kamailio {
public:
    // Whether the package is installed (tests skip without it).
    static bool available();
    // Throws std::runtime_error when it does not start. `aliases`
    // ("host:port") are other names it takes for its own, such as a relay's
    // in front of it. On another loopback address (127.0.0.2, ...) with
    // `port` for UDP and TCP and `tlsPort` for TLS, so that one name can
    // lead to it or to another registrar on the same ports (0: a free port
    // of 127.0.0.1).
    explicit Kamailio(const TestCerts::Pair& tlsServer, const std::vector<std::string>& aliases = {},
                      const std::string& address = "127.0.0.1", int port = 0, int tlsPort = 0);
    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    // Its log so far (stderr).
    std::string log() const { return process_ ? process_->errorOutput() : std::string(); }

private:
    TempDir dir_;
    std::unique_ptr<Process> process_;
    int port_ = 0;
    int tlsPort_ = 0;
};

}  // namespace pellix::test
