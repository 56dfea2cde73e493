#pragma once
// Names from the hosts file for sofia's resolver. Internal to the SDK layer.
//
// sofia resolves SIP hosts only through the name servers of its resolv.conf,
// where the system looks in the hosts file first. Before sofia asks a server
// it looks in its resolver's cache, so the hosts file's answers are put
// there: an address record for each address the file gives a name, and an
// empty answer for everything else sofia asks about that name (the family the
// file does not give, NAPTR, SRV), so no query about a name the file answers
// leaves the machine. A name the file does not hold goes to DNS as before
// (NAPTR, SRV, then addresses, as sofia does).
//
// The file is read again when it changes (checked at most every
// kRecheckInterval) and its records live kRecordTtl in the cache, renewed
// with every read or check, so a name taken out of the file is answered from
// it for at most that long. At most kMaxNames names are taken, the first in
// the file; a larger file is logged once and the rest go to DNS.
//
// Used on the engine's thread only. The cache is sofia's (reference counted):
// it is handed to each stack the engine makes and outlives them all.
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct sres_cache;

namespace client {

// The names of a hosts file and their addresses (IPv4 and IPv6 as 4 or 16
// raw bytes), keyed by lower-case name. Lines that are not "address name..."
// are skipped; text after '#' is a comment. At most `maxNames` names.
struct HostsFileNames {
    std::map<std::string, std::vector<std::string>> v4, v6;
    bool truncated = false;
};
HostsFileNames parseHostsFile(std::string_view text, std::size_t maxNames);

class SofiaHosts {
public:
    static constexpr std::chrono::seconds kRecheckInterval{30};
    static constexpr uint32_t kRecordTtl = 300;   // seconds
    static constexpr std::size_t kMaxNames = 4096;

    SofiaHosts();
    ~SofiaHosts();
    SofiaHosts(const SofiaHosts&) = delete;
    SofiaHosts& operator=(const SofiaHosts&) = delete;

    // For SRESTAG_CACHE; null when sofia could not make one (names then go
    // to DNS alone).
    sres_cache* cache() const { return cache_; }
    // Another hosts file than /etc/hosts (tests); read at once.
    void setPath(std::string path);
    // Reads the file when it has changed (looked at once every
    // kRecheckInterval, or now when `now`), and renews the records before
    // they lapse; cheap otherwise.
    void refresh(bool now = false);

private:
    void store();

    sres_cache* cache_ = nullptr;
    std::string path_ = "/etc/hosts";
    HostsFileNames names_;
    struct timespec mtime_ {};
    ino_t inode_ = 0;
    off_t size_ = -2;   // -1: no file; -2: not read yet
    std::chrono::steady_clock::time_point checked_{}, stored_{};
    bool warned_ = false;
};

}  // namespace client
