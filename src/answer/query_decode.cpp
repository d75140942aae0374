// Decoding a client query: the header checks, the question section (which
// may be cut short in a query with TC set), the additional section with the
// EDNS OPT record, and the header-only error replies. The query is
// untrusted: every read is preceded by a check of the bytes left.
#include <array>
#include <cstdlib>
#include <cstring>

#include "answer/answer_internal.h"
#include "base/log.h"
#include "config/config.h"
#include "dns/dns.h"

std::atomic<int> memory_error_count{0};

namespace {

constexpr header_check header_reply(dns_rcode rc) { return {header_outcome::answered, rc}; }
inline constexpr header_check HEADER_IGNORED{header_outcome::ignored, dns_rcode::ok};

// How reading one section that may end early came out.
enum class section_outcome : uint8_t {
    read,   // read whole
    cut,    // the message ended inside a question or record
    failed, // the query gets the error reply with the rcode
};
// The result of reading a section: the outcome, and the rcode when it failed.
struct [[nodiscard]] section_result {
    section_outcome outcome; // how the reading ended
    dns_rcode rcode;         // the rcode of the error reply when failed, else ok
};
inline constexpr section_result SECTION_READ{section_outcome::read, dns_rcode::ok};
inline constexpr section_result SECTION_CUT{section_outcome::cut, dns_rcode::ok};
constexpr section_result section_failed(dns_rcode rc) { return {section_outcome::failed, rc}; }

// Reads QDCOUNT questions behind the header.
section_result read_questions(const unsigned char *msg, uint32_t n, const unsigned char **pos, size_t *left,
                   decoded_query *q)
{
    for (unsigned i = 0, count = dns_hdr_qdcount(msg); i < count; i++) {
        std::array<unsigned char, RHN_BUF_SIZE> name;
        unsigned name_len = 0;
        wire_result read = decompress_name(msg, n, pos, left, name.data(), &name_len);
        if (read == wire_result::truncated)
            return SECTION_CUT;
        if (read != wire_result::ok)
            return section_failed(dns_rcode::format);
        if (*left < 4) {
            DEBUG_MSG("decode_query: query truncated in qtype or qclass.\n");
            return SECTION_CUT;
        }
        if (!chain_list_append(&q->questions, sizeof(question_t) + name_len))
            return section_failed(dns_rcode::servfail);
        auto *qt = static_cast<question_t *>(chain_payload(q->questions.tail));
        qt->qtype = get_u16(*pos);
        qt->qclass = get_u16(*pos + 2);
        std::memcpy(qt + 1, name.data(), name_len);
        *pos += 4;
        *left -= 4;
    }
    return SECTION_READ;
}

// The contents of the first OPT record: owner name, fixed part (10 bytes at
// fixed) and data length.
void read_opt(const unsigned char *msg, const unsigned char *owner, const unsigned char *fixed, edns_info *e)
{
    e->seen = true;
    if (owner[0] != 0)
        DEBUG_MSG("decode_query_additional: name in OPT record not empty!\n");
    e->udp_size = get_u16(fixed + 2);
    e->ext_rcode = dns_hdr_rcode(msg) | fixed[4] << 4;
    e->version = fixed[5];
    e->do_flag = (fixed[6] & 0x80) != 0;
    unsigned z = get_u16(fixed + 6) & 0x7fff;
    if (z != 0)
        DEBUG_MSG("decode_query_additional: Z field contains unknown nonzero bits (%04x).\n", z);
    if (get_u16(fixed + 8) != 0)
        DEBUG_MSG("decode_query_additional: RDATA field in OPT record not empty!\n");
}

// Reads count records: with e given (the additional section) looking for
// OPT, else only skipping them; *opts counts the OPT records seen (also
// when the section is cut or failed).
section_result read_records(const unsigned char *msg, uint32_t n, const unsigned char **pos, size_t *left, unsigned count,
                 edns_info *e, int *opts)
{
    for (unsigned i = 0; i < count; i++) {
        std::array<unsigned char, RHN_BUF_SIZE> owner;
        wire_result read = decompress_name(msg, n, pos, left, owner.data(), nullptr);
        if (read == wire_result::truncated)
            return SECTION_CUT;
        if (read != wire_result::ok)
            return section_failed(dns_rcode::format);
        if (*left < 10) {
            DEBUG_MSG("decode_query_additional: additional section truncated in RR header.\n");
            return SECTION_CUT;
        }
        const unsigned char *fixed = *pos;
        int type = get_u16(fixed);
        unsigned data_len = get_u16(fixed + 8);
        *pos += 10;
        *left -= 10;
        if (*left < data_len) {
            DEBUG_MSG("decode_query_additional: additional section truncated in RDATA field.\n");
            return SECTION_CUT;
        }
        // Records of the answer and authority sections (no e) are passed over.
        if (e && type == T_OPT && (*opts)++ == 0)
            read_opt(msg, owner.data(), fixed, e);
        else if (e && type == T_OPT)
            DEBUG_MSG("decode_query_additional: ingnoring surplus OPT record.\n");
        else if (e)
            DEBUG_MSG("decode_query_additional: ignoring record of type %s (%d).\n", rr_type_name(type), type);
        *pos += data_len;
        *left -= data_len;
    }
    return SECTION_READ;
}

// Judges the first OPT record and applies the client's UDP size.
dns_rcode use_opt(edns_info *e, int opts, uint32_t *udp_limit)
{
    if (opts == 0)
        return dns_rcode::ok;
    if (opts > 1)
        DEBUG_MSG("Additional section in query contains %d OPT pseudo-RRs!\n", opts);
    if (e->version != 0) {
        DEBUG_MSG("Query contains unsupported EDNS version %d!\n", e->version);
        return dns_rcode::badvers;
    }
    if (e->ext_rcode != 0) {
        DEBUG_MSG("Query contains non-zero EDNS rcode (%d)!\n", e->ext_rcode);
        return dns_rcode::format;
    }
    DEBUG_MSG("Query contains OPT pseudosection: EDNS udp size = %u, flag DO=%u\n", unsigned(e->udp_size),
              unsigned(e->do_flag));
    e->present = true;
    if (udp_limit && e->udp_size > UDP_DEFAULT_LIMIT)
        *udp_limit = std::min<uint32_t>(e->udp_size, uint32_t(cfg().udpbufsize));
    return dns_rcode::ok;
}

} // namespace

header_check check_header(const unsigned char *msg, uint32_t n)
{
    DEBUG_MSG("Received query (msg len=%u).\n", n);
    if (n < DNS_HEADER_SIZE) {
        DEBUG_MSG("Message too short.\n");
        return n < 2 ? HEADER_IGNORED : header_reply(dns_rcode::format);
    }
    if (dns_hdr_flag(msg, DNS_QR)) {
        DEBUG_MSG("The QR bit indicates this is a response, not a query.\n");
        return HEADER_IGNORED;
    }
    if (dns_hdr_opcode(msg) != OPCODE_QUERY) {
        DEBUG_MSG("Not a standard query (opcode=%u).\n", unsigned(dns_hdr_opcode(msg)));
        return header_reply(dns_rcode::notimp);
    }
    if (debug_on) {
        std::array<char, 32> flags;
        if (header_flags_text(msg, flags.data())[0])
            log_debug("Flags:%s\n", flags.data());
    }
    if (dns_hdr_flag(msg, DNS_Z)) {
        DEBUG_MSG("Malformed query (nonzero Z bit).\n");
        return header_reply(dns_rcode::format);
    }
    if (dns_hdr_rcode(msg) != 0) {
        DEBUG_MSG("Bad rcode(%u).\n", unsigned(dns_hdr_rcode(msg)));
        return HEADER_IGNORED;
    }
    if (dns_hdr_ancount(msg) != 0) {
        DEBUG_MSG("Query has a non-empty answer section!\n");
        return header_reply(dns_rcode::format);
    }
    if (dns_hdr_nscount(msg) != 0) {
        DEBUG_MSG("Query has a non-empty authority section!\n");
        return header_reply(dns_rcode::format);
    }
    return header_reply(dns_rcode::ok);
}

dns_rcode decode_query(const unsigned char *msg, uint32_t n, decoded_query *q, uint32_t *udp_limit)
{
    const unsigned char *pos = msg + DNS_HEADER_SIZE;
    size_t left = n - DNS_HEADER_SIZE;
    bool tc = dns_hdr_flag(msg, DNS_TC);
    section_result r = read_questions(msg, n, &pos, &left, q);
    if (r.outcome == section_outcome::cut) {
        if (!tc || !q->questions.head)
            return dns_rcode::format;
        q->truncated = true;
    } else if (r.outcome == section_outcome::failed) {
        return r.rcode;
    } else {
        q->questions_read = true;
    }
    if (dns_hdr_arcount(msg) == 0)
        return dns_rcode::ok;
    DEBUG_MSG("Query has a non-empty additional section: checking for OPT pseudo-RR.\n");
    if (q->truncated) {
        DEBUG_MSG("Additional section cannot be read due to truncation!\n");
        return dns_rcode::format;
    }
    int opts = 0;
    r = read_records(msg, n, &pos, &left, unsigned(dns_hdr_ancount(msg)) + dns_hdr_nscount(msg), nullptr, &opts);
    if (r.outcome == section_outcome::read)
        r = read_records(msg, n, &pos, &left, dns_hdr_arcount(msg), &q->edns, &opts);
    if (r.outcome == section_outcome::cut && !tc)
        return dns_rcode::format;
    if (r.outcome == section_outcome::failed)
        return r.rcode;
    return use_opt(&q->edns, opts, udp_limit);
}

void decoded_query_free(decoded_query *q) { chain_list_free(&q->questions); }

namespace {

// Bytes of the questions an error reply echoes: 0 when there are none to
// echo or they would not fit in a message beside the header and an OPT.
uint32_t echoed_questions_size(const decoded_query *q)
{
    if (!q || !q->questions_read)
        return 0;
    uint32_t size = 0;
    for (chain_node *n = q->questions.head; n; n = n->next) {
        size += uint32_t(rhn_length(question_name(question_of(n)))) + 4;
        if (size > DNS_MAX_MESSAGE - DNS_HEADER_SIZE - OPT_RECORD_SIZE)
            return 0;
    }
    return size;
}

// Writes the questions of q behind the header at msg, names uncompressed.
void write_echoed_questions(unsigned char *msg, const decoded_query *q)
{
    unsigned char *at = msg + DNS_HEADER_SIZE;
    for (chain_node *n = q->questions.head; n; n = n->next) {
        const question_t *qt = question_of(n);
        int len = rhn_length(question_name(qt));
        std::memcpy(at, question_name(qt), size_t(len));
        put_u16(at + len, qt->qtype);
        put_u16(at + len + 2, qt->qclass);
        at += len + 4;
        dns_hdr_inc_count(msg, DNS_QDCOUNT);
    }
}

} // namespace

unsigned char *error_reply(const unsigned char *msg, uint32_t n, dns_rcode rc, const decoded_query *q,
                           uint32_t *length, int *rcode_out)
{
    int rcode = rcode_wire(rc);
    if (rcode_out)
        *rcode_out = rcode;
    uint32_t questions = echoed_questions_size(q);
    bool opt = rcode >= RC_BADVERS || (q && q->edns.seen);
    uint32_t alloc = MSGBUF_PREFIX + DNS_HEADER_SIZE + questions + (opt ? OPT_RECORD_SIZE : 0);
    auto *block = static_cast<unsigned char *>(std::calloc(1, alloc));
    if (!block) {
        if (log_cap_allows(memory_error_count))
            log_at(LOG_ERR, "Out of memory in query processing.");
        return nullptr;
    }
    unsigned char *reply = block + MSGBUF_PREFIX;
    reply[0] = msg[0];
    reply[1] = msg[1];
    uint16_t opcode_bits = n > 2 ? uint16_t(msg[2] << 8) & DNS_OPCODE_MASK : 0;
    dns_hdr_set_flags(reply, uint16_t(DNS_QR | opcode_bits | DNS_RA | (rcode & DNS_RCODE_MASK)));
    if (questions)
        write_echoed_questions(reply, q);
    *length = DNS_HEADER_SIZE + questions;
    if (opt)
        append_opt_record(&block, length, &alloc, uint16_t(cfg().udpbufsize), rcode, 0, 0);
    return block;
}
