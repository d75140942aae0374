// What the transport does with a complete reply: header checks, marking the
// server up, and the choice by reply code between handing the reply to the
// reply processing, retrying without RD or without EDNS, using an error
// reply's answer tentatively, and discarding it.
#include <array>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "dns/dns.h"
#include "status/servers.h"
#include "upstream/dns_query.h"
#include "upstream/transport_internal.h"

static unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }

bool reply_same_question(const unsigned char *query, size_t query_len, const unsigned char *reply, size_t n,
                   bool case_exact)
{
    if (dns_hdr_qdcount(query) == 0)
        return true;
    if (dns_hdr_qdcount(reply) == 0) {
        int rc = dns_hdr_rcode(reply);
        return rc == RC_FORMAT || rc == RC_SERVFAIL || rc == RC_NOTIMP || rc == RC_REFUSED;
    }
    if (dns_hdr_qdcount(reply) != 1)
        return false;
    size_t pos = DNS_HEADER_SIZE; // the query's name is uncompressed, so the reply's must be too
    for (;;) {
        if (pos >= query_len || pos >= n || reply[pos] != query[pos])
            return false;
        size_t label = query[pos];
        if (label == 0)
            break;
        if (label > 63 || pos + 1 + label > query_len || pos + 1 + label > n)
            return false;
        for (size_t k = pos + 1; k <= pos + label; k++)
            if (reply[k] != query[k] && (case_exact || fold(reply[k]) != fold(query[k])))
                return false;
        pos += 1 + label;
    }
    pos++;
    return pos + 4 <= query_len && pos + 4 <= n && std::memcmp(query + pos, reply + pos, 4) == 0;
}

// A reply that is not used: both buffers released, the query done with rc.
static step_result discard_reply(qserv_t *qs, const qserv_outputs &out, dns_rcode rc)
{
    qserv_release_buffers(qs);
    if (out.cent)
        DEBUG_MSG("Discarding reply from server %s\n", QS_SERVER(qs));
    return step_end(query_done(rc));
}

// The header checks; true when the reply may be used.
static bool reply_header_ok(const qserv_t *qs)
{
    const unsigned char *msg = qs->reply_msg.get();
    if (qs->reply_len < DNS_HEADER_SIZE) {
        DEBUG_MSG("Message too short!\n");
        return false;
    }
    if (dns_hdr_id(msg) != qs->id) {
        DEBUG_MSG("ID mismatch: expected %04x, got %04x!\n", unsigned(qs->id), unsigned(dns_hdr_id(msg)));
        return false;
    }
    if (!dns_hdr_flag(msg, DNS_QR)) {
        DEBUG_MSG("The QR bit indicates this is a query, not a response!\n");
        return false;
    }
    if (dns_hdr_opcode(msg) != OPCODE_QUERY) {
        DEBUG_MSG("Not a reply to a standard query (opcode=%u).\n", unsigned(dns_hdr_opcode(msg)));
        return false;
    }
    if (debug_on) {
        std::array<char, 32> flags;
        int rc = dns_hdr_rcode(msg);
        log_debug("rcode=%u (%s), flags:%s\n", unsigned(rc), rcode_text(rc), header_flags_text(msg, flags.data()));
    }
    if (dns_hdr_flag(msg, DNS_Z)) {
        DEBUG_MSG("Malformed response (nonzero Z bit).\n");
        return false;
    }
    return true;
}

// A question sent in random case must come back letter for letter (over UDP
// another reply was waited for); the reply's question then gets the name's
// own case back, and with it every name compressed against it. False when
// the question differs.
static bool restore_question_case(qserv_t *qs, const unsigned char *name)
{
    const unsigned char *query = qs->query_msg.get() + MSGBUF_PREFIX;
    if (!reply_same_question(query, qs->query_len, qs->reply_msg.get(), qs->reply_len, true)) {
        DEBUG_MSG("Question of the reply from %s is not the one asked, letter for letter.\n", QS_SERVER(qs));
        return false;
    }
    if (dns_hdr_qdcount(qs->reply_msg.get()) == 1)
        std::memcpy(qs->reply_msg.get() + DNS_HEADER_SIZE, name, size_t(rhn_length(name)));
    return true;
}

// Hands an accepted reply to the reply processing, which releases it.
static step_result use_reply(qserv_t *qs, const qserv_outputs &out, dns_rcode rcode)
{
    int query_rd = dns_hdr_flag(qs->query_msg.get() + MSGBUF_PREFIX, DNS_RD);
    qs->query_msg.reset();
    return step_end(process_reply(qs, out.name, out.qtype, rcode, query_rd, out.cent, out.ns_list, out.soa_labels));
}

// Retries the query without its OPT record (STEP_NEXT), or discards.
static step_result retry_without_edns(qserv_t *qs, const qserv_outputs &out, dns_rcode rcode)
{
    DEBUG_MSG("Server %s returned error code: %s. Maybe cannot handle EDNS? Querying with empty additional "
              "section.\n",
              QS_SERVER(qs), rcode_text(rcode));
    unsigned char *msg = qs->query_msg.get() + MSGBUF_PREFIX;
    unsigned len = strip_opt_record(msg, qs->query_len);
    if (len == 0 || dns_hdr_arcount(msg) != 0) {
        DEBUG_MSG("Internal error: could not remove additional section from query to server %s\n", QS_SERVER(qs));
        return discard_reply(qs, out, rcode);
    }
    qs->query_len = uint16_t(len);
    put_u16(qs->query_msg.get(), qs->query_len);
    qs->edns = 0;
    qs->reply_msg.reset();
    return qserv_restart(qs);
}

static bool is_error_rcode(dns_rcode rcode)
{
    return rcode == dns_rcode::servfail || rcode == dns_rcode::notimp || rcode == dns_rcode::refused;
}

step_result qserv_handle_reply(qserv_t *qs, const qserv_outputs &out)
{
    qserv_close(qs);
    qs->state = QSTATE_FINISHED;
    DEBUG_MSG("Received reply from %s (msg len=%u).\n", QS_SERVER(qs), unsigned(qs->reply_len));
    if (!reply_header_ok(qs))
        return discard_reply(qs, out, dns_rcode::servfail);
    if (qs->case_random && out.name && !restore_question_case(qs, out.name))
        return discard_reply(qs, out, dns_rcode::servfail);
    if (qs->mark_on_reply) {
        mark_server({&qs->addr.sin_addr, 1}, 1);
        qs->mark_on_reply = 0;
    }
    const unsigned char *reply = qs->reply_msg.get();
    const unsigned char *query = qs->query_msg.get() + MSGBUF_PREFIX;
    dns_rcode rcode = dns_hdr_rcode_of(reply);
    if (!out.cent) {
        qserv_release_buffers(qs);
        return step_end(query_done(rcode));
    }
    if (rcode == dns_rcode::ok || rcode == dns_rcode::nxdomain)
        return use_reply(qs, out, rcode);
    if (is_error_rcode(rcode) && dns_hdr_flag(query, DNS_RD) && !dns_hdr_flag(reply, DNS_RA)) {
        DEBUG_MSG("Server %s returned error code: %s. Maybe does not support recursive query? Querying "
                  "non-recursively.\n",
                  QS_SERVER(qs), rcode_text(rcode));
        dns_hdr_set_flag(qs->query_msg.get() + MSGBUF_PREFIX, DNS_RD, false);
        qs->reply_msg.reset();
        return qserv_restart(qs);
    }
    if ((rcode == dns_rcode::notimp || rcode == dns_rcode::refused || rcode == dns_rcode::format) && qs->edns &&
        dns_hdr_arcount(query))
        return retry_without_edns(qs, out, rcode);
    if (is_error_rcode(rcode) && dns_hdr_ancount(reply) && qs->auth_mode == AUTHMODE_DELEGATED) {
        DEBUG_MSG("Server %s returned error code: %s, but the answer section is not empty. Using the answer "
                  "tentatively.\n",
                  QS_SERVER(qs), rcode_text(rcode));
        qs->failure = FAIL_REPORTED;
        return use_reply(qs, out, rcode);
    }
    return discard_reply(qs, out, rcode);
}
