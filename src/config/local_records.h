// Local data read from the configuration: host entries with their
// reverse-lookup entries, hosts-format files, and the entries of rr and neg
// sections. Each finished entry goes to local_entry_sink, which start-up
// points at the cache's merge, at the moment the section (or hosts line)
// ends: so what came before an error stays in effect, as it always did.
// Every record carries CF_LOCAL and time stamp 0, so it never expires. Also
// used by the control socket.
#pragma once

#include <cstdint>
#include <vector>

#include "config/config.h"
#include "dns/entry_flags.h"

// One record of a local entry as read, or an empty negative set.
struct local_rr {
    uint16_t type;                    // record type
    uint16_t cflags;                  // CF_LOCAL, with CF_NEGATIVE for a type declared not to exist
    int32_t ttl;                      // TTL in force when the record was read
    std::vector<unsigned char> data;  // record data in wire form; empty for a negative set
};

// A local name and what one section or hosts line says of it.
struct local_entry {
    rhn_name name;              // the name
    uint16_t dflags;            // DF_LOCAL (or 0 with authrec=off), DF_NEGATIVE for a name that does not exist
    int32_t ttl;                // TTL of a name that does not exist
    bool wildcard_rule;         // rr sections: a "*" name first marks its parent, which must hold data
    bool reverse;               // rr sections: also a PTR entry (with the NS and SOA sets) per address record
    std::vector<local_rr> rrs;  // records in the order read
};

// What became of an entry handed to the sink.
enum class local_merge {
    ok,
    out_of_memory,
    no_wildcard_parent, // a "*" name whose parent holds no data yet
    bad_reverse,        // an address's reverse name could not be built (the entry itself is merged)
};

// Where finished entries go; null: they are read and dropped (rilvo-ctl
// reading the daemon's file). Set once before the first parse.
extern local_merge (*local_entry_sink)(const local_entry &entry);

// Hands the entry to the sink.
[[nodiscard]] local_merge local_entry_done(const local_entry &entry);

// Merges name with the address record (type T_A with 4 bytes or T_AAAA with
// 16) and an NS record holding owner, and with reverse also the PTR entry of
// the address. 1 on success, 0 when memory ran out, -1 when the reverse name
// could not be built (the forward entry is merged then).
int add_host_entry(const unsigned char *name, const unsigned char *owner, const unsigned char *addr, int type,
                   int addr_len, int32_t ttl, unsigned dflags, bool reverse);

// Reads a hosts-format file ("address name [aliases...]" lines, "#"
// comments) into the sink; aliases only with serve_aliases. Unusable lines
// are skipped. False with the message in *errmsg when the file cannot be
// read, false with a null *errmsg when memory ran out.
bool source_hosts_file(const char *file_name, const unsigned char *owner, int32_t ttl, unsigned dflags,
                       bool serve_aliases, config_message *errmsg);
