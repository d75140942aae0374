// The reply check the fuzz targets share: a message that a client can walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dns/dns.h"
#include "dns/rdata_layout.h"

// Walks the whole message; false when a name or record leaves it, or when
// the data of a record of a type without names (A, AAAA, TXT) breaks the
// type's layout.
inline bool fuzz_reply_parses(const unsigned char *msg, uint32_t len)
{
    if (len < DNS_HEADER_SIZE)
        return false;
    const unsigned char *pos = msg + DNS_HEADER_SIZE;
    size_t left = len - DNS_HEADER_SIZE;
    unsigned char name[256];
    for (int section = 0; section < 4; section++) {
        for (unsigned i = 0; i < dns_hdr_count(msg, section); i++) {
            if (decompress_name(msg, len, &pos, &left, name, nullptr) != wire_result::ok)
                return false;
            size_t fixed = section == 0 ? 4 : 10;
            if (left < fixed)
                return false;
            size_t data = section == 0 ? 0 : get_u16(pos + 8);
            if (left < fixed + data)
                return false;
            int type = get_u16(pos);
            bool plain = type == T_A || type == T_AAAA || type == T_TXT;
            if (section > 0 && plain && !rdata_fits_type(type, pos + fixed, data))
                return false;
            pos += fixed + data;
            left -= fixed + data;
        }
    }
    return left == 0;
}
