// A forwarder's reply keeps only what answers the question before anything
// of it is cached: in the answer the CNAME chain from the question name (and
// the DNAME sets over its names) and the sets of the asked type at its end, in the authority section the SOA
// and NS sets of zones enclosing the chain's last name, in the additional
// section the addresses of names that the kept NS, MX and SRV data name.
// Everything else is dropped and counted: a forwarder's word is taken for
// the question it was asked, not for unrelated names.
#include <array>
#include <atomic>
#include <cstring>

#include "base/log.h"
#include "cache/cache_entry.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"
#include "upstream/reply_internal.h"
#include "upstream/transport_internal.h"

namespace {

// Targets followed from the question name at most.
constexpr int MAX_CHAIN = 20;
// Names of kept NS, MX and SRV data whose addresses the additional section may give.
constexpr int MAX_TARGETS = 64;

std::atomic<unsigned long> scrubbed_sets{0}; // record sets dropped from forwarders' replies

constexpr int CNAME_INDEX = cache_index(T_CNAME);

// The question name and the CNAME targets after it, each found in the answer.
struct chain_names {
    std::array<const unsigned char *, MAX_CHAIN + 1> names; // rhn, owned by the reply's cents
    int count;                                              // names held, at least 1
};

// The first record's data of the set of type in cent, or null.
const unsigned char *first_data(const cent_t *cent, int type)
{
    if (cent->dflags & DF_NEGATIVE)
        return nullptr;
    const rrset_t *set = cent_rrset(cent, cache_index(type));
    return set && set->rrs ? rr_data(set->rrs) : nullptr;
}

chain_names follow_chain(reply_ctx &c)
{
    chain_names chain{{c.name}, 1};
    while (c.qtype != T_CNAME && chain.count <= MAX_CHAIN) {
        const cent_t *cent = find_cent_in_list(c.lists[SECT_ANSWER], chain.names[size_t(chain.count - 1)]);
        const unsigned char *target = cent ? first_data(cent, T_CNAME) : nullptr;
        if (!target)
            break;
        chain.names[size_t(chain.count++)] = target;
    }
    return chain;
}

// Drops the sets of cent that keep(index) refuses.
template <class F> void drop_sets(cent_t *cent, F &&keep)
{
    cent_each_rrset(cent, [&](int index, rrset_t *) {
        if (!keep(index)) {
            cent_drop_rrset(cent, index);
            scrubbed_sets.fetch_add(1, std::memory_order_relaxed);
        }
        return true;
    });
}

// Removes the cent at position i of list.
void remove_cent(grow_array<cent_t> *list, uint32_t i)
{
    cent_t *cent = &ga_at(list, i);
    scrubbed_sets.fetch_add(unsigned(cent_set_count(cent)), std::memory_order_relaxed);
    cent_release(cent);
    std::memmove(cent, cent + 1, (list->count - i - 1) * sizeof(cent_t));
    list->count--;
}

int chain_position(const chain_names &chain, const unsigned char *name)
{
    for (int k = 0; k < chain.count; k++)
        if (rhn_equal(chain.names[size_t(k)], name))
            return k;
    return -1;
}

// Whether cent holds a DNAME over one of the chain's names (the one that
// stands for a CNAME of the chain).
bool dname_over_chain(const chain_names &chain, const cent_t *cent)
{
    if (!first_data(cent, T_DNAME))
        return false;
    for (int k = 0; k < chain.count; k++)
        if (zone_encloses(cent->name, chain.names[size_t(k)], true))
            return true;
    return false;
}

void scrub_answer(reply_ctx &c, const chain_names &chain)
{
    grow_array<cent_t> *answer = c.lists[SECT_ANSWER];
    for (uint32_t i = 0; i < ga_count(answer);) {
        cent_t *cent = &ga_at(answer, i);
        int k = chain_position(chain, cent->name);
        if (k < 0 && i > 0 && dname_over_chain(chain, cent)) {
            drop_sets(cent, [](int index) { return index == cache_index(T_DNAME); });
            i++;
            continue;
        }
        if (k < 0 && i > 0) {
            remove_cent(answer, i);
            continue;
        }
        bool last = k == chain.count - 1;
        drop_sets(cent, [&](int index) {
            return index == CNAME_INDEX || (last && (c.qtype == T_ANY || index == cache_index(c.qtype)));
        });
        i++;
    }
}

void scrub_authority(reply_ctx &c, const unsigned char *last)
{
    grow_array<cent_t> *auth = c.lists[SECT_AUTHORITY];
    for (uint32_t i = 0; i < ga_count(auth);) {
        cent_t *cent = &ga_at(auth, i);
        if (!zone_encloses(cent->name, last, false)) {
            remove_cent(auth, i);
            continue;
        }
        drop_sets(cent, [](int index) { return index == cache_index(T_NS) || index == cache_index(T_SOA); });
        i++;
    }
}

// The names that the kept NS, MX and SRV records of list name.
struct target_names {
    std::array<const unsigned char *, MAX_TARGETS> names; // rhn, owned by the reply's cents
    int count;                                            // names held
};

void collect_targets(const grow_array<cent_t> *list, target_names *t)
{
    // Where the name starts in each type's data.
    constexpr std::array<std::array<int, 2>, 3> name_at = {{{T_NS, 0}, {T_MX, 2}, {T_SRV, 6}}};
    for (uint32_t i = 0; i < ga_count(list); i++) {
        const cent_t *cent = &ga_at(list, i);
        if (cent->dflags & DF_NEGATIVE)
            continue;
        for (const auto &[type, offset] : name_at) {
            const rrset_t *set = cent_rrset(cent, cache_index(type));
            for (const rr_t *rr = set ? set->rrs : nullptr; rr && t->count < MAX_TARGETS; rr = rr->next)
                if (rr->len > offset)
                    t->names[size_t(t->count++)] = rr_data(rr) + offset;
        }
    }
}

void scrub_additional(reply_ctx &c)
{
    target_names targets{{}, 0};
    collect_targets(c.lists[SECT_ANSWER], &targets);
    collect_targets(c.lists[SECT_AUTHORITY], &targets);
    grow_array<cent_t> *add = c.lists[SECT_ADDITIONAL];
    for (uint32_t i = 0; i < ga_count(add);) {
        cent_t *cent = &ga_at(add, i);
        bool named = false;
        for (int k = 0; k < targets.count && !named; k++)
            named = rhn_equal(targets.names[size_t(k)], cent->name);
        if (!named) {
            remove_cent(add, i);
            continue;
        }
        drop_sets(cent, [](int index) { return index == cache_index(T_A) || index == cache_index(T_AAAA); });
        i++;
    }
}

} // namespace

void reply_scrub(reply_ctx &c)
{
    if (c.qs->auth_mode != AUTHMODE_PROXY && c.qs->auth_mode != AUTHMODE_FORWARD)
        return;
    unsigned long before = scrubbed_sets.load(std::memory_order_relaxed);
    chain_names chain = follow_chain(c);
    scrub_answer(c, chain);
    scrub_authority(c, chain.names[size_t(chain.count - 1)]);
    scrub_additional(c);
    if (debug_on && scrubbed_sets.load(std::memory_order_relaxed) != before)
        log_debug("Records unrelated to the question dropped from the reply of %s.\n", QS_SERVER(c.qs));
}

unsigned long reply_scrubbed_sets() { return scrubbed_sets.load(std::memory_order_relaxed); }
