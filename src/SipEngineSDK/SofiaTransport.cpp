#include "SipEngineSDK/SofiaTransport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/Log.h"
#include "platform/ServerTrust.h"

namespace client {
namespace {

std::string portText(int32_t port) { return port > 0 && port < 65536 ? std::to_string(port) : std::string("*"); }

bool wildcard4(const std::string& a) { return a.empty() || a == "0.0.0.0" || a == "*"; }
bool wildcard6(const std::string& a) { return a.empty() || a == "::" || a == "[::]" || a == "*"; }

std::string bracketed(const std::string& a) { return !a.empty() && a.front() == '[' ? a : "[" + a + "]"; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == text.size();
}

}  // namespace

TransportBindings transportBindings(const Config& config) {
    const auto& t = config.transport;
    const std::string v4 = textOf(t.ipv4BindAddress), v6 = textOf(t.ipv6BindAddress);
    const bool useV4 = t.enableIPv4 || !t.enableIPv6;   // neither: IPv4
    const bool useV6 = t.enableIPv6;
    std::string host, local;
    if (useV4 && useV6 && wildcard4(v4) && wildcard6(v6)) {
        host = "*";
    } else if (useV4 && !wildcard4(v4)) {
        // One URL holds one address: a specific IPv4 address wins.
        host = local = v4;
    } else if (useV6 && !wildcard6(v6)) {
        host = bracketed(v6);
        local = v6;
    } else {
        host = useV4 ? "0.0.0.0" : "[::]";
    }
    if (!local.empty() && local.front() == '[') local = local.substr(1, local.find(']') - 1);

    TransportBindings b;
    b.localAddress = local;
    const bool udp = t.udpPort >= 0, tcp = t.tcpPort >= 0;
    if (udp || tcp) {
        // No transport parameter binds sofia's default pair, UDP and TCP (a
        // list of them in the parameter reads past its end in this sofia).
        b.sipUrl = "sip:" + host + ":" + portText(udp ? t.udpPort : t.tcpPort) +
                   (udp && tcp ? "" : udp ? ";transport=udp" : ";transport=tcp");
    }
    if (udp) b.sipUdpUrl = "sip:" + host + ":" + portText(t.udpPort) + ";transport=udp";
    if (t.tlsPort >= 0) b.sipsUrl = "sips:" + host + ":" + portText(t.tlsPort);
    return b;
}

TlsFolder::TlsFolder(const Config& config) {
    char tmpl[] = "/tmp/pellix-sip-tls-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    path_ = tmpl;
    std::string anchors = readFile(pellix::platform::ServerTrust::systemAnchorsFile());
    const std::string caFile = textOf(config.security.caFile);
    if (!caFile.empty()) anchors += "\n" + readFile(caFile);
    if (!writeFile(path_ + "/cafile.pem", anchors))
        pellix::platform::Log::write("[SipEngine] TLS: cannot write the trust anchors; servers will not be trusted");
    const std::string cert = textOf(config.security.certificateFile), key = textOf(config.security.privateKeyFile);
    if (!cert.empty() && !key.empty()) writeFile(path_ + "/agent.pem", readFile(key) + "\n" + readFile(cert));
}

TlsFolder::~TlsFolder() {
    if (path_.empty()) return;
    ::unlink((path_ + "/cafile.pem").c_str());
    ::unlink((path_ + "/agent.pem").c_str());
    ::rmdir(path_.c_str());
}

}  // namespace client
