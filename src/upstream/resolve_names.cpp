// Name relations used when choosing servers and following delegations, and
// the reading of one ns_list entry.
#include <cstring>

#include "dns/dns.h"
#include "upstream/resolve.h"

bool rhn_encloses(const unsigned char *outer, const unsigned char *inner)
{
    unsigned rest_outer = 0;
    domain_match(outer, inner, &rest_outer, nullptr);
    return rest_outer == 0;
}

bool rhn_strictly_below(const unsigned char *inner, const unsigned char *outer)
{
    return rhn_encloses(outer, inner) && !rhn_equal(outer, inner);
}

ns_entry_t ns_entry_parse(const unsigned char *payload)
{
    if (payload[0] == NS_ZONE_SAME)
        return {nullptr, payload + 1};
    return {payload, payload + rhn_length(payload)};
}
