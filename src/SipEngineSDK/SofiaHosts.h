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
// The file is read again when it changes (its status is looked at in every
// round of the engine, so a change is noticed at once, not only when the
// engine sends a REGISTER: the stack's own refreshes follow it too); once a
// read is done its records replace those of the last one, so a name that
// moved is answered with its new address alone, and one taken out of the
// file goes to DNS. Where the file names a host it decides alone, as the
// system's resolver has it: a name server's answers for the name, kept from
// a time the file did not name it, are dropped from the cache as the file's
// are stored. A file rewritten in place is empty or half written for a
// moment: a read that changed under way is read again, and a name that a
// read of the same file (not one renamed into place) changed less than
// kSettle ago no longer gives keeps its records until the file has stayed
// so that long (a change before then is read again), so that the name
// server never answers for it meanwhile. The records live kRecordTtl in the cache, renewed well
// before they lapse. At most kMaxNames names are taken, the first in the
// file; a larger file is logged once and the rest go to DNS.
//
// The file is read and parsed on a worker of the platform's global queue:
// an ad-blocking hosts file runs to hundreds of thousands of lines, which
// would hold the engine's thread (the host's main loop) for seconds. The
// engine's thread only looks at the file's status and, once a read has
// finished, stores its names (at most kMaxNames) in the cache.
//
// Used on the engine's thread only; a read under way when the object goes is
// left to finish and its names dropped. The cache is sofia's (reference
// counted): it is handed to each stack the engine makes and outlives them all.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
    static constexpr uint32_t kRecordTtl = 300;   // seconds
    static constexpr std::size_t kMaxNames = 4096;
    // How long a REGISTER to a name waits for a read under way (see
    // awaited()); a file that takes longer leaves its names to DNS until then.
    static constexpr std::chrono::seconds kReadWait{5};
    // How long a file must stay as it is before a name it no longer gives
    // goes to DNS.
    static constexpr std::chrono::seconds kSettle{2};

    SofiaHosts();
    ~SofiaHosts();
    SofiaHosts(const SofiaHosts&) = delete;
    SofiaHosts& operator=(const SofiaHosts&) = delete;

    // For SRESTAG_CACHE; null when sofia could not make one (names then go
    // to DNS alone).
    sres_cache* cache() const { return cache_; }
    // Called (from the reading worker) when a read has finished, so that
    // refresh() stores its names without waiting for the host's next pump.
    void setRing(std::function<void()> ring);
    // Another hosts file than /etc/hosts (tests); its read starts at once.
    void setPath(std::string path);
    // Stores the names of a read that has finished; starts another when the
    // file has changed; renews the records before they lapse. Never reads
    // the file, only looks at its status.
    void refresh();
    // Drops from the cache what a name server answered for `host` where the
    // file names it (an answer to a query sent before the file named it may
    // come in after its records were stored): called before the name is
    // looked up.
    void answerAlone(const std::string& host);
    // Whether the file names `host`.
    bool names(const std::string& host) const;
    // Whether the cache has an address for `host` (from the file, or a name
    // server's answer still within its lifetime).
    bool answers(const std::string& host);
    // Puts `addresses` (raw, 4 or 16 bytes) in the cache as `host`'s for
    // `ttl` seconds: a name server's last answer, served while the server
    // does not answer again, so that the stack's requests go where they
    // went rather than wait for a look-up that may never answer.
    void serve(const std::string& host, const std::vector<std::string>& addresses, uint32_t ttl);
    // Drops every address the cache holds for `host` but `addresses`: those
    // served of the server's last answer once it has given another.
    void keepOnly(const std::string& host, const std::vector<std::string>& addresses);
    // Counts the changes of what the cache answers from the file.
    unsigned generation() const { return generation_; }
    // A read is under way, begun less than kReadWait ago: a name it may
    // hold is worth waiting for.
    bool awaited() const;
    // A read is under way, however long ago it began.
    bool reading() const { return read_ != nullptr; }

private:
    struct Read;
    void startRead();
    // Forgets the read under way, which finishes aside without a word.
    void dropRead();
    // The file's status as last read (null: no file).
    void noteStatus(const struct stat* st);
    // Whether `names` lacks a name the cache answers from the file now.
    bool takesAway(const HostsFileNames& names) const;
    // Makes `names` (of the file as `status` says, null: no file) what the
    // cache answers from the file.
    void apply(HostsFileNames names, const struct stat* status);
    // Stores as lapsed every address record of `dotted` of `type` the cache
    // holds but `own` (the file's) does not.
    void dropOthers(const std::string& dotted, uint16_t type, const std::vector<std::string>* own);
    // Puts the names' records in the cache afresh (store), or as lapsed so
    // that the cache answers with them no more (withdraw).
    void store();
    void withdraw(const HostsFileNames& names);
    void put(const HostsFileNames& names, time_t received);
    // Stores one record of `dotted` (an address, or with none an empty
    // answer of `type`).
    void putOne(const std::string& dotted, uint16_t type, uint16_t status, const std::string* address, uint32_t ttl,
                time_t received);

    sres_cache* cache_ = nullptr;
    std::string path_ = "/etc/hosts";
    HostsFileNames names_;
    std::shared_ptr<Read> read_;   // the read under way, if any
    // A read that takes names away, kept until the file has stayed as it
    // was read for kSettle (since changedAt_, when the change was noticed).
    std::unique_ptr<HostsFileNames> held_;
    std::chrono::steady_clock::time_point changedAt_{};
    std::function<void()> ring_;
    struct timespec mtime_ {};
    ino_t inode_ = 0;
    off_t size_ = -2;   // -1: no file; -2: not read yet
    std::chrono::steady_clock::time_point stored_{};
    unsigned generation_ = 0;
    bool warned_ = false;
};

}  // namespace client
