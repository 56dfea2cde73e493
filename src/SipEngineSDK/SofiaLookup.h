#pragma once
// A host name looked up as sofia's stack looks it up. Internal to the SDK
// layer.
//
// Through a resolver made with the stack's own settings (its root, its
// resolv.conf and its cache, where the hosts file's answers are), so the
// answer is the one the stack's next request gets: the hosts file's, else
// the name server's (which the cache then holds for the stack too). IPv4
// addresses first; IPv6 ones only when the name has none.
//
// Asked to, it skips the cache and asks the name server (for a name whose
// answer the cache holds only because the engine serves the server's last
// one, see SofiaHosts::serve()); heard() then says whether the server gave
// an answer (addresses, or that the name has none) rather than nothing.
//
// Threads: made, polled and destroyed on the engine's thread, whose root
// runs the query (the object goes before the root). An answer already in
// the cache is there when the object is made; one from the name server
// comes in a round of the root, and `ring` is called then.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct su_root_s;
struct sres_cache;
struct sres_resolver_s;
struct sres_query_s;
struct sres_context_s;
union sres_record;

namespace client {

class SofiaLookup {
public:
    // What sofia's resolver is made with: the engine's root, its resolv.conf
    // (empty: sofia's default) and its cache.
    struct Resolver {
        su_root_s* root = nullptr;
        std::string resolvConf;
        sres_cache* cache = nullptr;
    };

    SofiaLookup(std::string host, const Resolver& resolver, std::function<void()> ring = {}, bool askServer = false);
    ~SofiaLookup();
    SofiaLookup(const SofiaLookup&) = delete;
    SofiaLookup& operator=(const SofiaLookup&) = delete;

    bool done() const { return done_; }
    // Once done: the addresses, as raw IPv4 (4 bytes) or IPv6 (16 bytes);
    // none when the name has none (or no resolver could be made).
    const std::vector<std::string>& addresses() const { return addresses_; }
    // Once done: the answer came from the cache or the name server; not
    // when the server did not answer (or no query could be sent).
    bool heard() const { return heard_; }

private:
    void ask(uint16_t type);
    void answered(uint16_t type, sres_record** answers);
    static void onAnswer(sres_context_s* self, sres_query_s* query, sres_record** answers);
    void finish();

    std::string host_;
    std::function<void()> ring_;
    sres_resolver_s* resolver_ = nullptr;
    sres_query_s* query_ = nullptr;
    uint16_t asking_ = 0;   // the type query_ asks for
    bool answering_ = false;   // inside ask(), from the constructor: no ring
    bool done_ = false;
    bool askServer_ = false;
    bool heard_ = false;
    std::vector<std::string> addresses_;
};

}  // namespace client
