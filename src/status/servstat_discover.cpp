// Root-server discovery of the status thread: deciding whether a section set
// to discover may try now, asking its servers for the root servers, and
// filling the section with them once no reader holds the server data.
#include <cstring>
#include <utility>

#include "base/log.h"
#include "status/servers.h"
#include "status/servers_internal.h"

// No readers: replaces section j's addresses by the root
// servers found. Returns whether the section is now a root-server section.
static bool fill_root_servers(server_guard &, server_section &s, const ga_owned<in_addr> &found)
{
    uint32_t n = ga_count(found);
    ga_owned<upstream_addr> list;
    if (!ga_resize(list, n)) {
        log_at(LOG_WARNING, "Out of memory in servstat_thread() while discovering root servers.");
        return false;
    }
    int32_t now = status_now();
    for (uint32_t k = 0; k < n; k++) {
        upstream_addr &a = ga_at(list, k);
        a.address = ga_at(found, k);
        a.is_up = s.preset;
        a.last_test = s.interval < 0 ? now : 0;
    }
    s.addresses = std::move(list);
    s.root_server = 1;
    return true;
}

// The lock is released while the servers are asked. Returns whether section
// j became a root-server section; stale is set when the server data was
// changed by someone else while this thread waited for it.
static bool discover_root_servers(server_guard &g, int j, bool &periodic, bool &stale)
{
    DEBUG_MSG("Attempting to discover root servers for server section #%d.\n", j);
    ga_owned<in_addr> found;
    if (std::optional<server_read_guard> reading = servers_read_locked(g)) {
        const server_section &asked = reading->list()[j];
        found.reset(g.unlocked([&] {
            return status_probes.find_root_servers(asked.addresses.get(), asked.port, asked.edns_query, asked.timeout);
        }));
    }
    server_section &s = server_list[j];
    if (!found) {
        DEBUG_MSG("Failed to discover root servers in servstat_thread() (server section #%d).\n", j);
        if (ga_count(s.addresses) > 0)
            periodic = true;
        return false;
    }
    DEBUG_MSG("Filling server section #%d with %d root server addresses.\n", j, int(ga_count(found)));
    uint32_t generation = g->generation;
    bool filled = false;
    std::optional<servers_readers_out> readers_out = servers_wait_idle(g, 60);
    if (!readers_out) {
        DEBUG_MSG("Timed out while waiting for exclusive access to server data to set root server addresses "
                  "of server section #%d\n",
                  j);
    } else if (g->generation != generation + 1) {
        stale = true;
    } else {
        filled = fill_root_servers(g, server_list[j], found);
    }
    if (!filled)
        periodic = true;
    return filled;
}

// Whether any address of the section is up (or, with
// untested_too, has not been tested yet).
static bool any_up(const server_section &s, bool untested_too)
{
    for (uint32_t k = 0; k < ga_count(s.addresses); k++) {
        const upstream_addr &a = ga_at(s.addresses, k);
        if (a.is_up || (untested_too && a.last_test == 0))
            return true;
    }
    return false;
}

bool status_discover_section(server_guard &g, int j, bool &periodic, bool &stale)
{
    server_section &s = server_list[j];
    uint32_t n = ga_count(s.addresses);
    int32_t now = status_now();
    bool go;
    if (!scheme_matches(g, s)) {
        for (uint32_t k = 0; k < n; k++)
            addr_set_last_test(g, ga_at(s.addresses, k), now);
        go = false;
    } else if (s.uptest != CW_PING && s.uptest != CW_QUERY) {
        test_section(g, j, -1);
        go = any_up(s, false);
    } else if (s.interval <= 0) {
        // The discovery queries are the test.
        go = any_up(s, true);
        for (uint32_t k = 0; k < n; k++)
            addr_set_last_test(g, ga_at(s.addresses, k), now);
    } else {
        go = n > 0;
    }
    if (go && !status_tests_stopped(g))
        return discover_root_servers(g, j, periodic, stale);
    if (go || (s.interval > 0 && section_has_test(s)))
        periodic = true;
    return false;
}
