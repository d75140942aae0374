// Normalisation of one record's data from a reply into the cache's form.
#pragma once

#include <array>
#include <cstddef>

#include "base/owned.h"
#include "upstream/dns_query.h"

// Longest NXT data (name plus type bitmap) that is accepted.
inline constexpr size_t RDATA_NXT_MAX = 1040;

// The normalised data of one record: in buf, in owned, or (when kept as
// received) inside the message.
struct rdata_out {
    const unsigned char *data;                // the normalised data
    size_t len;                               // its length
    unique_malloc<unsigned char> owned;       // buffer holding data, or null
    std::array<unsigned char, RDATA_NXT_MAX> buf; // room for the types with names
};

// Checks and normalises rdlen bytes of record data at rdata (inside msg) of
// the given type: ok, malformed or out of memory.
read_result normalise_rdata(const unsigned char *msg, size_t msg_len, const unsigned char *rdata, size_t rdlen, int type,
                            rdata_out &out);
