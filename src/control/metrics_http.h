// Unit metrics_http: the optional HTTP listener of metrics_listen, answering
// GET /metrics with the figures in the Prometheus text format and 404 to
// everything else. It runs in a thread of the HTTP library, with a cap on
// connections and a short time-out, and never blocks the DNS service.
#pragma once

#include <netinet/in.h>

// Whether this build can serve metrics (the HTTP library was found).
bool metrics_available();
// Starts the listener on ip:port; false (with a logged reason) when it cannot.
[[nodiscard]] bool metrics_start(in_addr ip, int port);
// Stops it (nothing when it does not run).
void metrics_stop();
