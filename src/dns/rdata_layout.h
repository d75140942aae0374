// The layout of record data in the cache's form (embedded names uncompressed,
// as rhn): which bytes are well-formed data of a type. Data that comes from
// outside the daemon's own reply processing (the disk cache file) is checked
// against it, so that the answer composer only ever meets data that fits.
#pragma once

#include <cstddef>

// True when the len bytes at data are well-formed data of type: every name
// complete within the data (labels of 1..63 bytes, at most 256 bytes with
// the final zero), fixed parts of their size, character-strings within the
// data, and nothing left over where the type's layout ends. Types without a
// layout here (opaque data) always fit.
[[nodiscard]] bool rdata_fits_type(int type, const unsigned char *data, size_t len);
