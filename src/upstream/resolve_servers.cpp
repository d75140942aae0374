// Choosing the upstream servers for a name: the server sections whose name
// policies admit it, their addresses marked up (in random order when asked),
// and for root servers the shortcut through a cached delegation.
#include "base/log.h"
#include "base/process.h"
#include "cache/cache_entry.h"
#include "dns/dns.h"
#include "status/servers.h"
#include "upstream/resolve.h"

namespace {


// How far the root servers have been considered in one list building.
enum root_check_t { ROOT_UNCHECKED, ROOT_QUERY, ROOT_CACHED_USED };

// The section's reject snapshot, built on first need.
struct section_reject_t {
    const reject_info_t *info = nullptr; // the snapshot, or null
    bool built = false;                  // info is valid
};

bool section_reject(section_reject_t *sr, reject_chain_t *rejects, const server_section *section)
{
    if (sr->built)
        return true;
    bool oom = false;
    sr->info = reject_info_build(rejects, section, &oom);
    sr->built = !oom;
    return !oom;
}

// Tries the cached-delegation shortcut for a root-server section on its first
// up address.
shortcut_result try_root_shortcut(qserv_list *list, const server_section *section,
                                  const upstream_addr &root, const unsigned char *name, section_reject_t *sr,
                                  reject_chain_t *rejects, time_t now)
{
    const reject_info_t *reject = nullptr;
    if (section->reject_recursively) {
        if (!section_reject(sr, rejects, section))
            return shortcut_result::out_of_memory;
        reject = sr->info;
    }
    shortcut_result r = lookup_ns_cached(list, section, name, reject, now);
    if (r == shortcut_result::used) {
        text_buf_t abuf;
        DEBUG_MSG("Not querying root-server %s, using cached information instead.\n", addr_text(root.address, abuf));
    }
    return r;
}

// The queries from index first on came from server section group.
void set_group(qserv_list *list, uint32_t first, uint16_t group)
{
    for (size_t i = first; i < list->size(); i++)
        (*list)[i].group = group;
}

// Adds the up addresses of one section. False when memory ran out.
bool add_section_servers(qserv_list *list, const server_section *section, const unsigned char *name,
                         reject_chain_t *rejects, root_check_t *root_state, time_t now, uint16_t group)
{
    uint32_t first = uint32_t(list->size());
    uint32_t n = ga_count(section->addresses);
    uint32_t start = section_start_index(section, n);
    section_reject_t sr;
    for (uint32_t k = 0; k < n; ++k) {
        const upstream_addr &a = ga_at(section->addresses, (start + k) % n);
        if (!addr_is_up(a))
            continue;
        if (section->root_server && *root_state == ROOT_UNCHECKED) {
            shortcut_result r = try_root_shortcut(list, section, a, name, &sr, rejects, now);
            if (r == shortcut_result::out_of_memory)
                return false;
            if (r == shortcut_result::used) {
                *root_state = ROOT_CACHED_USED;
                set_group(list, first, group);
                return true;
            }
            *root_state = ROOT_QUERY;
        }
        if (!section_reject(&sr, rejects, section))
            return false;
        if (!add_qserv(list, a.address, section->port, section->timeout, section_cent_flags(section),
                       section->no_cache, section->lean_query, section->edns_query, section_auth_mode(section),
                       section_mark_on_reply(section), 1, nullptr, sr.info))
            return false;
    }
    set_group(list, first, group);
    return true;
}

} // namespace

bool lookup_ns(qserv_list *list, const unsigned char *name, reject_chain_t *rejects, time_t now)
{
    bool ok = true;
    root_check_t root_state = ROOT_UNCHECKED;
    server_read_guard reading = servers_read();
    const server_sections &sections = reading.list();
    for (uint32_t j = 0; ok && j < sections.size(); ++j) {
        const server_section *section = &sections[j];
        if (section->root_server == ROOT_SERVER_DISCOVER)
            continue;
        if (section->root_server && root_state == ROOT_CACHED_USED)
            continue;
        if (!section_serves_name(section, name))
            continue;
        ok = add_section_servers(list, section, name, rejects, &root_state, now, uint16_t(j));
    }
    reading.held.unlock();
    if (!ok)
        list->clear();
    return ok;
}

bool any_server_up()
{
    bool up = false;
    server_read_guard reading = servers_read();
    const server_sections &sections = reading.list();
    for (uint32_t j = 0; !up && j < sections.size(); ++j) {
        const server_section *section = &sections[j];
        if (section->root_server == ROOT_SERVER_DISCOVER)
            continue;
        for (uint32_t k = 0; !up && k < ga_count(section->addresses); ++k)
            up = addr_is_up(ga_at(section->addresses, k));
    }
    return up;
}
