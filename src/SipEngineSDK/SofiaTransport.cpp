#include "SipEngineSDK/SofiaTransport.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

int localPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    return -1;
}

bool streamSocket(int fd, bool& listening) {
    int type = 0, accepting = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
    len = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) return false;
    listening = accepting != 0;
    return true;
}

}  // namespace

std::set<int> listeningPortsOpenedSince(const SofiaWake::Snapshot& before) {
    std::set<int> ports;
    for (const auto& [fd, inode] : SofiaWake::snapshot().open) {
        bool old = false;
        for (const auto& b : before.open) old = old || (b.first == fd && b.second == inode);
        bool listening = false;
        if (old || !streamSocket(fd, listening) || !listening) continue;
        if (int port = localPort(fd); port > 0) ports.insert(port);
    }
    return ports;
}

std::vector<InboundConnection> inboundConnections(const std::set<int>& ports) {
    std::vector<InboundConnection> out;
    if (ports.empty()) return out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (!end || *end != '\0' || end == e->d_name || fd == own) continue;
        bool listening = false;
        if (!streamSocket(static_cast<int>(fd), listening) || listening) continue;
        if (!ports.count(localPort(static_cast<int>(fd)))) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        tcp_info info{};
        len = sizeof info;
        if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) continue;
        // One already shut (by us, or by the far end) is on its way out, once
        // sofia sees it end: counting it would close a live one in its place.
        if (info.tcpi_state != TCP_ESTABLISHED) continue;
        out.push_back({static_cast<int>(fd), std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent)});
    }
    ::closedir(dir);
    return out;
}

}  // namespace client
