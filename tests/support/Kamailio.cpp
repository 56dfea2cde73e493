#include "support/Kamailio.h"

#include <unistd.h>

#include <stdexcept>

namespace pellix::test {
namespace {

constexpr const char* kPackagedConfig = "/etc/kamailio/kamailio.cfg";
constexpr const char* kPackagedTlsConfig = "/etc/kamailio/tls.cfg";

}  // namespace

bool Kamailio::available() {
    return ::access("/usr/sbin/kamailio", X_OK) == 0 && ::access(kPackagedConfig, R_OK) == 0 &&
           ::access("/usr/lib/x86_64-linux-gnu/kamailio/modules/tls.so", R_OK) == 0;
}

Kamailio::Kamailio(const TestCerts::Pair& tlsServer, const std::vector<std::string>& aliases,
                   const std::string& address, int port, int tlsPort) {
    // The package's TLS settings with the test's certificate in place of the
    // self-signed one it expects in /etc.
    writeFile(dir_.file("tls.cfg"), "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                    "require_certificate = no\nprivate_key = " + tlsServer.key +
                                        "\ncertificate = " + tlsServer.cert +
                                        "\n\n[client:default]\nverify_certificate = yes\nrequire_certificate = yes\n");
    std::string config = readFile(kPackagedConfig);
    const std::string from = std::string("\"") + kPackagedTlsConfig + "\"";
    const auto at = config.find(from);
    if (at == std::string::npos) throw std::runtime_error("Kamailio's configuration names no TLS settings file");
    config.replace(at, from.size(), "\"" + dir_.file("tls.cfg") + "\"");
    writeFile(dir_.file("kamailio.cfg"), config);

    // A port picked free may be taken before Kamailio binds it; it then
    // exits at once, and another pair is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = port ? port : freePort();
        tlsPort_ = tlsPort ? tlsPort : freePort();
        if ((!port && !udpPortFree(port_)) || port_ == tlsPort_) continue;
        const std::string host = address + ":";
        std::vector<std::string> args{
            "kamailio", "-f", dir_.file("kamailio.cfg"), "-A", "WITH_TLS", "-DD", "-E", "-Y", dir_.path(),
            // Fewer workers than its eight a socket, on a test machine.
            "-n", "2", "-l", "udp:" + host + std::to_string(port_), "-l", "tcp:" + host + std::to_string(port_),
            "-l", "tls:" + host + std::to_string(tlsPort_)};
        for (const auto& alias : aliases) args.push_back("--alias=" + alias);
        process_ = std::make_unique<Process>(args);
        if (waitForPort(port_, std::chrono::seconds(20), address) &&
            waitForPort(tlsPort_, std::chrono::seconds(5), address) && process_->running())
            return;
        process_->stop();
    }
    throw std::runtime_error("Kamailio did not start: " + log());
}

}  // namespace pellix::test
