// The flag bits of a cached name and of its record sets, shared by the cache
// and the local data the configuration defines.
#pragma once

#include <cstdint>

// Domain flags (cent_t::dflags).
inline constexpr uint16_t DF_NEGATIVE = 0x01; // the name does not exist; neg is valid
inline constexpr uint16_t DF_LOCAL = 0x02;    // locally defined name: never expires or is purged
inline constexpr uint16_t DF_AUTH = 0x04;     // authoritative data for the name
inline constexpr uint16_t DF_NOCACHE = 0x08;  // ttl forced to 0 when merged
inline constexpr uint16_t DF_WILD = 0x10;     // a "*" entry exists directly below the name
inline constexpr uint16_t DF_ANYREPLY = 0x20; // from a non-authoritative ANY reply; never stored

// Record-set flags (rrset_t::cflags).
inline constexpr uint16_t CF_NEGATIVE = 0x01;   // the type is known not to exist; no records
inline constexpr uint16_t CF_LOCAL = 0x02;      // locally defined: never expires or is purged
inline constexpr uint16_t CF_AUTH = 0x04;       // from an authoritative answer
inline constexpr uint16_t CF_NOCACHE = 0x08;    // ttl forced to 0 when merged
inline constexpr uint16_t CF_ADDITIONAL = 0x10; // less trusted data
inline constexpr uint16_t CF_NOPURGE = 0x20;    // never stale; still removed by the size purge
inline constexpr uint16_t CF_ROOTSERV = 0x40;   // from a root-server section
inline constexpr uint16_t CF_ANYREPLY = 0x80;   // from a non-authoritative ANY reply; cleared when stored
