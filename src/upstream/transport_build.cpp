// The query message sent upstream: header, one question (its name in random
// letter case with qname_case_random), the optional OPT record, behind the
// 2-byte TCP length prefix; and the removal of that OPT record when a server
// cannot handle EDNS.
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/owned.h"
#include "base/process.h"
#include "config/config.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"
#include "upstream/transport_internal.h"

// Size of the question's type and class fields.
static constexpr uint32_t QUESTION_TAIL = 4;

// Gives every letter of the name (rhn, len bytes) a random case: a forged
// reply must then guess a bit per letter besides the id and the port.
static void randomize_case(unsigned char *name, uint32_t len)
{
    long bits = 0;
    int left = 0;
    for (uint32_t i = 0; i < len;) {
        uint32_t label = name[i];
        for (uint32_t k = i + 1; k <= i + label && k < len; k++) {
            unsigned char lower = uint8_t(name[k] | 0x20);
            if (lower < 'a' || lower > 'z')
                continue;
            if (left == 0) {
                bits = random_draw();
                left = 31;
            }
            name[k] = (bits & 1) ? uint8_t(lower - 32) : lower;
            bits >>= 1;
            left--;
        }
        i += 1 + label;
        if (label == 0)
            break;
    }
}

step_result qserv_build_query(qserv_t *qs, const unsigned char *name, int qtype)
{
    uint32_t name_len = name ? uint32_t(rhn_length(name)) : 0;
    bool edns = qs->edns && name;
    uint32_t size = MSGBUF_PREFIX + DNS_HEADER_SIZE + (name ? name_len + QUESTION_TAIL : 0) +
                    (edns ? OPT_RECORD_SIZE : 0);
    unique_malloc<unsigned char> block(static_cast<unsigned char *>(std::malloc(size)));
    if (!block) {
        qs->state = QSTATE_FINISHED;
        return step_end(QUERY_OUT_OF_MEMORY);
    }
    unsigned char *msg = block.get() + MSGBUF_PREFIX;
    std::memset(msg, 0, DNS_HEADER_SIZE);
    qs->id = uint16_t(random_draw());
    dns_hdr_set_id(msg, qs->id);
    uint32_t len = DNS_HEADER_SIZE;
    if (name) {
        if (qs->rd)
            dns_hdr_set_flag(msg, DNS_RD, true);
        dns_hdr_set_count(msg, DNS_QDCOUNT, 1);
        std::memcpy(msg + len, name, name_len);
        qs->case_random = cfg().qname_case_random;
        if (qs->case_random)
            randomize_case(msg + len, name_len);
        len += name_len;
        put_u16(msg + len, uint16_t(qs->lean_query ? qtype : T_ANY));
        put_u16(msg + len + 2, C_IN);
        len += QUESTION_TAIL;
    }
    // The block is sized exactly, so the OPT record needs no reallocation.
    if (edns) {
        unsigned char *raw = block.release(); // kept as it was when appending fails
        bool appended = append_opt_record(&raw, &len, &size, uint16_t(cfg().udpbufsize), 0, 0, 0);
        block.reset(raw);
        if (!appended) {
            qs->state = QSTATE_FINISHED;
            return step_end(QUERY_OUT_OF_MEMORY);
        }
    }
    put_u16(block.get(), uint16_t(len));
    qs->query_msg = std::move(block);
    qs->query_len = uint16_t(len);
    qs->reply_msg.reset();
    qs->state = (qs->method == CW_UDP_ONLY || qs->method == CW_UDP_TCP) ? QSTATE_UDP_SEND : QSTATE_TCP_CONNECT;
    return STEP_NEXT;
}

unsigned strip_opt_record(unsigned char *msg, unsigned len)
{
    if (len < DNS_HEADER_SIZE + OPT_RECORD_SIZE || dns_hdr_arcount(msg) == 0)
        return 0;
    const unsigned char *opt = msg + len - OPT_RECORD_SIZE;
    if (opt[0] != 0 || get_u16(opt + 1) != T_OPT)
        return 0;
    dns_hdr_set_count(msg, DNS_ARCOUNT, uint16_t(dns_hdr_arcount(msg) - 1));
    return len - OPT_RECORD_SIZE;
}
