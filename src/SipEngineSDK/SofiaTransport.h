#pragma once
// Where the engine's SIP transports bind, and the TLS material sofia reads
// while it binds them. Internal to the SDK layer. No state beyond the
// objects' own; used on the engine's thread only.
#include <sys/socket.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "SipEngineSDK/SipEngineConfig.h"

namespace client {

struct TransportBindings {
    // UDP and TCP share one URL and so one port (SIP's usual pairing): the
    // UDP port when UDP is on, else the TCP port. Empty when both are off.
    std::string sipUrl;
    // UDP alone, for when TCP cannot be bound on its port; empty when UDP is off.
    std::string sipUdpUrl;
    // TLS; empty when off.
    std::string sipsUrl;
    // The one address signalling (and so media) is bound to; empty when it
    // is every address of the enabled families.
    std::string localAddress;
};

// From the record: a transport whose port is negative is off, port 0 takes
// a free port. The families are those the two switches enable, each on its
// bind address (empty or the wildcard: every address of the family); with
// both enabled, a specific IPv4 address wins, and both wildcards bind every
// address of both families. With neither enabled, IPv4 is used.
TransportBindings transportBindings(const Config& config);

// A private folder holding what sofia's TLS reads when it binds: the trust
// anchors ("cafile.pem": the system's trust store, which SSL_CERT_FILE names
// when set, followed by the record's caFile when given) and, when the record
// names both, our own certificate and key ("agent.pem"). The folder and its
// files go with the object; sofia has read them by the time nua_create()
// returns. path() is empty when the folder could not be made.
class TlsFolder {
public:
    explicit TlsFolder(const Config& config);
    ~TlsFolder();
    TlsFolder(const TlsFolder&) = delete;
    TlsFolder& operator=(const TlsFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// What these know of the process's descriptors is what they are given:
// sofia's own sockets (SofiaWake::sockets()), never any other.

// The TCP ports sofia's listening sockets are bound to (its SIP TCP and TLS
// ports).
std::set<int> listeningPorts(const std::vector<int>& sockets);

// A connection someone made to one of our listening ports, and how long it
// has been silent both ways (the kernel's count, in milliseconds).
struct InboundConnection {
    int fd;
    unsigned silentMs;
};
// Those of `sockets` connected over TCP whose local port is one of `ports`
// (the connections sofia accepted there; its own, outgoing ones use other
// ports).
std::vector<InboundConnection> inboundConnections(const std::vector<int>& sockets, const std::set<int>& ports);

// One of sofia's TCP connections: its descriptor, and the socket's inode,
// which tells it from a later socket given the same number.
struct StreamConnection {
    int fd = -1;
    unsigned long long inode = 0;
    bool operator==(const StreamConnection&) const = default;
};
// The established connection among `sockets` to `peer` whose local port is
// none of `ownPorts` (one sofia made, not one it accepted); of several, the
// one that received last. fd -1 when there is none.
StreamConnection connectionTo(const std::vector<int>& sockets, const sockaddr* peer, socklen_t length,
                              const std::set<int>& ownPorts);
// Whether it is still open and established (false once either end has shut it).
bool established(const StreamConnection& connection);
// Shuts it both ways, if it is still open; whoever owns the descriptor sees
// it end and closes it.
void shut(const StreamConnection& connection);

}  // namespace client
