// The uptests that the server status thread runs through the upstream
// transport: the query uptest, and root-server discovery.
#pragma once

#include <netinet/in.h>

#include "status/servers.h"

// Up when the server answers a query for name (null: a header-only query)
// with anything but SERVFAIL, within timeout seconds in one of tries tries.
uptest_result query_uptest(in_addr address, int port, const unsigned char *name, int timeout, int tries);

// query_uptest and dns_rootserver_resolv, for status_probes.
extern const status_probes_t upstream_status_probes;
