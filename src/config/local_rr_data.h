// Working state of an rr section and the option readers that build the
// record data of its multi-value options (mx, soa, txt) in wire layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/config_parse.h"
#include "config/local_records.h"

struct rr_section {
    local_entry entry; // working entry, valid once has_name is set
    bool has_name;     // name= was given
    unsigned dflags;   // domain flags of the entry: DF_LOCAL, or 0 with authrec=off
    int32_t ttl;       // TTL of the records that follow
    uint8_t reverse;   // make reverse-lookup entries of the addresses
};

// Adds one CF_LOCAL record with the TTL in force to the working entry.
bool rr_add_record(config_parse *p, rr_section *rr, int type, const void *data, size_t len);

bool rr_mx(config_parse *p, rr_section *rr);
bool rr_soa(config_parse *p, rr_section *rr);
bool rr_txt(config_parse *p, rr_section *rr);
// generic = TYPE, "\# LENGTH HEX"; a record of any data type in the RFC 3597
// text form, TYPE a mnemonic or a number.
bool rr_generic(config_parse *p, rr_section *rr);
