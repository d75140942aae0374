// The resolution of the root servers that a discover section asks for.
#pragma once

#include <netinet/in.h>

#include "config/config.h"

// Asks the given servers for the root servers' addresses; null when that
// failed. The caller releases the result.
grow_array<in_addr> *status_resolve_root_servers(grow_array<upstream_addr> *addrs, int port, int edns, int timeout);
