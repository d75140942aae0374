// The local entries the configuration defines, merged into the cache: the
// wildcard rule of rr sections and the reverse-lookup entries of their
// addresses (one PTR entry per A and AAAA record, merged together with the
// forward name's NS and SOA sets).
#include "cache/cache_local.h"

#include <array>

#include "cache/cache.h"
#include "dns/dns.h"

namespace {

// Bytes the cache accounts to a set and its records.
int32_t rrset_mem_size(const rrset_t *set)
{
    int32_t size = RRSET_SIZE;
    for (const rr_t *rr = set->rrs; rr; rr = rr->next)
        size += RR_HEADER_SIZE + rr->len;
    return size;
}

// Lends the forward entry's set of a fixed slot to the reverse entry for the
// merge (counted as if it were the entry's own), or takes it back.
void lend_rrset(cent_t *rev, const cent_t *fwd, int index, bool lend)
{
    rrset_t *set = cent_rrset(fwd, index);
    if (!set)
        return;
    rev->rrsets[size_t(index)] = lend ? set : nullptr;
    rev->rrset_count = int16_t(rev->rrset_count + (lend ? 1 : -1));
    rev->mem_size += lend ? rrset_mem_size(set) : -rrset_mem_size(set);
}

bool add_reverse_entry(const cent_t *fwd, const rrset_t *set, int type, const rr_t *rr)
{
    std::array<char, RHN_BUF_SIZE> text;
    std::array<unsigned char, RHN_BUF_SIZE> name;
    if (rr->len != (type == T_A ? 4 : 16) || !reverse_name(rr_data(rr), type, text.data()) ||
        !text_to_rhn(text.data(), name.data()))
        return false;
    cent_t rev;
    if (!cent_init(&rev, name.data(), 0, 0, fwd->dflags))
        return false;
    bool ok = add_cent_rr(&rev, T_PTR, set->ttl, set->ts, set->cflags, rhn_length(fwd->name), fwd->name);
    if (ok) {
        int ns = cache_index(T_NS), soa = cache_index(T_SOA);
        lend_rrset(&rev, fwd, ns, true);
        lend_rrset(&rev, fwd, soa, true);
        ok = cache_merge(process_cache(), &rev);
        lend_rrset(&rev, fwd, ns, false);
        lend_rrset(&rev, fwd, soa, false);
    }
    cent_release(&rev);
    return ok;
}

// The reverse entries of every address record of cent; false when a
// reverse name could not be built or memory ran out.
bool add_reverse_entries(const cent_t *cent)
{
    for (int type : {T_A, T_AAAA}) {
        const rrset_t *set = cent_rrset(cent, cache_index(type));
        if (!set)
            continue;
        for (const rr_t *rr = set->rrs; rr; rr = rr->next)
            if (!add_reverse_entry(cent, set, type, rr))
                return false;
    }
    return true;
}

// The records of e into cent, in the order they were read.
bool add_local_records(cent_t *cent, const local_entry &e)
{
    for (const local_rr &rr : e.rrs) {
        if (rr.cflags & CF_NEGATIVE) {
            if (!add_cent_rrset_by_type(cent, rr.type, rr.ttl, 0, rr.cflags))
                return false;
        } else if (!add_cent_rr(cent, rr.type, rr.ttl, 0, rr.cflags, int32_t(rr.data.size()), rr.data.data())) {
            return false;
        }
    }
    return true;
}

} // namespace

local_merge cache_merge_local(const local_entry &e)
{
    const unsigned char *name = e.name.data();
    if (e.wildcard_rule && name[0] == 1 && name[1] == '*' && !cache_add_dflags(process_cache(), name + 2, DF_WILD))
        return local_merge::no_wildcard_parent;
    cent_t cent;
    if (!cent_init(&cent, name, e.ttl, 0, e.dflags))
        return local_merge::out_of_memory;
    local_merge result = local_merge::ok;
    if (!add_local_records(&cent, e) || !cache_merge(process_cache(), &cent))
        result = local_merge::out_of_memory;
    else if (e.reverse && !add_reverse_entries(&cent))
        result = local_merge::bad_reverse;
    cent_release(&cent);
    return result;
}
