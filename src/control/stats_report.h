// Unit stats_report: the daemon's figures as one list (the counters, the
// query budget's drops, cache size and uptime), for the control program's
// "stats" command and the metrics listener alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One figure: its report name ("num.queries.udp") and value.
struct stats_figure {
    std::string name; // name in the "stats" report
    uint64_t value;   // its value
};

// The figures as they are now.
std::vector<stats_figure> stats_figures();
// Zeroes the counters (the size figures and uptime stay).
void stats_figures_reset();
// Writes the figures to fd as "name value" lines; 0, or the failed write's result.
int stats_write(int fd, const std::vector<stats_figure> &figures);
