// Unit metrics_text: the figures of the "stats" report in the Prometheus
// text exposition format (version 0.0.4): rilvo_* metrics with HELP and TYPE
// lines, labels for transport, query type, rcode and answer source.
#pragma once

#include <string>
#include <vector>

#include "control/stats_report.h"

std::string metrics_text(const std::vector<stats_figure> &figures);
