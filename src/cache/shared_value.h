// The stored form of one name's cache entry in the shared cache: versioned
// and self-describing, so that instances of different versions can share one
// store, and checked on the way in like an upstream reply, because anyone
// who can write to the store could otherwise poison every instance.
//   "RLVS", uint8 version (1), uint8 name length, the name's labels,
//   uint16 dflags, uint8 ns_labels, uint8 soa_labels,
//   negative: int32 ts, int32 ttl
//   positive: uint16 set count, then per set (ascending type): uint16 type,
//             uint16 cflags, int32 ts, int32 ttl, uint16 record count, and
//             per record uint16 length + data
// All numbers in network byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cache/cache_entry.h"

inline constexpr uint8_t SHARED_VALUE_VERSION = 1;
inline constexpr int SHARED_VALUE_MAX_RRS = 255; // records of one set, both ways

// What decoding a value gave.
enum class shared_decode : uint8_t {
    ok,          // *out holds the entry (release it with cent_release)
    bad,         // the value is damaged or not allowed: ignore it
    other_version, // written by an instance of another version: ignore it
    no_memory,   // memory ran out
};

// The value of cent's shareable data (no local or no-cache sets, no expired
// ones; no-purge sets while their TTL lasts, without the flag) into out, and in *ttl the seconds until the last of it
// expires. False when nothing of the entry may be shared.
[[nodiscard]] bool shared_value_encode(const cent_t *cent, int32_t now, std::string *out, int32_t *ttl);
// Seconds a value's time stamps may lie ahead of the reader's clock (the
// clocks of a fleet differ a little); a later one is refused, since it would
// keep the data past any TTL.
inline constexpr int32_t SHARED_VALUE_CLOCK_SLACK = 300;
// Decodes a value read under the key of name (rhn) at time now into *out.
[[nodiscard]] shared_decode shared_value_decode(const unsigned char *data, size_t size, const unsigned char *name,
                                                int32_t now, cent_t *out);
// Marks each set of fetched that local (this instance's own entry of the
// name, or null) holds as no-purge data no-purge as well: data from the store
// refreshes such a set without ending its keeping here.
void shared_value_keep_marks(cent_t *fetched, const cent_t *local);
