// The working lists of one reply: seen_list (records already written, so
// that authority and additional data never repeat them) and pending_list
// (NS and SOA records for the authority section, names whose addresses go
// into the additional section), and the two sections written from them.
// Also the per-set helpers: decayed TTLs, what is left of negative data,
// and the random start of a set.
#include <array>
#include <cstring>

#include "answer/answer_internal.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "dns/dns.h"

namespace {

// Head of a seen_list payload; the owner rhn and then the data follow.
struct seen_head {
    uint16_t type; // record type
    uint16_t len;  // data length
};

// Head of a pending_list payload; the data and then (NS, SOA) the owner follow.
struct pending_head {
    int16_t type;  // T_NS, T_SOA, or 0 for a name wanting addresses
    uint16_t len;  // data length
    uint32_t ttl;  // TTL to write (NS, SOA)
};

void check_data_length(uint32_t len)
{
    if (len > DNS_MAX_MESSAGE)
        fatal_inconsistency("dns_answer", __LINE__, "answer lists: record data too long");
}

bool seen_before(entry_list *seen, const unsigned char *owner, int type, uint32_t len, const unsigned char *data)
{
    bool found = false;
    entry_list_each(seen, [&](unsigned char *payload) {
        seen_head h;
        std::memcpy(&h, payload, sizeof h);
        if (found || h.type != type || h.len != len)
            return;
        const unsigned char *seen_owner = payload + sizeof h;
        if (!rhn_equal(seen_owner, owner))
            return;
        found = std::memcmp(seen_owner + rhn_length(seen_owner), data, len) == 0;
    });
    return found;
}

} // namespace

namespace {

// A TTL decayed since its time stamp, never below 0; local data keeps its.
uint32_t decayed(int32_t ttl_in, int32_t ts, bool local, time_t now)
{
    int64_t ttl = ttl_in < 0 ? 0 : ttl_in;
    if (local)
        return uint32_t(ttl);
    int64_t elapsed = int64_t(now) - ts;
    if (elapsed > 0)
        ttl -= elapsed;
    return ttl < 0 ? 0 : uint32_t(ttl);
}

} // namespace

uint32_t decayed_ttl(const rrset_t *set, time_t now) { return decayed(set->ttl, set->ts, set->cflags & CF_LOCAL, now); }

int64_t negative_type_left(const cent_t *cent, int qtype, time_t now)
{
    int idx = cache_index(qtype);
    const rrset_t *set = idx >= 0 && !(cent->dflags & DF_NEGATIVE) ? cent_rrset(cent, idx) : nullptr;
    return set && (set->cflags & CF_NEGATIVE) ? decayed_ttl(set, now) : NEGATIVE_LEFT_UNKNOWN;
}

int64_t name_error_left(const unsigned char *name, time_t now)
{
    int verdict = VERDICT_EXACT;
    unique_cent cent(cache_lookup(process_cache(), name, &verdict));
    if (!cent || !(cent->dflags & DF_NEGATIVE))
        return NEGATIVE_LEFT_UNKNOWN;
    return decayed(cent->neg.ttl, cent->neg.ts, cent->dflags & DF_LOCAL, now);
}

uint32_t random_start(uint32_t count)
{
    // One record has one order: no draw (and no wait for the generator's lock).
    if (!cfg().randomize_recs || count <= 1)
        return 0;
    return uint32_t(random_draw()) % count;
}

const rrset_t *cent_records(const cent_t *cent, int type)
{
    if (cent->dflags & DF_NEGATIVE)
        return nullptr;
    int idx = cache_index(type);
    if (idx < 0)
        return nullptr;
    const rrset_t *set = cent_rrset(cent, idx);
    return set && set->rrs ? set : nullptr;
}

uint32_t rrset_length(const rrset_t *set)
{
    uint32_t n = 0;
    for (const rr_t *rr = set->rrs; rr; rr = rr->next)
        n++;
    return n;
}

bool remember_rr(compose_state *s, const unsigned char *owner, int type, uint32_t len, const unsigned char *data)
{
    check_data_length(len);
    int owner_len = rhn_length(owner);
    if (!entry_list_add(s->seen, sizeof(seen_head) + size_t(owner_len) + len))
        return false;
    unsigned char *payload = entry_list_last_payload(s->seen.get());
    seen_head h{uint16_t(type), uint16_t(len)};
    std::memcpy(payload, &h, sizeof h);
    std::memcpy(payload + sizeof h, owner, size_t(owner_len));
    std::memcpy(payload + sizeof h + owner_len, data, len);
    return true;
}

bool queue_pending(compose_state *s, int type, uint32_t len, const unsigned char *data, uint32_t ttl,
                   const unsigned char *owner)
{
    check_data_length(len);
    size_t owner_len = owner ? size_t(rhn_length(owner)) : 0;
    if (!entry_list_add(s->pending, sizeof(pending_head) + len + owner_len))
        return false;
    unsigned char *payload = entry_list_last_payload(s->pending.get());
    pending_head h{int16_t(type), uint16_t(len), ttl};
    std::memcpy(payload, &h, sizeof h);
    std::memcpy(payload + sizeof h, data, len);
    if (owner)
        std::memcpy(payload + sizeof h + len, owner, owner_len);
    return true;
}

bool append_unique_rr(compose_state *s, const unsigned char *owner, int type, uint32_t ttl, uint32_t len,
                      const unsigned char *data, int section)
{
    if (seen_before(s->seen.get(), owner, type, len, data))
        return true;
    return append_rr(&s->reply, owner, type, ttl, len, data, section, s->udp_limit) &&
           remember_rr(s, owner, type, len, data);
}

bool append_unique_rrset(compose_state *s, const unsigned char *owner, const rrset_t *set, int type, int section)
{
    if (!set || !set->rrs)
        return true;
    uint32_t ttl = decayed_ttl(set, s->now);
    return rrset_each_rotated(set, [&](const rr_t *rr) {
        return append_unique_rr(s, owner, type, ttl, uint32_t(rr->len), rr_data(rr), section);
    });
}

bool write_authority(compose_state *s)
{
    bool ok = true;
    entry_list_each(s->pending.get(), [&](unsigned char *payload) {
        pending_head h;
        std::memcpy(&h, payload, sizeof h);
        if (!ok || (h.type != T_NS && h.type != T_SOA))
            return;
        const unsigned char *data = payload + sizeof h;
        ok = append_unique_rr(s, data + h.len, h.type, h.ttl, h.len, data, SECTION_AUTHORITY);
    });
    return ok;
}

bool write_additional(compose_state *s)
{
    bool ok = true;
    entry_list_each(s->pending.get(), [&](unsigned char *payload) {
        pending_head h;
        std::memcpy(&h, payload, sizeof h);
        const unsigned char *name = payload + sizeof h;
        if (!ok || (h.type != 0 && h.type != T_NS) || stored_name_length(name, h.len) < 0)
            return;
        // Only the address sets are copied out of the cache, not the entry.
        static constexpr std::array<int, 2> types = {T_A, T_AAAA};
        std::array<unique_rrset, 2> sets;
        std::array<unsigned char, RHN_BUF_SIZE> owner;
        if (cache_lookup_rrsets(process_cache(), name, types, sets, owner.data()) <= 0)
            return;
        for (size_t i = 0; i < types.size(); i++)
            ok = ok && append_unique_rrset(s, owner.data(), sets[i].get(), types[i], SECTION_ADDITIONAL);
    });
    return ok;
}
