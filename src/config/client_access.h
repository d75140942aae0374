// Who may ask: the allow and deny networks in effect (allow_query and
// deny_query, or without allow_query the local default of loopback and the
// networks of this machine's interfaces), each listener's own copy of them
// for the check of a client address, and the count and the capped log of
// refused queries.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "config/config.h"

// A listener thread's copy of the networks in effect; refreshed by
// access_allows when a rebuild made newer ones. Owned by that thread alone.
struct access_view {
    uint32_t generation = 0;    // rebuild the copy came from, 0: none yet (refuses all)
    ga_owned<v4_network> allow; // copy of the allowed networks
    ga_owned<v4_network> deny;  // copy of the denied networks
};

// Results of access_rebuild.
enum class access_build : uint8_t {
    ok,           // the new networks are in effect
    out_of_memory // the networks before stay in effect
};

// Makes the networks of c take effect for every listener: its allow_query
// list, or the local default as the interfaces are now (loopback only when
// server_ip is a loopback address); deny_query on top. Warns once when the
// daemon comes to answer any address.
[[nodiscard]] access_build access_rebuild(const global_config_t &c);

// Whether a query from client may be answered: in an allowed network and in
// no denied one. Reads the networks from v, refreshed first when stale.
[[nodiscard]] bool access_allows(access_view *v, in_addr client);

// Counts a refused query (tcp: a refused connection) and logs it with the
// client's address at most once a minute per /24 network.
void access_refused(in_addr client, bool tcp);

// The access lines of the status report: the networks in effect and the
// refusals counted. Returns fd_printf's result (negative on failure).
int access_report(int fd);
