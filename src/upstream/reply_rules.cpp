// Rules applied to the cents of a reply before anything is cached: the zone
// depths of the answer cents, the reject lists of the server's section, the
// delegation_only zones and the confinement of delegated servers to their
// zone.
#include <arpa/inet.h>
#include <array>
#include <cstring>

#include "base/log.h"
#include "config/config.h"
#include "dns/dns.h"
#include "status/servers.h"
#include "upstream/dns_query.h"
#include "upstream/reply_internal.h"
#include "upstream/transport_internal.h"

// Writes zone depths into the answer cents, then judges the reply with verdicts of pass, negate or
// servfail. decide calls reply_zone_depths first and reply_check_rejects next;
// reply_check_delegation_only follows only while the reply does not already count as negative. A
// negate verdict sends the reply down the negative caching path, and servfail ends its processing.
// The name tests rest on zone_encloses, and negative cents are passed over because they hold no
// sets to judge.
static constexpr int NS_INDEX = cache_index(T_NS);
static constexpr int SOA_INDEX = cache_index(T_SOA);

static bool has_set(const cent_t *c, int index) { return !(c->dflags & DF_NEGATIVE) && cent_rrset(c, index); }

static bool is_root(const unsigned char *name) { return name[0] == 0; }

bool zone_encloses(const unsigned char *zone, const unsigned char *name, bool strictly)
{
    unsigned rest_name = 0, rest_zone = 0;
    domain_match(name, zone, &rest_name, &rest_zone);
    return rest_zone == 0 && (!strictly || rest_name > 0);
}

// Without an nsdomain every name passes; with one, the zone's own name passes too.
bool reply_name_in_zone(const reply_ctx &c, const unsigned char *name)
{
    // Records of a delegated server count only within the zone it was asked
    // for, whether or not the query asked it to recurse: anything else in
    // its reply is unvetted data from a server with no say over it.
    return !c.qs->nsdomain || zone_encloses(c.qs->nsdomain, name, false);
}

// Raises an answer cent's depths from the authority cents enclosing it.
static void depths_from_authority(reply_ctx &c, cent_t *e)
{
    grow_array<cent_t> *auth = c.lists[SECT_AUTHORITY];
    for (uint32_t i = 0; i < ga_count(auth); ++i) {
        const cent_t *a = &ga_at(auth, i);
        if (a->dflags & DF_NEGATIVE)
            continue;
        if (c.qs->auth_mode == AUTHMODE_DELEGATED && is_root(a->name))
            continue;
        unsigned rest_e = 0, rest_a = 0;
        int m = domain_match(e->name, a->name, &rest_e, &rest_a);
        // A remainder means the authority name is neither the cent's name nor an ancestor of it.
        if (rest_a != 0)
            continue;
        if (has_set(a, NS_INDEX) && (e->ns_labels == LABELS_UNKNOWN || e->ns_labels < m))
            e->ns_labels = uint8_t(m);
        if (has_set(a, SOA_INDEX) && (e->soa_labels == LABELS_UNKNOWN || e->soa_labels < m))
            e->soa_labels = uint8_t(m);
    }
}

void reply_zone_depths(reply_ctx &c)
{
    grow_array<cent_t> *answer = c.lists[SECT_ANSWER];
    int qindex = cache_index(c.qtype);
    for (uint32_t i = 0; i < ga_count(answer); ++i) {
        cent_t *e = &ga_at(answer, i);
        if (e->dflags & DF_NEGATIVE)
            continue;
        int labels = rhn_label_count(e->name);
        // A name with its own NS set is a zone top, so its depth is its full label count. An
        // enclosing authority cent cannot match more labels, so the later step never lowers or
        // exceeds it.
        if (has_set(e, NS_INDEX))
            e->ns_labels = uint8_t(labels);
        if (has_set(e, SOA_INDEX))
            e->soa_labels = uint8_t(labels);
        bool meta = c.qtype >= T_IXFR && c.qtype <= T_ANY;
        // Only the main cent with no sets: a reply without data, whose depth can then come only
        // from the authority section.
        bool lone_empty = ga_count(answer) == 1 && e->rrset_count == 0;
        // A cent that merely holds a CNAME on the way to the asked type gets no depth from the
        // authority section. The check on qindex keeps types without a cache index away from the
        // set lookup.
        if (meta || (qindex >= 0 && has_set(e, qindex)) || lone_empty)
            depths_from_authority(c, e);
    }
}

// Reports the first record of the given type whose address matches an entry.
template <class Entry>
static bool rrset_rejected(const reply_ctx &c, const cent_t *cent, int type, const Entry *entries, int count)
{
    const rrset_t *set = cent_rrset(cent, cache_index(type));
    for (const rr_t *rr = set ? set->rrs : nullptr; rr; rr = rr->next) {
        // The byte comparison below reads a full address, so data of another length must not reach
        // it.
        if (size_t(rr->len) != sizeof(Entry::address))
            continue;
        const auto *addr = rr_data(rr);
        for (int e = 0; e < count; ++e) {
            const auto *net = reinterpret_cast<const unsigned char *>(&entries[e].address);
            const auto *mask = reinterpret_cast<const unsigned char *>(&entries[e].mask);
            bool match = true;
            for (size_t b = 0; b < sizeof(Entry::address) && match; ++b)
                match = ((addr[b] ^ net[b]) & mask[b]) == 0;
            if (!match)
                continue;
            if (debug_on) {
                std::array<char, RHN_BUF_SIZE * 4> name;
                std::array<char, INET6_ADDRSTRLEN> text;
                inet_ntop(type == T_A ? AF_INET : AF_INET6, addr, text.data(), text.size());
                log_debug("Rejecting answer from server %s because it contains an %s record for \"%s\" with an "
                          "address in the reject list: %s\n",
                          QS_SERVER(c.qs), type == T_A ? "A" : "AAAA",
                          rhn_to_text(cent->name, name.data(), name.size()), text.data());
            }
            return true;
        }
    }
    return false;
}

// Needs a non-null reject list, which the caller checks. The additional section counts too, but
// records that reply_scrub dropped from a forwarder's reply are already gone.
static bool reply_has_rejected(const reply_ctx &c)
{
    const reject_info_t *r = c.qs->reject;
    for (int s = 0; s < SECT_COUNT; ++s) {
        for (uint32_t i = 0; i < ga_count(c.lists[s]); ++i) {
            const cent_t *cent = &ga_at(c.lists[s], i);
            if (cent->dflags & DF_NEGATIVE)
                continue;
            if (rrset_rejected(c, cent, T_A, reject_info_v4(r), r->v4_count) ||
                rrset_rejected(c, cent, T_AAAA, reject_info_v6(r), r->v6_count))
                return true;
        }
    }
    return false;
}

rule_verdict reply_check_rejects(reply_ctx &c)
{
    if (!c.qs->reject || !reply_has_rejected(c))
        return rule_verdict::pass;
    // A name error stays negative whatever the policy says. Otherwise the policy must ask for
    // negation and the server's failure must not exceed FAIL_INCONSISTENT.
    if (c.rcode == dns_rcode::nxdomain ||
        (c.qs->reject->reject_policy == CW_NEGATE && c.qs->failure <= FAIL_INCONSISTENT)) {
        c.rejected = true;
        return rule_verdict::negate;
    }
    return rule_verdict::servfail;
}

// Counts the answer and authority cents with NS or SOA sets; true when one
// of them lies strictly below a delegation_only zone.
static bool has_delegation(const reply_ctx &c, const std::vector<rhn_name> &zones, int *counted)
{
    for (int s = SECT_ANSWER; s <= SECT_AUTHORITY; ++s) {
        for (uint32_t i = 0; i < ga_count(c.lists[s]); ++i) {
            const cent_t *cent = &ga_at(c.lists[s], i);
            if (!has_set(cent, NS_INDEX) && !has_set(cent, SOA_INDEX))
                continue;
            // Counted before the zone test, so that on false the caller can tell a reply with no
            // NS or SOA set from one whose sets all lie outside or at the top of the zones.
            ++*counted;
            for (const rhn_name &zone : zones)
                if (zone_encloses(zone.data(), cent->name, true))
                    return true;
        }
    }
    return false;
}

// The delegation_only rule with the server data held.
static rule_verdict delegation_only_rule(reply_ctx &c)
{
    const std::vector<rhn_name> &zones = cfg().delegation_only;
    const unsigned char *zone = nullptr;
    for (size_t z = 0; z < zones.size() && !zone; ++z)
        if (zone_encloses(zones[z].data(), c.name, false))
            zone = zones[z].data();
    // The first listed zone that encloses the name decides, and a question for that zone's own
    // name is exempt.
    if (!zone || !zone_encloses(zone, c.name, true))
        return rule_verdict::pass;
    int counted = 0;
    if (has_delegation(c, zones, &counted))
        return rule_verdict::pass;
    if (debug_on) {
        std::array<char, RHN_BUF_SIZE * 4> name;
        std::array<char, RHN_BUF_SIZE * 4> ztext;
        rhn_to_text(c.name, name.data(), name.size());
        rhn_to_text(zone, ztext.data(), ztext.size());
        if (counted)
            log_debug("%s is in %s zone, but no delegation found in answer returned by server %s\n", name.data(),
                      ztext.data(), QS_SERVER(c.qs));
        else
            log_debug("%s is in %s zone, but no authority information provided by server %s\n", name.data(),
                      ztext.data(), QS_SERVER(c.qs));
    }
    // For zone com and question foo.com, an NS set at foo.com passes above, while a lone SOA at
    // com counts 1 without a delegation and negates the name. With nothing counted, or a worse
    // failure, a delegated server's reply passes and another's fails.
    if (counted && c.qs->failure <= FAIL_INCONSISTENT)
        return rule_verdict::negate;
    return c.qs->auth_mode == AUTHMODE_DELEGATED ? rule_verdict::pass : rule_verdict::servfail;
}

rule_verdict reply_check_delegation_only(reply_ctx &c)
{
    if (c.qs->auth_mode > AUTHMODE_DELEGATED)
        return rule_verdict::pass;
    // Held until return, because the rule keeps a reference to the zone list and a pointer into
    // it.
    server_read_guard reading = servers_read(); // the rule reads the server sections
    return delegation_only_rule(c);
}
