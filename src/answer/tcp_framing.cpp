// The format-error reply to a TCP query cut short (the rest of the stream
// framing is in the header, inline for the server loop and the fuzz target).
#include "answer/tcp_framing.h"

std::array<unsigned char, MSGBUF_PREFIX + DNS_HEADER_SIZE> tcp_partial_reply(const unsigned char *query, size_t got)
{
    std::array<unsigned char, MSGBUF_PREFIX + DNS_HEADER_SIZE> reply{};
    put_u16(reply.data(), DNS_HEADER_SIZE);
    unsigned char *msg = reply.data() + MSGBUF_PREFIX;
    msg[0] = query[0];
    msg[1] = query[1];
    uint16_t opcode_bits = got > 2 ? uint16_t(query[2] << 8) & DNS_OPCODE_MASK : 0;
    dns_hdr_set_flags(msg, uint16_t(DNS_QR | opcode_bits | DNS_RA | RC_FORMAT));
    return reply;
}
