// Local data built from the configuration and merged into the cache: host
// entries with their reverse-lookup entries, hosts-format files, and the PTR
// entries of an rr section's addresses. Every record carries CF_LOCAL and
// time stamp 0, so it never expires. Also used by the control socket.
#pragma once

#include <cstdint>

#include "cache/cache_entry.h"

// Merges a PTR entry (with the forward entry's NS and SOA sets) for every A
// and AAAA record of the entry; 1, or 0 when a reverse name could not be
// built or memory ran out.
int add_reverse_entries(const cent_t *cent);

// Merges name with the address record (type T_A with 4 bytes or T_AAAA with
// 16) and an NS record holding owner, and with reverse also the PTR entry of
// the address. 1 on success, 0 when memory ran out, -1 when the reverse name
// could not be built (the forward entry is in the cache then).
int add_host_entry(const unsigned char *name, const unsigned char *owner, const unsigned char *addr, int type,
                   int addr_len, int32_t ttl, unsigned dflags, bool reverse);

// Reads a hosts-format file ("address name [aliases...]" lines, "#"
// comments) into the cache; aliases only with serve_aliases. Unusable lines
// are skipped. False with a newly allocated *errmsg when the file cannot be
// read, false with a null *errmsg when memory ran out.
bool source_hosts_file(const char *file_name, const unsigned char *owner, int32_t ttl, unsigned dflags,
                       bool serve_aliases, char **errmsg);
