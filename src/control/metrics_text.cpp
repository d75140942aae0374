// The report's figures mapped to metrics by a table: a report name, or a
// report name prefix whose rest becomes a label value.
#include "control/metrics_text.h"

#include <array>
#include <cstring>

namespace {

// Turns a flat list of named figures into Prometheus text, translating the names through two
// constant tables. A figure is tried against the server table first, then against the general one;
// the row found supplies metric name, label key and header, and its address is the key that groups
// samples. A figure without a row is left out silently, so a new report name needs a row here
// before it can show up. Nothing is kept between calls.
struct metric_map {
    const char *report; // report name, or prefix ending in '.' (the rest is the label value)
    const char *metric; // metric name
    const char *label;  // label key for a prefix, or null
    const char *type;   // "counter" or "gauge"
    const char *help;   // HELP text
};

constexpr std::array<metric_map, 26> metric_table = {{
    {"num.queries.", "rilvo_queries_total", "transport", "counter", "Replies sent, by transport."},
    {"num.query.type.", "rilvo_queries_by_type_total", "type", "counter", "Replies by the type of the first question."},
    {"num.answer.rcode.", "rilvo_replies_total", "rcode", "counter", "Replies by rcode."},
    {"num.answer.truncated", "rilvo_truncated_replies_total", nullptr, "counter", "Replies cut to the client's size."},
    {"num.answer.", "rilvo_answers_total", "source", "counter", "Answers by where their data came from."},
    {"num.upstream.queries", "rilvo_upstream_queries_total", nullptr, "counter", "Queries sent upstream."},
    {"cache.names.added", "rilvo_cache_names_added_total", nullptr, "counter", "Names added to the cache."},
    {"cache.names.purged", "rilvo_cache_names_purged_total", nullptr, "counter", "Names purged from the cache."},
    {"cache.entries", "rilvo_cache_entries", nullptr, "gauge", "Names in the cache."},
    {"cache.bytes", "rilvo_cache_bytes", nullptr, "gauge", "Bytes the cache accounts for."},
    {"num.prefetch", "rilvo_prefetches_total", nullptr, "counter", "Cached sets refreshed before they expired."},
    {"time.up", "rilvo_uptime_seconds", nullptr, "gauge", "Seconds since the daemon started."},
    {"num.upstream.", "rilvo_upstream_events_total", "event", "counter", "Upstream time-outs and errors."},
    {"num.queries.dropped", "rilvo_dropped_queries_total", nullptr, "counter", "Queries dropped for want of a thread."},
    {"num.queries.net_capped", "rilvo_net_capped_queries_total", nullptr, "counter",
     "Queries refused: their source network held its share of the budget."},
    {"num.tcp.net_capped", "rilvo_net_capped_tcp_connections_total", nullptr, "counter",
     "TCP connections refused or closed at their source network's cap."},
    {"num.queries.malformed", "rilvo_malformed_queries_total", nullptr, "counter", "Queries that could not be decoded."},
    {"shared_cache.hits", "rilvo_shared_cache_hits_total", nullptr, "counter", "Shared cache look-ups that found a value."},
    {"shared_cache.misses", "rilvo_shared_cache_misses_total", nullptr, "counter", "Shared cache look-ups that found nothing."},
    {"shared_cache.writes", "rilvo_shared_cache_writes_total", nullptr, "counter", "Values written to the shared cache."},
    {"shared_cache.errors", "rilvo_shared_cache_errors_total", nullptr, "counter", "Failed or timed-out shared cache requests."},
    {"shared_cache.decode_failures", "rilvo_shared_cache_decode_failures_total", nullptr, "counter",
     "Shared cache values that failed to decode."},
    {"shared_cache.other_versions", "rilvo_shared_cache_other_version_values_total", nullptr, "counter",
     "Shared cache values of another version, ignored."},
    {"shared_cache.writes_dropped", "rilvo_shared_cache_dropped_writes_total", nullptr, "counter",
     "Writes dropped: queue full or store held back."},
    {"shared_cache.lookups_held_back", "rilvo_shared_cache_skipped_lookups_total", nullptr, "counter",
     "Look-ups skipped while the store is held back."},
    {"shared_cache.up", "rilvo_shared_cache_up", nullptr, "gauge", "1 while the shared cache is not held back."},
}};

// Figures of one upstream address, "upstream.ADDRESS:PORT.SUFFIX": the
// address becomes the server label.
constexpr std::array<metric_map, 4> server_table = {{
    {".queries", "rilvo_upstream_server_queries_total", "server", "counter", "Queries sent to an upstream address."},
    {".timeouts", "rilvo_upstream_server_timeouts_total", "server", "counter", "Its queries without a reply in time."},
    {".errors", "rilvo_upstream_server_errors_total", "server", "counter", "Its unusable replies and network errors."},
    {".srtt_ms", "rilvo_upstream_server_srtt_milliseconds", "server", "gauge", "Its smoothed round-trip time."},
}};

// The server table's entry for an address figure, with the label value.
const metric_map *find_server_metric(const std::string &name, std::string *server)
{
    // The word must come first: num.upstream.queries has it further in and belongs to find_metric.
    if (!name.starts_with("upstream."))
        return nullptr;
    for (const metric_map &m : server_table) {
        size_t n = strlen(m.report);
        // 9 is the length of "upstream.". Asking for more than 9 + n keeps the address non-empty
        // and the subtraction below from wrapping. The suffix is matched at the end because an
        // address has dots of its own; a 29-character name ending in .queries gives substr(9, 12).
        if (name.size() > 9 + n && name.ends_with(m.report)) {
            *server = name.substr(9, name.size() - 9 - n);
            return &m;
        }
    }
    return nullptr;
}

// The table entry for a report name: an exact name first, else the longest prefix.
const metric_map *find_metric(const std::string &name)
{
    const metric_map *best = nullptr;
    for (const metric_map &m : metric_table) {
        size_t n = strlen(m.report);
        // The label key also tells the two kinds of row apart: with one the row is a prefix,
        // without one it must match the whole name.
        bool prefix = m.label != nullptr;
        if (!prefix && name == m.report)
            return &m;
        // An exact match returns at once, but a prefix is only remembered, as a longer one may
        // follow. num.answer.rcode.X fits both num.answer. (11 characters) and num.answer.rcode.
        // (17), and the longer wins.
        if (prefix && name.compare(0, n, m.report) == 0 && (!best || n > strlen(best->report)))
            best = &m;
    }
    return best;
}

} // namespace

std::string metrics_text(const std::vector<stats_figure> &figures)
{
    // Samples of one metric stay together, families in the order first seen.
    std::vector<std::pair<const metric_map *, std::string>> families;
    for (const stats_figure &f : figures) {
        // Fresh for each figure: an empty string later means that the label value comes from the
        // report name.
        std::string server;
        const metric_map *m = find_server_metric(f.name, &server);
        if (!m)
            m = find_metric(f.name);
        if (!m)
            continue;
        auto it = families.begin();
        // Comparing row addresses is enough, since a metric has one row and the tables are
        // constant.
        while (it != families.end() && it->first != m)
            ++it;
        if (it == families.end()) {
            families.push_back({m, std::string("# HELP ") + m->metric + " " + m->help + "\n# TYPE " + m->metric +
                                       " " + m->type + "\n"});
            // push_back may move the elements, so the old iterator cannot be used again.
            it = families.end() - 1;
        }
        it->second += m->metric;
        // For num.query.type.A the prefix is 15 characters long, which leaves type="A".
        if (m->label)
            it->second += std::string("{") + m->label + "=\"" +
                          (server.empty() ? f.name.substr(strlen(m->report)) : server) + "\"}";
        it->second += " " + std::to_string(f.value) + "\n";
    }
    // Joined only now, because a family can still gain samples until the last figure. No figures
    // give an empty text.
    std::string out;
    for (const auto &family : families)
        out += family.second;
    return out;
}
