// A rule for a domain name and, unless exact, every name below it: the
// include/exclude lists of a server section, the filter of a cache purge.
#pragma once

#include <cstdint>
#include <vector>

struct name_policy_entry {
    std::vector<unsigned char> domain; // the name in rhn form
    int16_t exact;                     // 1: this name only; 0: this name and all below
    int16_t rule;                      // CW_INCLUDED or CW_EXCLUDED (configuration words)
};
