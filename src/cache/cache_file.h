// The disk cache file, which keeps the cache across restarts: read once at
// start-up before other threads run, written once on the exit path. The
// format is the daemon's own, in the machine's byte order:
//   "rv14" (or "rv13"), int32 entry count, then per entry
//   uint8 name length (without the final zero), uint8 set count,
//   uint16 dflags, uint8 ns_labels, uint8 soa_labels,
//   [int32 ttl, int32 ts when DF_NEGATIVE], the name's labels,
//   then per set (ascending type): uint8 type, uint8 record count,
//   uint16 cflags, int32 ttl, int32 ts, and per record uint16 length + data.
// "rv14" goes on behind those entries with the sets of the types without a
// slot (HTTPS, CAA, private types, ...): int32 entry count, then per entry
// the same header (never DF_NEGATIVE) and name, then per set (ascending
// type) uint16 type, uint8 record count, uint16 cflags, int32 ttl, int32 ts
// and the records. An "rv13" file, written before those types were kept,
// ends after the first part and loads as it always did.
// Local data is never written: it comes back from the configuration.
#pragma once

#include <cstddef>

#include "base/owned.h"
#include "cache/cache_object.h"

inline constexpr char CACHE_FILE_NAME[] = "/rilvo.cache";
inline constexpr char CACHE_FILE_TMP_SUFFIX[] = ".tmp"; // the file being written
inline constexpr char CACHE_FILE_VERSION[4] = {'r', 'v', '1', '4'};
inline constexpr char CACHE_FILE_VERSION_SLOTS_ONLY[4] = {'r', 'v', '1', '3'}; // without the second part
inline constexpr size_t CACHE_ENTRY_HEADER_SIZE = 6; // name length .. soa_labels
inline constexpr size_t CACHE_SET_HEADER_SIZE = 12;  // type .. ts
inline constexpr size_t CACHE_OTHER_SET_HEADER_SIZE = 13; // the same with a 16-bit type
inline constexpr int CACHE_FILE_MAX_RRS = 255;       // records written per set

// Start-up: merges the file's entries into the cache (after the local
// records of the configuration). Problems are logged; running out of memory
// stops the daemon.
void cache_load_file(cache_t &cache);
// Exit path, before cache_shutdown: purges the store to perm_cache kB and
// writes every non-local entry. The new file is built under a temporary name
// in the same directory and renamed over the old one only once it is
// complete and synced, so a failed write leaves the previous file whole.
void cache_save_file(cache_t &cache);

// The file's path: cache_dir (or the compiled-in directory) + CACHE_FILE_NAME.
// Null when memory ran out.
unique_malloc<char> cache_file_path();
