// Reading a reply: the question must repeat the one asked, then the answer,
// authority and additional sections become cent lists, with the OPT record
// checked against the header's reply code. A truncated reply is used as far
// as it could be read.
#include <array>

#include "base/log.h"
#include "cache/cache_entry.h"
#include "config/config.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"
#include "upstream/reply_internal.h"
#include "upstream/transport_internal.h"

// Checks the question section; on success *pos and *left are behind it.
static bool question_matches(reply_ctx &c, const unsigned char **pos, size_t *left)
{
    const qserv_t *qs = c.qs;
    if (dns_hdr_qdcount(c.msg) != 1) {
        DEBUG_MSG("Bad number of query records in answer from %s\n", QS_SERVER(qs));
        return false;
    }
    std::array<unsigned char, RHN_BUF_SIZE> qname;
    if (decompress_name(c.msg, c.msg_len, pos, left, qname.data(), nullptr) != wire_result::ok) {
        DEBUG_MSG("Cannot decompress QNAME in answer from %s\n", QS_SERVER(qs));
        return false;
    }
    if (!rhn_equal(qname.data(), c.name)) {
        DEBUG_MSG("Answer from %s does not match query.\n", QS_SERVER(qs));
        return false;
    }
    if (*left < 4) {
        DEBUG_MSG("Format error in reply from %s (message truncated in qtype or qclass).\n", QS_SERVER(qs));
        return false;
    }
    unsigned got = get_u16(*pos);
    unsigned expected = qs->lean_query ? unsigned(c.qtype) : unsigned(T_ANY);
    if (got != expected) {
        DEBUG_MSG("qtype in answer (%u) from %s does not match expected qtype (%u).\n", got, QS_SERVER(qs),
                  expected);
        return false;
    }
    *pos += 4;
    *left -= 4;
    return true;
}

static void report_section_opts(const reply_ctx &c, int section, int count, const opt_info_t &opt)
{
    if (count == 0 || !debug_on)
        return;
    if (section == SECT_ANSWER)
        log_debug("Answer section in reply contains %d OPT pseudo-RRs!\n", count);
    else if (section == SECT_AUTHORITY)
        log_debug("Authority section in reply contains %d OPT pseudo-RRs!\n", count);
    else {
        if (count > 1)
            log_debug("Additional section in reply contains %d OPT pseudo-RRs!\n", count);
        log_debug("Reply from %s contains OPT pseudosection: EDNS version = %u, udp size = %u, flag DO=%u\n",
                  QS_SERVER(c.qs), unsigned(opt.edns_version), unsigned(opt.udp_size), unsigned(opt.do_flag));
    }
}

// The three sections in order; each after the first only when the previous
// one was read completely.
static read_result read_records(reply_ctx &c, const unsigned char *pos, size_t left)
{
    const std::array<unsigned, SECT_COUNT> flags = {c.answer_flags, c.answer_flags | CF_ADDITIONAL,
                                                    c.answer_flags | CF_ADDITIONAL};
    opt_info_t opt{};
    int opts_seen = 0;
    read_result rc = read_result::ok;
    for (int s = 0; s < SECT_COUNT && rc == read_result::ok; ++s) {
        int count = dns_hdr_count(c.msg, DNS_ANCOUNT + s);
        if (s > 0 && count == 0)
            continue;
        int opts = 0;
        rc = rrs2cent(c.msg, c.msg_len, &pos, &left, count, flags[s], c.now, &c.lists[s], &opts, &opt);
        report_section_opts(c, s, opts, opt);
        opts_seen += opts;
    }
    if (opts_seen && rcode_from_wire(opt.ext_rcode) != c.rcode) {
        DEBUG_MSG("Reply from %s contains unexpected EDNS rcode %u (%s)!\n", QS_SERVER(c.qs),
                  unsigned(opt.ext_rcode), rcode_text(opt.ext_rcode));
        c.rcode = rcode_from_wire(opt.ext_rcode);
        if (c.qs->failure == FAIL_NONE)
            c.qs->failure = FAIL_INCONSISTENT;
    }
    return rc;
}

query_result reply_read_sections(reply_ctx &c)
{
    qserv_t *qs = c.qs;
    const unsigned char *pos = c.msg + DNS_HEADER_SIZE;
    size_t left = c.msg_len - DNS_HEADER_SIZE;
    if (!question_matches(c, &pos, &left))
        return QUERY_SERVFAIL;
    bool tc = dns_hdr_flag(c.msg, DNS_TC);
    qs->aa = c.reply_aa && qs->failure == FAIL_NONE;
    qs->tc = tc;
    c.authoritative = qs->aa && !tc;
    c.answer_flags = qs->cent_flags | (c.authoritative ? CF_AUTH : 0);
    unsigned dflags = c.authoritative && c.qtype == T_ANY ? DF_AUTH : 0;
    // A cache's reply to ANY may hold any subset of the name's sets, with
    // TTLs run down: its data is trusted less than an answer to the type.
    if (c.qtype == T_ANY && !c.authoritative) {
        c.answer_flags |= CF_ANYREPLY;
        dflags |= DF_ANYREPLY;
    }
    if (!ga_add(c.lists[SECT_ANSWER], cent_release))
        return QUERY_OUT_OF_MEMORY;
    if (!cent_init(reply_main(c), c.name, 0, 0, dflags)) {
        c.lists[SECT_ANSWER]->count = 0;
        return QUERY_OUT_OF_MEMORY;
    }
    switch (read_records(c, pos, left)) {
    case read_result::ok:
        return query_done(dns_rcode::ok);
    case read_result::truncated:
        if (tc)
            return query_done(dns_rcode::ok); // used as far as it could be read
        DEBUG_MSG("Format error in reply from %s (message unexpectedly truncated).\n", QS_SERVER(qs));
        return QUERY_SERVFAIL;
    case read_result::malformed:
        DEBUG_MSG("Format error in reply from %s.\n", QS_SERVER(qs));
        return QUERY_SERVFAIL;
    case read_result::out_of_memory:
        break;
    }
    DEBUG_MSG("Out of memory while processing reply from %s.\n", QS_SERVER(qs));
    return QUERY_OUT_OF_MEMORY;
}
