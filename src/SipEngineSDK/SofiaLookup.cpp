/*
 * Looks up a host's addresses through a sofia resolver made from the stack's root, resolv.conf and
 * cache. The constructor asks for IPv4 first. Unless askServer is set, an answer already in the
 * cache is taken at once, without a query; otherwise onAnswer brings the server's answer in a
 * later round of the root. answered() collects the addresses, then asks for IPv6 or calls
 * finish(), which rings.
 */
#include "SipEngineSDK/SofiaLookup.h"

#include <sofia-sip/sresolv.h>

namespace client {

SofiaLookup::SofiaLookup(std::string host, const Resolver& resolver, std::function<void()> ring, bool askServer)
    : host_(std::move(host)), ring_(std::move(ring)), askServer_(askServer) {
    if (resolver.root)
        resolver_ = sres_resolver_create(resolver.root, resolver.resolvConf.empty() ? nullptr : resolver.resolvConf.c_str(),
                                         TAG_IF(resolver.cache, SRESTAG_CACHE(resolver.cache)), TAG_END());
    // Without a root, or if sofia cannot make a resolver, the lookup is done at once with no
    // addresses and heard() false.
    if (!resolver_) {
        done_ = true;
        return;
    }
    // A cached answer finishes inside this call, so ring is held back; the caller checks done()
    // after construction.
    answering_ = true;
    ask(sres_type_a);
    answering_ = false;
}

SofiaLookup::~SofiaLookup() {
    // Unbinding stops a late answer from calling onAnswer on this destroyed object.
    if (query_) sres_query_bind(query_, nullptr, nullptr);
    if (resolver_) sres_resolver_destroy(resolver_);
}

void SofiaLookup::ask(uint16_t type) {
    if (!askServer_) {
        if (sres_record_t** cached = sres_cached_answers(resolver_, type, host_.c_str())) {
            answered(type, cached);
            return;
        }
    }
    asking_ = type;
    query_ = sres_query(resolver_, &SofiaLookup::onAnswer, reinterpret_cast<sres_context_t*>(this), type, host_.c_str());
    if (!query_) finish();
}

void SofiaLookup::onAnswer(sres_context_t* self, sres_query_t*, sres_record_t** answers) {
    auto* lookup = reinterpret_cast<SofiaLookup*>(self);
    // Cleared before answered(), which may send the IPv6 query and set it again.
    lookup->query_ = nullptr;
    lookup->answered(lookup->asking_, answers);
}

void SofiaLookup::answered(uint16_t type, sres_record_t** answers) {
    bool heard = false;
    for (int i = 0; answers && answers[i]; ++i) {
        const sres_common_t* r = answers[i]->sr_record;
        // Silence (a time-out) or a failure to ask is no answer.
        heard = heard || r->r_status == SRES_OK || r->r_status == SRES_NAME_ERR || r->r_status == SRES_RECORD_ERR;
        if (r->r_status != SRES_OK || r->r_type != type) continue;
        if (type == sres_type_a)
            addresses_.emplace_back(reinterpret_cast<const char*>(&answers[i]->sr_a->a_addr), 4);
        else if (type == sres_type_aaaa)
            addresses_.emplace_back(reinterpret_cast<const char*>(&answers[i]->sr_aaaa->aaaa_addr), 16);
    }
    if (answers) sres_free_answers(resolver_, answers);
    heard_ = heard_ || heard;
    // Unheard about its IPv4 addresses, the name is not asked about the
    // others: a server that is silent for one is for both.
    if (addresses_.empty() && type == sres_type_a && heard) ask(sres_type_aaaa);
    else finish();
}

void SofiaLookup::finish() {
    done_ = true;
    if (!answering_ && ring_) ring_();
}

}  // namespace client
