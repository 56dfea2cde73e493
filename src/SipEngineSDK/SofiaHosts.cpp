#include "SipEngineSDK/SofiaHosts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sofia-resolv/sres_record.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/DispatchQueue.h"
#include "platform/Log.h"

// sofia's cache header names a parameter `template`, which C++ cannot read:
// the four calls used here, as that header declares them.
extern "C" {
sres_cache* sres_cache_new(int n);
void sres_cache_unref(sres_cache*);
sres_record_t* sres_cache_alloc_record(sres_cache* cache, sres_record_t const* record, size_t extra);
void sres_cache_store(sres_cache*, sres_record_t*, time_t now);
int sres_cache_get(sres_cache* cache, uint16_t type, char const* domain, sres_record_t*** return_cached);
void sres_cache_free_answers(sres_cache*, sres_record_t**);
}

namespace client {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// What sofia may ask about a name besides its addresses: its NAPTR records
// and the SRV records of each SIP service (RFC 3263).
constexpr const char* kServices[] = {"_sip._udp.", "_sip._tcp.", "_sips._tcp.", "_sip._sctp.", "_sips._sctp."};

bool sameStatus(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::chrono::nanoseconds threadTime() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

bool holds(const HostsFileNames& names, const std::string& name) {
    return names.v4.count(name) || names.v6.count(name);
}

// Parses a hosts file as it is read, a chunk at a time: only the line under
// way (at most kMaxLine bytes) and the names taken are held.
class HostsFileParser {
public:
    explicit HostsFileParser(std::size_t maxNames) : maxNames_(maxNames) {}

    void feed(std::string_view chunk) {
        while (!chunk.empty()) {
            const std::size_t end = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, end);
            if (!skipping_) {
                const std::size_t room = SofiaHosts::kMaxLine - line_.size();
                line_.append(piece.substr(0, room));
                if (piece.size() > room) {
                    // Too long a line: its fields wholly within the bound
                    // are taken, the rest of it skipped.
                    const std::size_t cut = line_.find_last_of(kBlanks);
                    if (std::string_view(kBlanks).find(piece[room]) == std::string_view::npos)
                        line_.resize(cut == std::string::npos ? 0 : cut);
                    parseLine(line_);
                    line_.clear();
                    skipping_ = true;
                }
            }
            if (end == std::string_view::npos) return;
            if (!skipping_) parseLine(line_);
            line_.clear();
            skipping_ = false;
            chunk.remove_prefix(end + 1);
        }
    }

    HostsFileNames finish() {
        if (!skipping_) parseLine(line_);
        line_.clear();
        return std::move(out_);
    }

private:
    static constexpr const char* kBlanks = " \t\r\v\f";

    void parseLine(std::string_view line) {
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::size_t at = 0;
        const auto field = [&]() -> std::string_view {
            const std::size_t start = line.find_first_not_of(kBlanks, at);
            if (start == std::string_view::npos) return {};
            const std::size_t stop = std::min(line.find_first_of(kBlanks, start), line.size());
            at = stop;
            return line.substr(start, stop - start);
        };
        const std::string_view addressText = field();
        // Longer than any address can be written.
        if (addressText.empty() || addressText.size() > 64) return;
        const std::string address(addressText);
        unsigned char bytes[16];
        std::map<std::string, std::vector<std::string>>* family = nullptr;
        std::size_t length = 0;
        // A zone index ("fe80::1%eth0") cannot go into an address record.
        if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) family = &out_.v4, length = 4;
        else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) family = &out_.v6, length = 16;
        if (!family) return;
        for (std::string_view name = field(); !name.empty(); name = field()) {
            // Only what a DNS name can be: no address literals, nothing a
            // resolver would refuse.
            if (name.size() > 253 || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") !=
                                         std::string_view::npos)
                continue;
            std::string key = lower(name);
            while (!key.empty() && key.back() == '.') key.pop_back();
            if (key.empty()) continue;
            const bool known = out_.v4.count(key) || out_.v6.count(key);
            if (!known && names_ >= maxNames_) {
                out_.truncated = true;
                continue;
            }
            if (!known) ++names_;
            auto& list = (*family)[key];
            std::string raw(reinterpret_cast<const char*>(bytes), length);
            if (std::find(list.begin(), list.end(), raw) == list.end()) list.push_back(std::move(raw));
        }
    }

    const std::size_t maxNames_;
    std::size_t names_ = 0;
    HostsFileNames out_;
    std::string line_;       // the line under way
    bool skipping_ = false;  // the rest of a line too long to take
};

}  // namespace

HostsFileNames parseHostsFile(std::string_view text, std::size_t maxNames) {
    HostsFileParser parser(maxNames);
    parser.feed(text);
    return parser.finish();
}

struct SofiaHosts::Read {
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::mutex mutex;
    bool done = false;
    std::chrono::steady_clock::time_point ended;
    // The processor time it took (not the time it waited for a writer, or
    // for a core on a loaded machine).
    std::chrono::nanoseconds cost{0};
    HostsFileNames names;
    // What became of it, and the file's status then (once read to the end).
    enum class Outcome { Read, Absent, Unreadable, Torn } outcome = Outcome::Absent;
    int error = 0;   // why it could not be read
    struct stat status {};
    std::function<void()> ring;
};

SofiaHosts::SofiaHosts() : cache_(sres_cache_new(0)) {
    if (!cache_) pellix::platform::Log::write("[SipEngine] no resolver cache: names of the hosts file go to DNS");
    refresh(true);
}

SofiaHosts::~SofiaHosts() {
    dropRead();
    if (cache_) sres_cache_unref(cache_);
}

void SofiaHosts::setRing(std::function<void()> ring) {
    ring_ = std::move(ring);
    if (!read_) return;
    std::lock_guard lock(read_->mutex);
    read_->ring = ring_;
}

void SofiaHosts::setPath(std::string path) {
    dropRead();
    missing_.clear();
    due_ = false;
    path_ = std::move(path);
    warned_ = false;
    unreadable_ = false;
    // Another file: nothing of the last one's is held for it.
    inode_ = 0;
    size_ = -2;
    nextRead_ = {};
    refresh(true);
}

void SofiaHosts::dropRead() {
    if (!read_) return;
    {
        std::lock_guard lock(read_->mutex);
        read_->ring = nullptr;
    }
    read_.reset();
}

bool SofiaHosts::awaited() const { return read_ || due_; }

void SofiaHosts::startRead() {
    ++reads_;
    due_ = false;
    read_ = std::make_shared<Read>();
    read_->ring = ring_;
    pellix::platform::DispatchQueue::global(pellix::platform::QoS::Utility)->async([read = read_, path = path_] {
        using Outcome = Read::Outcome;
        const auto began = threadTime();
        HostsFileParser parser(kMaxNames);
        Outcome outcome = Outcome::Read;
        int error = 0;
        struct stat status {};
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // Gone since it was looked at, or there but not to be read (no
            // permission; a socket): then its status is what it was read as.
            error = errno;
            outcome = ::stat(path.c_str(), &status) == 0 ? Outcome::Unreadable : Outcome::Absent;
        } else {
            struct stat before {};
            ::fstat(fd, &before);
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0) parser.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
            if (n < 0) error = errno, outcome = Outcome::Unreadable;   // a directory, say
            ::fstat(fd, &status);
            ::close(fd);
            // Written to while it was read: what was read may be half of
            // the old text and half of the new. (Only a file holds its text:
            // what a pipe gave is gone, and reading it again would wait for
            // a writer that may never come.)
            if (outcome == Outcome::Read && S_ISREG(status.st_mode) && !sameStatus(before, status))
                outcome = Outcome::Torn;
        }
        HostsFileNames names = parser.finish();
        std::function<void()> ring;
        {
            std::lock_guard lock(read->mutex);
            read->names = std::move(names);
            read->outcome = outcome;
            read->error = error;
            read->status = status;
            read->ended = std::chrono::steady_clock::now();
            read->cost = threadTime() - began;
            read->done = true;
            ring = read->ring;
        }
        if (ring) ring();
    });
}

void SofiaHosts::refresh(bool look) {
    if (!cache_) return;
    const auto now = std::chrono::steady_clock::now();
    if (read_) {
        std::unique_lock lock(read_->mutex);
        if (read_->done) {
            lock.unlock();
            const auto read = std::move(read_);
            take(*read, now);
        }
    }
    dropSettled(now);
    // The file is not looked at again until the read under way is done
    // with it; otherwise on a clock of its own, not in every round.
    if (!read_ && (look || now >= nextLook_)) this->look(now);
    // Renewed well before they lapse: a name must never fall through to DNS
    // between two checks.
    if (now - stored_ >= std::chrono::seconds(kRecordTtl / 2)) store();
}

void SofiaHosts::look(std::chrono::steady_clock::time_point now) {
    ++looks_;
    nextLook_ = now + kCheckEvery;
    struct stat st {};
    due_ = false;
    if (::stat(path_.c_str(), &st) != 0) {
        // Not to be looked at (a folder on the way without permission):
        // the names stay as they were.
        if (errno != ENOENT && errno != ENOTDIR) return;
        if (size_ != -1) {
            noteStatus(nullptr);
            missing_.clear();
            apply({});
        }
        return;
    }
    due_ = st.st_ino != inode_ || st.st_size != size_ || st.st_mtim.tv_sec != mtime_.tv_sec ||
           st.st_mtim.tv_nsec != mtime_.tv_nsec;
    if (!due_) return;
    if (now < nextRead_) {
        // Read a moment ago: looked at again once the next read may start.
        nextLook_ = std::min(nextLook_, nextRead_);
        return;
    }
    // What the file held until now is answered until its new names come.
    startRead();
}

void SofiaHosts::take(Read& read, std::chrono::steady_clock::time_point now) {
    using Outcome = Read::Outcome;
    nextRead_ = read.ended + std::max<std::chrono::steady_clock::duration>(kReadGap, kPace * read.cost);
    switch (read.outcome) {
    case Outcome::Absent:
        noteStatus(nullptr);
        missing_.clear();
        apply({});
        return;
    case Outcome::Unreadable:
        // What it was until it changes again: not read again meanwhile.
        noteStatus(&read.status);
        if (!std::exchange(unreadable_, true))
            pellix::platform::Log::write("[SipEngine] cannot read " + path_ + ": " + std::strerror(read.error) +
                                         "; its names stay as they were until it changes");
        return;
    case Outcome::Torn:
        // Read again at the next look, as it is then.
        size_ = -2;
        return;
    case Outcome::Read:
        break;
    }
    unreadable_ = false;
    // A file rewritten in place is empty, or half written, for a moment: a
    // name it no longer gives is let go only once it has been missing from
    // every read for a while, so that the name server never answers for it
    // meanwhile. (One put in place whole, by a rename, is another file.)
    if (inode_ != 0 && read.status.st_ino == inode_) keepMissing(read.names, read.started, now);
    else missing_.clear();
    noteStatus(&read.status);
    apply(std::move(read.names));
}

void SofiaHosts::keepMissing(HostsFileNames& names, std::chrono::steady_clock::time_point readAt,
                             std::chrono::steady_clock::time_point now) {
    std::erase_if(missing_, [&](const auto& entry) { return holds(names, entry.first); });
    for (const auto* family : {&names_.v4, &names_.v6})
        for (const auto& [name, unused] : *family) {
            if (holds(names, name)) continue;
            // Counted from the first read that lacked it.
            const auto since = missing_.try_emplace(name, readAt).first->second;
            if (now - since >= kSettle) missing_.erase(name);
        }
    for (const auto& [name, since] : missing_) {
        if (auto it = names_.v4.find(name); it != names_.v4.end()) names.v4[name] = it->second;
        if (auto it = names_.v6.find(name); it != names_.v6.end()) names.v6[name] = it->second;
    }
}

void SofiaHosts::dropSettled(std::chrono::steady_clock::time_point now) {
    const auto settled = [&](const auto& entry) { return now - entry.second >= kSettle; };
    if (std::none_of(missing_.begin(), missing_.end(), settled)) return;
    HostsFileNames names = names_;
    for (auto it = missing_.begin(); it != missing_.end();) {
        if (!settled(*it)) {
            ++it;
            continue;
        }
        // Missing from every read since: it has left the file.
        names.v4.erase(it->first);
        names.v6.erase(it->first);
        it = missing_.erase(it);
    }
    apply(std::move(names));
}

void SofiaHosts::apply(HostsFileNames names) {
    if (names == names_) return;
    HostsFileNames previous = std::exchange(names_, std::move(names));
    withdraw(previous);
    ++generation_;
    if (names_.truncated && !warned_) {
        warned_ = true;
        pellix::platform::Log::write("[SipEngine] " + path_ + " names more than " + std::to_string(kMaxNames) +
                                     " hosts; the rest are looked up in DNS");
    }
    store();
}

void SofiaHosts::noteStatus(const struct stat* st) {
    inode_ = st ? st->st_ino : 0;
    size_ = st ? st->st_size : -1;
    mtime_ = st ? st->st_mtim : timespec{};
}

void SofiaHosts::store() {
    stored_ = std::chrono::steady_clock::now();
    put(names_, ::time(nullptr));
}

void SofiaHosts::withdraw(const HostsFileNames& names) {
    // The cache keeps a record until its lifetime ends, and answers with
    // every record it holds for a name: the last read's records are stored
    // again as received a lifetime ago, which replaces each of them with one
    // the cache no longer answers with (and drops at its next cleaning).
    // Those the new read gives again are stored afresh after this.
    put(names, ::time(nullptr) - static_cast<time_t>(kRecordTtl) - 1);
}

void SofiaHosts::answerAlone(const std::string& host) {
    if (!cache_) return;
    const std::string name = lower(host);
    if (!holds(names_, name)) return;
    const std::string dotted = name + ".";
    for (auto [family, type] : {std::pair{&names_.v4, uint16_t(sres_type_a)}, std::pair{&names_.v6, uint16_t(sres_type_aaaa)}}) {
        const auto it = family->find(name);
        dropOthers(dotted, type, it == family->end() ? nullptr : &it->second);
    }
}

void SofiaHosts::dropOthers(const std::string& dotted, uint16_t type, const std::vector<std::string>* own) {
    sres_record_t** cached = nullptr;
    if (sres_cache_get(cache_, type, dotted.c_str(), &cached) <= 0 || !cached) return;
    const time_t now = ::time(nullptr);
    for (int i = 0; cached[i]; ++i) {
        const sres_common_t* r = cached[i]->sr_record;
        if (r->r_type != type || r->r_status != SRES_OK) continue;
        const std::string address = type == sres_type_a
                                        ? std::string(reinterpret_cast<const char*>(&cached[i]->sr_a->a_addr), 4)
                                        : std::string(reinterpret_cast<const char*>(&cached[i]->sr_aaaa->aaaa_addr), 16);
        if (own && std::find(own->begin(), own->end(), address) != own->end()) continue;
        // Stored again as received a lifetime ago, as withdraw() does.
        if (sres_record_t* lapsed = sres_cache_alloc_record(cache_, cached[i], 0))
            sres_cache_store(cache_, lapsed, now - static_cast<time_t>(r->r_ttl) - 1);
    }
    sres_cache_free_answers(cache_, cached);
}

bool SofiaHosts::names(const std::string& host) const { return holds(names_, lower(host)); }

bool SofiaHosts::answers(const std::string& host) {
    if (!cache_) return false;
    const std::string dotted = lower(host) + ".";
    for (const uint16_t type : {uint16_t(sres_type_a), uint16_t(sres_type_aaaa)}) {
        sres_record_t** cached = nullptr;
        if (sres_cache_get(cache_, type, dotted.c_str(), &cached) <= 0 || !cached) continue;
        bool any = false;
        for (int i = 0; cached[i] && !any; ++i)
            any = cached[i]->sr_record->r_type == type && cached[i]->sr_record->r_status == SRES_OK;
        sres_cache_free_answers(cache_, cached);
        if (any) return true;
    }
    return false;
}

void SofiaHosts::serve(const std::string& host, const std::vector<std::string>& addresses, uint32_t ttl) {
    if (!cache_) return;
    const std::string dotted = lower(host) + ".";
    for (const auto& a : addresses)
        putOne(dotted, a.size() == 4 ? sres_type_a : sres_type_aaaa, SRES_OK, &a, ttl, ::time(nullptr));
}

void SofiaHosts::keepOnly(const std::string& host, const std::vector<std::string>& addresses) {
    if (!cache_) return;
    std::vector<std::string> v4, v6;
    for (const auto& a : addresses) (a.size() == 4 ? v4 : v6).push_back(a);
    const std::string dotted = lower(host) + ".";
    dropOthers(dotted, sres_type_a, &v4);
    dropOthers(dotted, sres_type_aaaa, &v6);
}

void SofiaHosts::putOne(const std::string& dotted, uint16_t type, uint16_t status, const std::string* address,
                        uint32_t ttl, time_t received) {
    sres_record_t tmpl;
    std::memset(&tmpl, 0, sizeof tmpl);
    std::string name = dotted;
    tmpl.sr_record->r_name = name.data();
    tmpl.sr_record->r_status = status;
    tmpl.sr_record->r_type = type;
    tmpl.sr_record->r_class = sres_class_in;
    tmpl.sr_record->r_ttl = ttl;
    tmpl.sr_record->r_parsed = 1;
    switch (type) {
    case sres_type_a:
        tmpl.sr_record->r_size = sizeof(sres_a_record_t);
        if (address) std::memcpy(&tmpl.sr_a->a_addr, address->data(), 4), tmpl.sr_record->r_rdlen = 4;
        break;
    case sres_type_aaaa:
        tmpl.sr_record->r_size = sizeof(sres_aaaa_record_t);
        if (address) std::memcpy(&tmpl.sr_aaaa->aaaa_addr, address->data(), 16), tmpl.sr_record->r_rdlen = 16;
        break;
    default:
        // An empty answer, as sofia's resolver records one itself.
        tmpl.sr_record->r_size = sizeof(sres_common_t);
        break;
    }
    if (sres_record_t* rr = sres_cache_alloc_record(cache_, &tmpl, 0)) sres_cache_store(cache_, rr, received);
}

void SofiaHosts::put(const HostsFileNames& names, time_t received) {
    const bool lapsed = received + static_cast<time_t>(kRecordTtl) < ::time(nullptr);
    auto one = [&](const std::string& name, uint16_t type, uint16_t status, const std::string* address) {
        putOne(name + ".", type, status, address, kRecordTtl, received);
    };
    auto all = names.v4;
    for (const auto& [name, list] : names.v6) all[name];
    for (const auto& [name, unused] : all) {
        for (auto [family, type] : {std::pair{&names.v4, uint16_t(sres_type_a)}, std::pair{&names.v6, uint16_t(sres_type_aaaa)}}) {
            auto it = family->find(name);
            // Stored afresh, the file's answers are the only ones: a name
            // server's, kept from a time the file did not name the host,
            // never stands beside them.
            if (!lapsed) dropOthers(name + ".", type, it == family->end() ? nullptr : &it->second);
            if (it == family->end()) {
                one(name, type, SRES_RECORD_ERR, nullptr);
                continue;
            }
            for (const auto& a : it->second) one(name, type, SRES_OK, &a);
        }
        one(name, sres_type_naptr, SRES_RECORD_ERR, nullptr);
        for (const char* service : kServices) one(service + name, sres_type_srv, SRES_RECORD_ERR, nullptr);
    }
}

}  // namespace client
