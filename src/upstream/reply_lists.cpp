// Cent lists built from a reply: one cent per owner name, found without
// regard to case, grown record by record; and small readers of the records
// they hold.
#include <cstring>

#include "cache/cache_entry.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"
#include "upstream/reply_internal.h"

// Linear scan; the pointer leads into the list's own storage, so a later ga_add may leave it
// dangling.
cent_t *find_cent_in_list(grow_array<cent_t> *list, const unsigned char *name)
{
    for (uint32_t i = 0; i < ga_count(list); ++i)
        if (rhn_equal(ga_at(list, i).name, name))
            return &ga_at(list, i);
    return nullptr;
}

bool add_rr_to_list(grow_array<cent_t> **list, const unsigned char *owner, int type, int32_t ttl, int32_t ts,
                    unsigned cflags, int32_t length, const void *data)
{
    cent_t *cent = find_cent_in_list(*list, owner);
    if (!cent) {
        if (!ga_add(*list, cent_release))
            return false;
        cent = &ga_last(*list);
        // ga_add has already counted the new slot, so a failed init takes it back; otherwise later
        // walks would meet a half-built cent.
        if (!cent_init(cent, owner, 0, 0, 0)) {
            (*list)->count--;
            return false;
        }
    }
    return add_cent_rr(cent, type, ttl, ts, cflags, length, data);
}

void cent_list_free(grow_array<cent_t> **list)
{
    ga_free(*list, cent_release);
}

// Steps over two length-prefixed names, then four 32-bit fields (16 bytes) to reach MINIMUM. With
// two root names off is 2, so 22 bytes are needed; shorter data gives 0.
uint32_t soa_minimum(const rr_t *rr)
{
    const unsigned char *p = rr_data(rr);
    size_t len = size_t(rr->len);
    size_t off = 0;
    for (int names = 0; names < 2; ++names) {
        while (off < len && p[off] != 0)
            off += 1 + size_t(p[off]);
        ++off;
    }
    return off + 20 <= len ? get_u32(p + off + 16) : 0;
}

// Returns a pointer into name, not a copy: three labels with keep 1 skips two.
const unsigned char *rhn_suffix(const unsigned char *name, int keep)
{
    int drop = rhn_label_count(name) - keep;
    for (; drop > 0; --drop)
        name += 1 + *name;
    return name;
}

// On false *ttl stays untouched, so callers preload it with neg_ttl.
bool soa_negative_ttl(const cent_t *cent, int32_t *ttl)
{
    if (!cent || (cent->dflags & DF_NEGATIVE))
        return false;
    const rrset_t *soa = cent_rrset(cent, cache_index(T_SOA));
    if (!soa || !soa->rrs)
        return false;
    // 64 bits keep a MINIMUM above INT32_MAX from turning negative and winning the comparison.
    int64_t min = soa_minimum(soa->rrs);
    *ttl = int32_t(soa->ttl < min ? soa->ttl : min);
    return true;
}
