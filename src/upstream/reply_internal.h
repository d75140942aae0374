// State of the processing of one upstream reply, shared by the files that
// carry out its stages: reading the sections, the zone depths, the
// acceptance rules, negative caching, the name-server list and the merge.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "cache/cache_entry.h"
#include "dns/containers.h"
#include "upstream/dns_query.h"

// Index of the three section lists.
inline constexpr int SECT_ANSWER = 0;
inline constexpr int SECT_AUTHORITY = 1;
inline constexpr int SECT_ADDITIONAL = 2;
inline constexpr int SECT_COUNT = 3;

// The processing of one reply; it owns the lists built from it, released
// when it goes.
struct reply_ctx {
    qserv_t *qs;                                        // the query whose reply this is
    const unsigned char *name;                          // question name (rhn)
    int qtype;                                          // question type
    dns_rcode rcode;                                    // reply code (EDNS-extended once the OPT is read)
    int query_rd;                                       // the query went out with RD set
    const unsigned char *msg;                           // the reply message
    size_t msg_len;                                     // its length
    int32_t now;                                        // time stamp of everything built
    bool reply_aa;                                      // AA set in the reply header
    bool reply_ra;                                      // RA set in the reply header
    bool authoritative;                                 // AA accepted and TC clear
    unsigned answer_flags;                              // cflags of sets from the answer section
    std::array<grow_array<cent_t> *, SECT_COUNT> lists; // one cent list per section; answer[0] is the main cent
    bool rejected;                                      // a rejected address made the answer negative
    bool main_gone;                                     // answer[0] was released or handed out (zeroed)
    bool main_empty;                                    // the main cent is negative or had no sets of its own
    entry_list *ns_list;                                // name servers collected for the delegation follower
    bool ns_added;                                      // the name-server stage added an entry

    reply_ctx() = default;
    reply_ctx(const reply_ctx &) = delete;
    reply_ctx &operator=(const reply_ctx &) = delete;
    ~reply_ctx();
};

inline cent_t *reply_main(reply_ctx &c) { return &ga_at(c.lists[SECT_ANSWER], 0); }
inline const cent_t *reply_main(const reply_ctx &c) { return &ga_at(c.lists[SECT_ANSWER], 0); }

// What an acceptance rule decided about a reply.
enum class [[nodiscard]] rule_verdict : uint8_t {
    pass,     // nothing against it
    negate,   // the answer is to be negative
    servfail, // the reply is not used
};

// Reads the question and the three sections into c.lists: done with ok or
// SERVFAIL, or out of memory.
query_result reply_read_sections(reply_ctx &c);
// From a forwarder (proxy or forward mode), drops every set that does not
// answer the question (see reply_scrub.cpp); other replies stay as they are.
void reply_scrub(reply_ctx &c);
// Sets ns_labels and soa_labels of the answer cents.
void reply_zone_depths(reply_ctx &c);
// Reject lists: pass when nothing is rejected.
rule_verdict reply_check_rejects(reply_ctx &c);
// delegation_only zones.
rule_verdict reply_check_delegation_only(reply_ctx &c);
// The whole domain does not exist: ok (main cent negated) or NXDOMAIN (main released).
dns_rcode reply_negative_domain(reply_ctx &c, unsigned char *soa_labels_out);
// No data for the question, and an authority section with NS records but
// no SOA: a referral (down, up or sideways), whatever the AA flag says.
bool reply_is_referral(const reply_ctx &c);
// Caches the absence of the asked type on the main cent; false when memory ran out.
[[nodiscard]] bool reply_negative_type(reply_ctx &c);
// The question name holds a CNAME in the answer section.
bool reply_main_is_alias(reply_ctx &c);
// For a name error after a CNAME chain: adds a negative cent for the chain's
// last name to the answer list when neg_domain_pol allows; false when memory ran out.
[[nodiscard]] bool reply_negative_chain_end(reply_ctx &c);
// Collects the name servers of the answer and authority cents; false when memory ran out.
[[nodiscard]] bool reply_collect_ns(reply_ctx &c);
// Merges the other acceptable cents into the cache.
void reply_merge(reply_ctx &c);

// True when records of name may be taken from this reply: the query has no
// nsdomain, or name lies at or below it.
bool reply_name_in_zone(const reply_ctx &c, const unsigned char *name);
// zone equals name or encloses it; strictly: zone is a proper ancestor.
bool zone_encloses(const unsigned char *zone, const unsigned char *name, bool strictly);
// The suffix of name with keep labels (name itself when keep >= its count).
const unsigned char *rhn_suffix(const unsigned char *name, int keep);
// min(SOA MINIMUM, set ttl) of the cent's first SOA record; false without one.
bool soa_negative_ttl(const cent_t *cent, int32_t *ttl);
