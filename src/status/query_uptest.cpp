// The DNS query uptest. It needs the upstream query transport, which is not
// linked in yet: until then a query uptest finds the server down.
#include "status/servers.h"

int query_uptest(in_addr, int, const unsigned char *, int, int) { return 0; }
