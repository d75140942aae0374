// The metrics listener on libmicrohttpd: its own polling thread, at most
// METRICS_CONNECTIONS connections, each closed after METRICS_TIMEOUT seconds
// of silence, requests limited to METRICS_MEMORY bytes.
#include "control/metrics_http.h"

#include "base/log.h"
#include "config/config.h"

#if RILVO_HAVE_MICROHTTPD
#include <cstring>
#include <microhttpd.h>
#include <string>

#include "control/metrics_text.h"
#include "control/stats_report.h"

namespace {

constexpr unsigned METRICS_CONNECTIONS = 16; // connections served at once
constexpr unsigned METRICS_TIMEOUT = 5;      // seconds a connection may be idle
constexpr size_t METRICS_MEMORY = 16384;     // bytes a connection may use for its request

MHD_Daemon *metrics_daemon = nullptr; // started and stopped by the main thread only

MHD_Result send_text(MHD_Connection *c, unsigned status, const std::string &body, const char *type)
{
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_Result ret = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ret;
}

MHD_Result answer(void *, MHD_Connection *c, const char *url, const char *method, const char *, const char *,
                  size_t *, void **)
{
    config_refresh(); // a request is a pass of the listener's thread
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 || strcmp(url, "/metrics") != 0)
        return send_text(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain; charset=utf-8");
    return send_text(c, MHD_HTTP_OK, metrics_text(stats_figures()), "text/plain; version=0.0.4; charset=utf-8");
}

} // namespace

bool metrics_available() { return true; }

bool metrics_start(in_addr ip, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = ip;
    sa.sin_port = htons(uint16_t(port));
    metrics_daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, uint16_t(port), nullptr, nullptr, answer, nullptr,
        MHD_OPTION_SOCK_ADDR, &sa, MHD_OPTION_CONNECTION_LIMIT, METRICS_CONNECTIONS, MHD_OPTION_CONNECTION_TIMEOUT,
        METRICS_TIMEOUT, MHD_OPTION_CONNECTION_MEMORY_LIMIT, METRICS_MEMORY, MHD_OPTION_END);
    if (!metrics_daemon)
        log_at(LOG_ERR, "Could not start the metrics listener on port %i: %s", port, strerror(errno));
    return metrics_daemon != nullptr;
}

void metrics_stop()
{
    if (metrics_daemon)
        MHD_stop_daemon(metrics_daemon);
    metrics_daemon = nullptr;
}

#else

bool metrics_available() { return false; }

bool metrics_start(in_addr, int)
{
    log_at(LOG_ERR, "metrics_listen is set, but this rilvo was built without libmicrohttpd.");
    return false;
}

void metrics_stop() {}

#endif
