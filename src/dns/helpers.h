// Unit helpers: text conversions of domain names (rhn form <-> dotted text),
// reverse-lookup names built from addresses, and IPv4 address texts.
// An rhn is a sequence of labels (length byte 1..63, then the bytes), ended by
// a zero byte, at most 256 bytes in all; buffers receiving names are 256 bytes.
#pragma once

#include <cstddef>
#include <netinet/in.h>
#include <string>

// Size of every buffer that receives an rhn, and the longest rhn.
inline constexpr int RHN_BUF_SIZE = 256;
// Longest label of a domain name.
inline constexpr int RHN_MAX_LABEL = 63;

// Length of the name in bytes, including the final zero.
int rhn_length(const unsigned char *name);
// Copies src into the 256-byte dst; returns the length copied.
int rhncpy(unsigned char *dst, const unsigned char *src);
// Case-insensitive equality of two names (ASCII letters fold).
bool rhn_equal(const unsigned char *a, const unsigned char *b);

// Fully qualified dotted text (must end with ".") into dst; false on error.
bool text_to_rhn(const char *text, unsigned char *dst);
// At most len characters of dotted text (final dot optional) into dst.
// Returns nullptr on success, else a constant error text.
const char *parse_text_name(const char *text, size_t len, unsigned char *dst);
// Escaped dotted text with trailing dot into buf; a cut text ends in "...".
// Returns buf, or nullptr when size is 0.
char *rhn_to_text(const unsigned char *name, char *buf, size_t size);

// Reverse-lookup text ("...in-addr.arpa." or "...ip6.arpa.") of a 4-byte
// (type 1) or 16-byte (type 28) address into the 256-byte buf.
bool reverse_name(const unsigned char *addr, int type, char *buf);

// inet_aton's result.
int parse_ipv4(const char *text, in_addr *addr);
// Dotted-quad text of addr in buf, or "?.?.?.?" on failure.
const char *ipv4_to_text(in_addr addr, char *buf, size_t size);
// The name (rhn) in lower case and the type behind it: the key of tables
// kept per name and type.
std::string name_type_key(const unsigned char *name, int type);
