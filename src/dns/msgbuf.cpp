// The message buffer's growth rule and the daemon's EDNS OPT record.
#include "dns/msgbuf.h"

#include <cstdlib>

#include "base/log.h"
#include "dns/dns.h"

// Grows a message block in 128-byte steps and appends an OPT record through that same growth step,
// so the caller's pointer, length and size change only once the memory is there.
bool msgbuf_reserve(unsigned char **block, uint32_t msg_len, uint32_t *alloc_size, uint32_t add)
{
    // Summed in 64 bits so that large lengths cannot wrap; a need of 113 rounds up to 128, and 129
    // to 256.
    uint64_t need = uint64_t(MSGBUF_PREFIX) + msg_len + add;
    if (need <= *alloc_size)
        return true;
    uint64_t rounded = (need + MSGBUF_STEP - 1) / MSGBUF_STEP * MSGBUF_STEP;
    if (rounded > UINT32_MAX)
        return false;
    auto *moved = static_cast<unsigned char *>(std::realloc(*block, size_t(rounded)));
    if (!moved)
        return false;
    *block = moved;
    *alloc_size = uint32_t(rounded);
    return true;
}

bool append_opt_record(unsigned char **block, uint32_t *msg_len, uint32_t *alloc_size, uint16_t udp_size,
                       int rcode, uint8_t version, uint16_t flags)
{
    if (*msg_len < DNS_HEADER_SIZE)
        fatal_inconsistency("dns", __LINE__, "append_opt_record: message without header");
    if (!msgbuf_reserve(block, *msg_len, alloc_size, OPT_RECORD_SIZE))
        return false;
    // Taken only after the reserve, which may have moved the block.
    unsigned char *msg = *block + MSGBUF_PREFIX;
    unsigned char *p = msg + *msg_len;
    p[0] = 0; // owner: the root
    put_u16(p + 1, T_OPT);
    put_u16(p + 3, udp_size);
    // Holds the rcode's upper bits: 16 gives 1 here.
    p[5] = uint8_t(unsigned(rcode) >> 4);
    p[6] = version;
    put_u16(p + 7, flags);
    put_u16(p + 9, 0); // no option data
    *msg_len += OPT_RECORD_SIZE;
    dns_hdr_inc_count(msg, DNS_ARCOUNT);
    return true;
}
