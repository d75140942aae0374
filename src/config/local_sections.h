// Parsers of the configuration sections that define local data (rr, neg,
// source) and read further files (include), called by parse_config after a
// section's "{" through its "}".
#pragma once

#include "config/config_parse.h"

bool parse_rr_section(config_parse *p);
bool parse_neg_section(config_parse *p);
bool parse_source_section(config_parse *p);
bool parse_include_section(config_parse *p);

// Default TTL of local records.
inline constexpr int32_t LOCAL_DEFAULT_TTL = 86400;

// A string value converted to an rhn into the 256-byte name; the
// conversion's error text becomes the configuration error.
bool local_name_value(config_parse *p, unsigned char *name);
