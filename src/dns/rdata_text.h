// Unit dns: reading the RFC 3597 text form of record data, "\# LENGTH HEX",
// in which the data of any type can be given without knowing its layout.
#pragma once

#include <cstddef>

// Longest record data (a 16-bit length).
inline constexpr size_t RDATA_MAX = 65535;

// Reads n characters of text in the form "\# LENGTH HEX" (the hex digits in
// pairs, blanks allowed between pairs; LENGTH 0 has no hex) into out, which
// has room for RDATA_MAX bytes; *len receives the data length. Returns
// nullptr, or the text of what is wrong.
const char *parse_rdata_text(const char *text, size_t n, unsigned char *out, size_t *len);
