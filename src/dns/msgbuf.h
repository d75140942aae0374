// The message buffer shared by the answer composer and the query transport:
// one malloc'd block whose first 2 bytes are kept for the TCP length prefix,
// the DNS message starting at byte 2. Its user keeps the message length (not
// counting the prefix) and the allocated size (counting it) beside the block.
// Also appends the daemon's EDNS OPT pseudo-record.
#pragma once

#include <cstdint>

// Bytes in front of the message reserved for the TCP length prefix.
inline constexpr uint32_t MSGBUF_PREFIX = 2;
// Growth granularity of the block.
inline constexpr uint32_t MSGBUF_STEP = 128;
// Size of the OPT record written by append_opt_record.
inline constexpr uint32_t OPT_RECORD_SIZE = 11;

// Makes room for add more bytes behind the message: when the allocated size
// is too small the block is reallocated to 2 + msg_len + add rounded up to a
// multiple of 128. On failure the block and alloc_size stay as they were and
// the result is false.
bool msgbuf_reserve(unsigned char **block, uint32_t msg_len, uint32_t *alloc_size, uint32_t add);

// Appends the OPT record (root owner, type 41, class udp_size, extended rcode
// rcode >> 4, version, flags, no data) and increments ARCOUNT. False when
// memory ran out; then nothing changed. The block may move.
bool append_opt_record(unsigned char **block, uint32_t *msg_len, uint32_t *alloc_size, uint16_t udp_size,
                       int rcode, uint8_t version, uint16_t flags);
