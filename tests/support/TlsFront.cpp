/*
 * Starts the Node TLS front with a certificate pair, learns its port from its "listening <port>"
 * line, and sets its relay target through a file it reads at each connection.
 */
#include "support/TlsFront.h"

#include <stdexcept>

namespace pellix::test {

TlsFront::TlsFront(const TestCerts::Pair& pair)
    : process_({"node", sourceDir() + "/tests/peers/tls_front/server.js", "--cert", pair.cert, "--key", pair.key,
                "--to-file", dir_.file("to")}) {
    auto line = process_.waitForLine("listening (\\d+)");
    if (!line) throw std::runtime_error("TLS front did not start: " + process_.errorOutput());
    port_ = std::stoi(*line);
}

void TlsFront::relayTo(int tcpPort) { writeFile(dir_.file("to"), std::to_string(tcpPort)); }

}  // namespace pellix::test
