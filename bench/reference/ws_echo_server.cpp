// The WebSocket echo benchmark's fast server: the rows that run against it
// measure the clients, where the Node server's rows measure the server (it is
// busy a whole CPU there, under either client). One thread a connection, no
// log: every complete frame of a read is echoed, and the echoes of one read
// go out in one write. Data frames and their continuations come back frame by
// frame with the client's opcode and FIN bit, so a fragmented message comes
// back fragmented alike; a ping is answered with a pong, a close with a close.
// No extension or subprotocol is taken.
//
//   ws_echo_server
// Listens on a free 127.0.0.1 port, prints "listening <port>" and serves
// until killed.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string acceptFor(std::string_view key) {
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return reinterpret_cast<const char*>(encoded);
}

// The Sec-WebSocket-Key header's value in an upgrade request's head.
std::string_view keyOf(std::string_view head) {
    constexpr std::string_view name = "\r\nsec-websocket-key:";
    for (std::size_t i = 0; i + name.size() <= head.size(); ++i) {
        if (!std::equal(name.begin(), name.end(), head.begin() + static_cast<std::ptrdiff_t>(i),
                        [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
            continue;
        std::size_t start = i + name.size();
        while (start < head.size() && head[start] == ' ') ++start;
        const std::size_t end = head.find("\r\n", start);
        return head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    }
    return {};
}

void appendHeader(std::vector<std::uint8_t>& out, std::uint8_t first, std::uint64_t length) {
    out.push_back(first);
    if (length < 126) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 0xffff) {
        out.push_back(126);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    }
}

// Appends `length` bytes of `payload` unmasked with `mask` (a word at a time).
void appendUnmasked(std::vector<std::uint8_t>& out, const std::uint8_t* payload, std::size_t length,
                    const std::uint8_t mask[4]) {
    const std::size_t at = out.size();
    out.resize(at + length);
    std::uint8_t* to = out.data() + at;
    std::uint8_t wide[8];
    for (int i = 0; i < 8; ++i) wide[i] = mask[i % 4];
    std::uint64_t word;
    std::memcpy(&word, wide, 8);
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, payload + i, 8);
        v ^= word;
        std::memcpy(to + i, &v, 8);
    }
    for (; i < length; ++i) to[i] = payload[i] ^ mask[i % 4];
}

void serve(int fd) {
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> chunk(256 * 1024);
    // The opening handshake.
    std::size_t headEnd;
    for (;;) {
        const std::string_view seen(reinterpret_cast<const char*>(in.data()), in.size());
        if ((headEnd = seen.find("\r\n\r\n")) != std::string_view::npos) break;
        if (in.size() > 64 * 1024) return (void)::close(fd);
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return (void)::close(fd);
        in.insert(in.end(), chunk.data(), chunk.data() + n);
    }
    const std::string_view head(reinterpret_cast<const char*>(in.data()), headEnd + 2);
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               acceptFor(keyOf(head)) + "\r\n\r\n";
    if (!writeAll(fd, reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size())) return (void)::close(fd);
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(headEnd + 4));

    bool closing = false;
    while (!closing) {
        std::size_t at = 0;
        while (in.size() - at >= 2) {
            const std::uint8_t* p = in.data() + at;
            const std::size_t avail = in.size() - at;
            std::uint64_t length = p[1] & 0x7f;
            std::size_t headerSize = 2;
            if (length == 126) {
                if (avail < 4) break;
                length = (std::uint64_t{p[2]} << 8) | p[3];
                headerSize = 4;
            } else if (length == 127) {
                if (avail < 10) break;
                length = 0;
                for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
                headerSize = 10;
            }
            const bool masked = (p[1] & 0x80) != 0;
            const std::uint8_t noMask[4] = {0, 0, 0, 0};
            const std::uint8_t* mask = masked ? p + headerSize : noMask;
            if (masked) headerSize += 4;
            if (avail < headerSize || avail - headerSize < length) break;
            const std::uint8_t opcode = p[0] & 0x0f;
            if (opcode != 0xA) {  // a pong needs no answer
                const std::uint8_t first = opcode == 0x9 ? static_cast<std::uint8_t>((p[0] & 0x80) | 0xA) : p[0];
                appendHeader(out, first, length);
                appendUnmasked(out, p + headerSize, static_cast<std::size_t>(length), mask);
            }
            at += headerSize + static_cast<std::size_t>(length);
            if (opcode == 0x8) {
                closing = true;
                break;
            }
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
        if (!out.empty() && !writeAll(fd, out.data(), out.size())) break;
        out.clear();
        if (closing) break;
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.insert(in.end(), chunk.data(), chunk.data() + n);
    }
    // The close answered: the client ends the connection.
    ::shutdown(fd, SHUT_WR);
    while (::read(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
}

}  // namespace

int main() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("ws_echo_server");
        return 1;
    }
    std::printf("listening %d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("accept");
            return 1;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, fd).detach();
    }
}
