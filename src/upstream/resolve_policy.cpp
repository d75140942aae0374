// What a server section's settings mean for the queries sent to its
// servers: whether its name policies admit a name, the flags, trust and
// up/down marking of the queries, and where the walk of its addresses starts.
#include "base/process.h"
#include "cache/cache_entry.h"
#include "upstream/resolve.h"

namespace {

inline constexpr int32_t INTERVAL_ONTIMEOUT = -2; // interval: test after time-outs only

} // namespace

int section_auth_mode(const server_section *section)
{
    if (section->root_server)
        return AUTHMODE_ROOT;
    return section->proxy_only ? AUTHMODE_PROXY : AUTHMODE_FORWARD;
}

bool section_serves_name(const server_section *section, const unsigned char *name)
{
    for (const name_policy_entry &e : section->name_policies) {
        if (!rhn_encloses(e.domain.data(), name) || (e.exact && !rhn_equal(e.domain.data(), name)))
            continue;
        return e.rule == CW_INCLUDED;
    }
    switch (section->policy) {
    case CW_INCLUDED:
        return true;
    case CW_SIMPLE_ONLY:
        return rhn_label_count(name) <= 1;
    case CW_FQDN_ONLY:
        return rhn_label_count(name) > 1;
    default:
        return false;
    }
}

int section_mark_on_reply(const server_section *section)
{
    bool tested = section->interval == INTERVAL_ONTIMEOUT || section->interval > 0;
    bool has_test = section->uptest != CW_NONE || section->scheme[0] != '\0';
    return tested && has_test ? 1 : 0;
}

unsigned section_cent_flags(const server_section *section)
{
    unsigned flags = section->purge_cache ? 0 : CF_NOPURGE;
    if (section->no_cache)
        flags |= CF_NOCACHE;
    if (section->root_server)
        flags |= CF_ROOTSERV;
    return flags;
}

uint32_t section_start_index(const server_section *section, uint32_t count)
{
    if (!section->randomize_servers || count == 0)
        return 0;
    return uint32_t(random_draw() % long(count));
}
