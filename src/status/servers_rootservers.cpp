// Root-server resolution for discover sections. The upstream resolver is not
// linked in yet, so discovery finds nothing and the sections keep waiting.
#include "status/servers_rootservers.h"

grow_array<in_addr> *status_resolve_root_servers(grow_array<upstream_addr> *, int, int, int) { return nullptr; }
