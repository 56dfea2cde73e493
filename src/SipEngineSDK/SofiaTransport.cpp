/*
 * Maps the config's transport record to sofia's bind URLs, stages the TLS trust anchors and agent
 * key in a private temporary folder, and inspects sofia's socket descriptors through the kernel.
 * listeningPorts yields the ports that inboundConnections treats as accepted and that connectionTo
 * excludes as its own. connectionTo records a descriptor with its inode, which established and
 * shut compare again so that a number reused by a later socket is left alone.
 */
#include "SipEngineSDK/SofiaTransport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/Log.h"
#include "platform/ServerTrust.h"

namespace client {
namespace {

// Zero, negatives and values of 65536 or more become "*": 5060 gives "5060", 0 gives "*".
std::string portText(int32_t port) { return port > 0 && port < 65536 ? std::to_string(port) : std::string("*"); }

bool wildcard4(const std::string& a) { return a.empty() || a == "0.0.0.0" || a == "*"; }
bool wildcard6(const std::string& a) { return a.empty() || a == "::" || a == "[::]" || a == "*"; }

// "::1" becomes "[::1]"; an already bracketed "[::1]" is returned as is.
std::string bracketed(const std::string& a) { return !a.empty() && a.front() == '[' ? a : "[" + a + "]"; }

// A path that cannot be opened yields an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeFile(const std::string& path, const std::string& text) {
    // O_EXCL makes this fail rather than overwrite an existing file; mode 0600 limits it to the
    // owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // True only when every byte was written; a write returning 0 or an error stops the loop early
    // and gives false.
    return done == text.size();
}

}  // namespace

TransportBindings transportBindings(const Config& config) {
    const auto& t = config.transport;
    const std::string v4 = textOf(t.ipv4BindAddress), v6 = textOf(t.ipv6BindAddress);
    const bool useV4 = t.enableIPv4 || !t.enableIPv6;   // neither: IPv4
    const bool useV6 = t.enableIPv6;
    std::string host, local;
    // For example both families enabled with bind addresses "" and "::" give host "*" and an empty
    // localAddress.
    if (useV4 && useV6 && wildcard4(v4) && wildcard6(v6)) {
        host = "*";
    } else if (useV4 && !wildcard4(v4)) {
        // One URL holds one address: a specific IPv4 address wins.
        host = local = v4;
    } else if (useV6 && !wildcard6(v6)) {
        // For example "fe80::1" gives host "[fe80::1]" and local "fe80::1".
        host = bracketed(v6);
        local = v6;
    } else {
        // One family on its wildcard, or both enabled with the IPv6 address specific but IPv4 off.
        host = useV4 ? "0.0.0.0" : "[::]";
    }
    // A bind address written as "[::1]" leaves local as "::1", since localAddress carries no
    // brackets.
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
    // Uses the UDP port only, so it can bind even when the shared URL's TCP half cannot.
    if (udp) b.sipUdpUrl = "sip:" + host + ":" + portText(t.udpPort) + ";transport=udp";
    if (t.tlsPort >= 0) b.sipsUrl = "sips:" + host + ":" + portText(t.tlsPort);
    return b;
}

TlsFolder::TlsFolder(const Config& config) {
    char tmpl[] = "/tmp/pellix-sip-tls-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    path_ = tmpl;
    // The system anchors come first and the record's caFile is appended after a newline, so both
    // sets end up in one cafile.pem.
    std::string anchors = readFile(pellix::platform::ServerTrust::systemAnchorsFile());
    const std::string caFile = textOf(config.security.caFile);
    if (!caFile.empty()) anchors += "\n" + readFile(caFile);
    if (!writeFile(path_ + "/cafile.pem", anchors))
        pellix::platform::Log::write("[SipEngine] TLS: cannot write the trust anchors; servers will not be trusted");
    const std::string cert = textOf(config.security.certificateFile), key = textOf(config.security.privateKeyFile);
    // Key before certificate in one file; a failure to write it is not logged.
    if (!cert.empty() && !key.empty()) writeFile(path_ + "/agent.pem", readFile(key) + "\n" + readFile(cert));
}

TlsFolder::~TlsFolder() {
    // A folder that was never made leaves nothing to remove.
    if (path_.empty()) return;
    ::unlink((path_ + "/cafile.pem").c_str());
    ::unlink((path_ + "/agent.pem").c_str());
    ::rmdir(path_.c_str());
}

namespace {

// -1 when getsockname fails or the family is neither IPv4 nor IPv6.
int localPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    return -1;
}

// Returns false for non-stream sockets or failing queries; `listening` is only set when it returns
// true.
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

std::set<int> listeningPorts(const std::vector<int>& sockets) {
    std::set<int> ports;
    for (int fd : sockets) {
        bool listening = false;
        if (!streamSocket(fd, listening) || !listening) continue;
        // Port 0 and the -1 error value are both left out.
        if (int port = localPort(fd); port > 0) ports.insert(port);
    }
    return ports;
}

namespace {

// Each of `sockets` that is a connected TCP socket (listening ones left
// out), with the kernel's view of it.
template <typename Visit>
void forEachConnection(const std::vector<int>& sockets, Visit visit) {
    for (int fd : sockets) {
        bool listening = false;
        if (!streamSocket(fd, listening) || listening) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        // A stream socket with no peer (not connected yet) fails here and is skipped.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        tcp_info info{};
        len = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) continue;
        visit(fd, peer, info);
    }
}

// IPv6 compares port and address only; flow info and scope id are ignored. `length` must cover the
// whole address structure or the result is false.
bool sameEndpoint(const sockaddr_storage& a, const sockaddr* b, socklen_t length) {
    if (!b || a.ss_family != b->sa_family) return false;
    if (b->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(b);
        return x.sin_port == y->sin_port && x.sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (b->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        return x.sin6_port == y->sin6_port && std::memcmp(&x.sin6_addr, &y->sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

unsigned long long inodeOf(int fd) {
    struct stat st {};
    // 0 when fstat fails.
    return ::fstat(fd, &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

}  // namespace

std::vector<InboundConnection> inboundConnections(const std::vector<int>& sockets, const std::set<int>& ports) {
    std::vector<InboundConnection> out;
    // With no listening ports nothing can be inbound, so the sockets are not walked.
    if (ports.empty()) return out;
    forEachConnection(sockets, [&](int fd, const sockaddr_storage&, const tcp_info& info) {
        // One already shut (by us, or by the far end) is on its way out, once
        // sofia sees it end: counting it would close a live one in its place.
        if (info.tcpi_state != TCP_ESTABLISHED || !ports.count(localPort(fd))) return;
        // Silence both ways is the smaller of the two idle times: last received 5000 ms ago and
        // last sent 200 ms ago gives 200.
        out.push_back({fd, std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent)});
    });
    return out;
}

StreamConnection connectionTo(const std::vector<int>& sockets, const sockaddr* peer, socklen_t length,
                              const std::set<int>& ownPorts) {
    StreamConnection out;
    // The lowest last-receive age seen so far, that is the connection that received most recently.
    unsigned quietest = 0;
    forEachConnection(sockets, [&](int fd, const sockaddr_storage& far, const tcp_info& info) {
        if (info.tcpi_state != TCP_ESTABLISHED || !sameEndpoint(far, peer, length) || ownPorts.count(localPort(fd)))
            return;
        // The first match is always kept; a later one replaces it only with a strictly smaller
        // age, so of ages 3000 and 40 the 40 one wins and ties keep the earlier.
        if (out.fd >= 0 && info.tcpi_last_data_recv >= quietest) return;
        out = {fd, inodeOf(fd)};
        quietest = info.tcpi_last_data_recv;
    });
    return out;
}

bool established(const StreamConnection& connection) {
    // An inode differing from the recorded one means the descriptor number now belongs to another
    // socket.
    if (connection.fd < 0 || inodeOf(connection.fd) != connection.inode) return false;
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(connection.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_ESTABLISHED;
}

void shut(const StreamConnection& connection) {
    // Shut, not closed: the descriptor stays sofia's, which sees the
    // connection end and lets it go as it would any other.
    if (connection.fd >= 0 && inodeOf(connection.fd) == connection.inode) ::shutdown(connection.fd, SHUT_RDWR);
}

}  // namespace client
