// A query the fuzz targets ask of the cache after loading their input: its
// reply must be a response to it that a client can walk.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "answer/dns_answer.h"
#include "dns/dns.h"
#include "fuzz_reply_parses.h"

// Asks for name (rhn) and type over UDP; traps on a bad reply.
inline void fuzz_ask(const unsigned char *name, int type)
{
    std::vector<unsigned char> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    q.insert(q.end(), name, name + rhn_length(name));
    q.insert(q.end(), {uint8_t(type >> 8), uint8_t(type), 0, C_IN});
    uint32_t len = uint32_t(q.size());
    uint32_t limit = UDP_DEFAULT_LIMIT;
    unsigned char *reply = process_query(q.data(), &len, &limit, nullptr);
    if (!reply)
        return; // memory ran out
    const unsigned char *msg = reply + MSGBUF_PREFIX;
    if (len < DNS_HEADER_SIZE || msg[0] != 0x12 || msg[1] != 0x34 || !(msg[2] & 0x80) || !fuzz_reply_parses(msg, len))
        __builtin_trap();
    std::free(reply);
}
