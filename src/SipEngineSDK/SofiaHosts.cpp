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
#include <sstream>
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

bool holds(const HostsFileNames& names, const std::string& name) {
    return names.v4.count(name) || names.v6.count(name);
}

}  // namespace

HostsFileNames parseHostsFile(std::string_view text, std::size_t maxNames) {
    HostsFileNames out;
    std::size_t names = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::istringstream fields{std::string(line)};
        std::string address, name;
        if (!(fields >> address)) continue;
        unsigned char bytes[16];
        std::map<std::string, std::vector<std::string>>* family = nullptr;
        std::size_t length = 0;
        // A zone index ("fe80::1%eth0") cannot go into an address record.
        if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) family = &out.v4, length = 4;
        else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) family = &out.v6, length = 16;
        if (!family) continue;
        while (fields >> name) {
            // Only what a DNS name can be: no address literals, nothing a
            // resolver would refuse.
            if (name.size() > 253 || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") !=
                                         std::string::npos)
                continue;
            std::string key = lower(name);
            while (!key.empty() && key.back() == '.') key.pop_back();
            if (key.empty()) continue;
            const bool known = out.v4.count(key) || out.v6.count(key);
            if (!known && names >= maxNames) {
                out.truncated = true;
                continue;
            }
            if (!known) ++names;
            auto& list = (*family)[key];
            std::string raw(reinterpret_cast<const char*>(bytes), length);
            bool seen = false;
            for (const auto& a : list) seen = seen || a == raw;
            if (!seen) list.push_back(raw);
        }
    }
    return out;
}

struct SofiaHosts::Read {
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::mutex mutex;
    bool done = false;
    HostsFileNames names;
    // The file as it was read (its status once read to the end); no file
    // when it could not be opened. Torn: it changed while it was read.
    bool present = false;
    bool torn = false;
    struct stat status {};
    std::function<void()> ring;
};

SofiaHosts::SofiaHosts() : cache_(sres_cache_new(0)) {
    if (!cache_) pellix::platform::Log::write("[SipEngine] no resolver cache: names of the hosts file go to DNS");
    refresh();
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
    held_.reset();
    path_ = std::move(path);
    warned_ = false;
    size_ = -2;
    refresh();
}

void SofiaHosts::dropRead() {
    if (!read_) return;
    {
        std::lock_guard lock(read_->mutex);
        read_->ring = nullptr;
    }
    read_.reset();
}

bool SofiaHosts::awaited() const {
    return read_ && std::chrono::steady_clock::now() - read_->started < kReadWait;
}

void SofiaHosts::startRead() {
    read_ = std::make_shared<Read>();
    read_->ring = ring_;
    pellix::platform::DispatchQueue::global(pellix::platform::QoS::Utility)->async([read = read_, path = path_] {
        std::string text;
        struct stat status {};
        bool torn = false;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            struct stat before {};
            ::fstat(fd, &before);
            char buffer[65536];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
            ::fstat(fd, &status);
            ::close(fd);
            // Written to while it was read: what was read may be half of
            // the old text and half of the new. (Only a file holds its text:
            // what a pipe gave is gone, and reading it again would wait for
            // a writer that may never come.)
            torn = S_ISREG(status.st_mode) && !sameStatus(before, status);
        }
        HostsFileNames names = parseHostsFile(text, kMaxNames);
        std::function<void()> ring;
        {
            std::lock_guard lock(read->mutex);
            read->names = std::move(names);
            read->present = fd >= 0;
            read->torn = torn;
            read->status = status;
            read->done = true;
            ring = read->ring;
        }
        if (ring) ring();
    });
}

void SofiaHosts::refresh() {
    if (!cache_) return;
    const auto now = std::chrono::steady_clock::now();
    if (read_) {
        std::unique_lock lock(read_->mutex);
        if (!read_->done) {
            // The file is not looked at again until this read is done with it.
            lock.unlock();
            if (now - stored_ >= std::chrono::seconds(kRecordTtl / 2)) store();
            return;
        }
        HostsFileNames names = std::move(read_->names);
        const bool present = read_->present, torn = read_->torn;
        const struct stat status = read_->status;
        lock.unlock();
        read_.reset();
        if (torn) {
            // Read again below, as it is now.
            size_ = -2;
        } else if (present && status.st_ino == inode_ && now - changedAt_ < kSettle && takesAway(names)) {
            // A file rewritten in place is empty, or half written, for a
            // moment: a name it no longer gives is let go only once the file
            // has stayed so for a while, so that the name server never
            // answers for it meanwhile. A change before then is read again.
            // (One put in place whole, by a rename, is another file.)
            noteStatus(&status);
            held_ = std::make_unique<HostsFileNames>(std::move(names));
        } else {
            apply(std::move(names), present ? &status : nullptr);
        }
    }
    // A stat() a round: a change is noticed before the stack's next request.
    struct stat st {};
    const bool present = ::stat(path_.c_str(), &st) == 0;
    const bool changed = !present ? size_ != -1
                                  : st.st_ino != inode_ || st.st_size != size_ || st.st_mtim.tv_sec != mtime_.tv_sec ||
                                        st.st_mtim.tv_nsec != mtime_.tv_nsec;
    if (changed) {
        changedAt_ = now;
        held_.reset();
    }
    if (changed && present) {
        // What the file held until now is answered until its new names come.
        startRead();
        return;
    }
    if (changed) {
        apply({}, nullptr);
        return;
    }
    if (held_ && now - changedAt_ >= kSettle) {
        // It has stayed so: those names have left the file.
        HostsFileNames names = std::move(*held_);
        held_.reset();
        apply(std::move(names), &st);
        return;
    }
    // Renewed well before they lapse: a name must never fall through to DNS
    // between two checks.
    if (now - stored_ >= std::chrono::seconds(kRecordTtl / 2)) store();
}

bool SofiaHosts::takesAway(const HostsFileNames& names) const {
    for (const auto* family : {&names_.v4, &names_.v6})
        for (const auto& [name, unused] : *family)
            if (!holds(names, name)) return true;
    return false;
}

void SofiaHosts::apply(HostsFileNames names, const struct stat* status) {
    HostsFileNames previous = std::exchange(names_, std::move(names));
    noteStatus(status);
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
