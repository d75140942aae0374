// The name-server list of a reply: the NS targets and SOA primary servers
// of the answer and authority cents, each once, grouped by zone, for the
// delegation follower.
#include <cstring>

#include "cache/cache_entry.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"
#include "upstream/reply_internal.h"

// The server name of an ns_list entry.
static const unsigned char *ns_entry_server(const unsigned char *payload)
{
    return payload[0] == NS_ZONE_SAME ? payload + 1 : payload + rhn_length(payload);
}

static bool ns_list_has(entry_list *list, const unsigned char *server)
{
    bool found = false;
    entry_list_each(list, [&](unsigned char *payload) { found = found || rhn_equal(ns_entry_server(payload), server); });
    return found;
}

// Appends {zone or NS_ZONE_SAME, server}; false when memory ran out (the list is then lost).
static bool ns_list_append(reply_ctx &c, const unsigned char *zone, const unsigned char *server)
{
    size_t zone_len = zone ? size_t(rhn_length(zone)) : 1;
    size_t server_len = size_t(rhn_length(server));
    c.ns_list = entry_list_add(c.ns_list, zone_len + server_len);
    if (!c.ns_list)
        return false;
    unsigned char *p = entry_list_last_payload(c.ns_list);
    if (zone)
        std::memcpy(p, zone, zone_len);
    else
        p[0] = NS_ZONE_SAME;
    std::memcpy(p + zone_len, server, server_len);
    c.ns_added = true;
    return true;
}

// The servers named by one set of a cent (the first name of each record).
static bool collect_set(reply_ctx &c, const cent_t *cent, int type)
{
    const rrset_t *set = cent_rrset(cent, cache_index(type));
    bool first = true;
    for (const rr_t *rr = set ? set->rrs : nullptr; rr; rr = rr->next) {
        const unsigned char *server = rr_data(rr);
        if (ns_list_has(c.ns_list, server))
            continue;
        if (!ns_list_append(c, first ? cent->name : nullptr, server))
            return false;
        first = false;
    }
    return true;
}

bool reply_collect_ns(reply_ctx &c)
{
    for (int s = SECT_ANSWER; s <= SECT_AUTHORITY; ++s) {
        for (uint32_t i = 0; i < ga_count(c.lists[s]); ++i) {
            const cent_t *cent = &ga_at(c.lists[s], i);
            if (cent->dflags & DF_NEGATIVE)
                continue;
            if (c.qs->auth_mode == AUTHMODE_DELEGATED && cent->name[0] == 0)
                continue;
            if (!reply_name_in_zone(c, cent->name))
                continue;
            if (!collect_set(c, cent, T_NS) || !collect_set(c, cent, T_SOA))
                return false;
        }
    }
    return true;
}
