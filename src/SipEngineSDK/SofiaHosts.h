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
// The file's status is looked at on a clock of its own (kCheckEvery), not in
// every round of the engine, and before each REGISTER the engine sends; a
// change is read again, so the stack's own refreshes follow it too. Once a
// read is done its records replace those of the last one, so a name that
// moved is answered with its new address alone, and one taken out of the
// file goes to DNS. Where the file names a host it decides alone, as the
// system's resolver has it: a name server's answers for the name, kept from
// a time the file did not name it, are dropped from the cache as the file's
// are stored. A file rewritten in place is empty or half written for a
// moment: a read that changed under way is not taken (the file is read
// again at the next look), and a name that reads of the same file (not one
// renamed into place) no longer give keeps its records until it has been
// missing from every read for kSettle, counted from the first read that
// lacked it, so that the name server never answers for it meanwhile. The
// records live kRecordTtl in the cache, renewed well before they lapse. At
// most kMaxNames names are taken, the first in the file; a larger file is
// logged once and the rest go to DNS.
//
// A file that cannot be read (no permission, a socket or a directory at the
// path) leaves its names as they were until its status changes again. Reads
// are paced: the next starts no sooner than kReadGap, or kPace times the
// processor time the last one took, after it ended, however often the file
// changes.
// The file is read in chunks and its lines parsed as they come: what a read
// holds is bounded by the names it keeps, not by the file's size (a line is
// taken up to kMaxLine bytes).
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
// are skipped; text after '#' is a comment. At most `maxNames` names. A line
// longer than SofiaHosts::kMaxLine gives the fields wholly within its first
// kMaxLine bytes.
struct HostsFileNames {
    std::map<std::string, std::vector<std::string>> v4, v6;
    bool truncated = false;
    bool operator==(const HostsFileNames&) const = default;
};
HostsFileNames parseHostsFile(std::string_view text, std::size_t maxNames);

class SofiaHosts {
public:
    static constexpr uint32_t kRecordTtl = 300;   // seconds
    static constexpr std::size_t kMaxNames = 4096;
    // How long a REGISTER to a name waits for the file to be read (see
    // awaited()); a file that takes longer leaves its names to DNS until then.
    static constexpr std::chrono::seconds kReadWait{5};
    // How long a file must stay as it is before a name it no longer gives
    // goes to DNS.
    static constexpr std::chrono::seconds kSettle{2};
    // How often the file's status is looked at between REGISTERs.
    static constexpr std::chrono::milliseconds kCheckEvery{500};
    // The least time from the end of a read to the start of the next, and
    // how many times the processor time a read took (a large file that
    // keeps changing costs at most a tenth of a core).
    static constexpr std::chrono::milliseconds kReadGap{100};
    static constexpr int kPace = 9;
    static constexpr std::size_t kMaxLine = 8192;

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
    // Stores the names of a read that has finished; lets go of names missing
    // for kSettle; looks at the file's status when kCheckEvery has passed
    // since the last look (or at once, with `look`), and starts a read when
    // it has changed; renews the records before they lapse. Never reads the
    // file, only looks at its status.
    void refresh(bool look = false);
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
    // A read is under way, or due once the pace lets it start: a name it
    // may hold is worth waiting for (a REGISTER waits at most kReadWait).
    bool awaited() const;
    // A read is under way, however long ago it began.
    bool reading() const { return read_ != nullptr; }
    // How often the file's status was looked at, and reads were started
    // (tests).
    unsigned looks() const { return looks_; }
    unsigned reads() const { return reads_; }

private:
    struct Read;
    void startRead();
    // Forgets the read under way, which finishes aside without a word.
    void dropRead();
    // Takes what the finished read found.
    void take(Read& read, std::chrono::steady_clock::time_point now);
    // Looks at the file's status; starts a read when it has changed.
    void look(std::chrono::steady_clock::time_point now);
    // The file's status as last read (null: no file).
    void noteStatus(const struct stat* st);
    // Keeps, of the names the cache answers now, those `names` lacks that
    // have been missing for less than kSettle.
    void keepMissing(HostsFileNames& names, std::chrono::steady_clock::time_point readAt,
                     std::chrono::steady_clock::time_point now);
    // Lets go of the names missing from every read for kSettle.
    void dropSettled(std::chrono::steady_clock::time_point now);
    // Makes `names` what the cache answers from the file.
    void apply(HostsFileNames names);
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
    // The names the cache still answers that the last reads of the file
    // lacked, with the time of the first read that lacked each.
    std::map<std::string, std::chrono::steady_clock::time_point> missing_;
    std::chrono::steady_clock::time_point nextLook_{}, nextRead_{};
    bool due_ = false;   // seen changed, its read waiting for the pace
    std::function<void()> ring_;
    struct timespec mtime_ {};
    ino_t inode_ = 0;
    off_t size_ = -2;   // -1: no file; -2: not read yet (or to be read again)
    std::chrono::steady_clock::time_point stored_{};
    unsigned generation_ = 0;
    unsigned looks_ = 0, reads_ = 0;
    bool warned_ = false;
    bool unreadable_ = false;   // the last read could not read the file (logged)
};

}  // namespace client
