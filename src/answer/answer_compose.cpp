// Composing the reply to a decoded query: the question section, then for
// every question the data from resolve_name with CNAME chains followed, the
// NS or SOA records of the enclosing zone for the authority section, the
// OPT record and address records as additional data, and the AA mark for
// replies built from local data only.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "answer/answer_internal.h"
#include "base/log.h"
#include "base/owned.h"
#include "config/config.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"

namespace {

// Hop budget handed to every resolution.
inline constexpr int RESOLVE_HOPS = 20;
// Size a normal reply block starts with.
inline constexpr uint32_t REPLY_START_SIZE = 256;

// How composing a part of the reply ended, apart from the rcode.
enum class compose_outcome : uint8_t {
    written,       // the part is in the reply
    out_of_memory, // memory ran out: the reply becomes a bare SERVFAIL
};
// The result of composing a part: its outcome, and the rcode the reply
// carries (ok: the next part follows).
struct [[nodiscard]] compose_result {
    compose_outcome outcome; // how the part ended
    dns_rcode rcode;         // the reply's rcode when written
};
constexpr compose_result composed(dns_rcode rc) { return {compose_outcome::written, rc}; }
inline constexpr compose_result COMPOSE_OUT_OF_MEMORY{compose_outcome::out_of_memory, dns_rcode::servfail};

bool qtype_supported(int qtype)
{
    if (qtype == T_MAILB || qtype == T_MAILA || qtype == T_ANY)
        return true;
    return cache_index(qtype) >= 0;
}

// The suffix of name with the given number of labels (at most its own).
const unsigned char *name_suffix(const unsigned char *name, int labels)
{
    for (int skip = rhn_label_count(name) - labels; skip > 0; skip--)
        name += 1 + name[0];
    return name;
}

// Appends the cent's set of that type to the answer section, owned by owner
// (the name asked, which differs from the cent's own for a wildcard).
bool answer_rrset(compose_state *s, const cent_t *cent, const unsigned char *owner, int type)
{
    if (cache_index(type) < 0)
        return true;
    const rrset_t *set = cent_records(cent, type);
    if (!set)
        return true;
    uint32_t ttl = decayed_ttl(set, s->now);
    int name_at = -1;
    if (type == T_NS || type == T_MD || type == T_MF || type == T_MB)
        name_at = 0;
    else if (type == T_MX)
        name_at = 2;
    else if (type == T_SRV)
        name_at = 6;
    return rrset_each_rotated(set, [&](const rr_t *rr) {
        uint32_t len = uint32_t(rr->len);
        const unsigned char *data = rr_data(rr);
        // Unique: a second question (or a chain) may reach a set again.
        if (!append_unique_rr(s, owner, type, ttl, len, data, SECTION_ANSWER))
            return false;
        if (name_at >= 0 && len > uint32_t(name_at))
            return queue_pending(s, 0, len - uint32_t(name_at), data + name_at, 0, nullptr);
        return true;
    });
}

bool answer_types(compose_state *s, const cent_t *cent, const unsigned char *owner, std::initializer_list<int> types)
{
    for (int t : types)
        if (!answer_rrset(s, cent, owner, t))
            return false;
    return true;
}

// Whether the cent answers the question itself (rather than through a CNAME).
bool has_answer_records(const cent_t *cent, int qtype)
{
    switch (qtype) {
    case T_ANY:
        return true;
    case T_MAILB:
        return cent_records(cent, T_MB) || cent_records(cent, T_MG) || cent_records(cent, T_MR);
    case T_MAILA:
        return cent_records(cent, T_MD) || cent_records(cent, T_MF);
    default:
        return cent_records(cent, qtype) != nullptr;
    }
}

// Whether target is name with the labels in front of its ancestor replaced
// by the DNAME data: the CNAME that DNAME makes for name (RFC 6672).
bool made_by_dname(const unsigned char *name, const unsigned char *ancestor, const rr_t *dname,
                   const unsigned char *target)
{
    size_t prefix = size_t(ancestor - name);
    int stored = stored_name_length(rr_data(dname), uint32_t(dname->len));
    if (stored < 0 || prefix + size_t(stored) > size_t(RHN_BUF_SIZE))
        return false;
    std::array<unsigned char, RHN_BUF_SIZE> made;
    std::memcpy(made.data(), name, prefix);
    std::memcpy(made.data() + prefix, rr_data(dname), size_t(stored));
    return rhn_equal(made.data(), target);
}

// A CNAME a server made from a DNAME comes with that DNAME: the cached DNAME
// of the closest ancestor goes into the answer in front of the CNAME, as it
// was received, when it makes the CNAME's target.
bool answer_source_dname(compose_state *s, const cent_t *cent, const unsigned char *owner)
{
    const rrset_t *cname = cent_records(cent, T_CNAME);
    if (!cname || stored_name_length(rr_data(cname->rrs), uint32_t(cname->rrs->len)) < 0 || owner[0] == 0)
        return true; // (the root has no ancestor)
    for (const unsigned char *up = owner + 1 + owner[0]; *up; up += 1 + *up) {
        std::array<unsigned char, RHN_BUF_SIZE> dname_owner;
        unique_rrset set = cache_lookup_rrset(process_cache(), up, T_DNAME, dname_owner.data());
        if (!set)
            continue;
        bool made = set->rrs && !(set->cflags & CF_NEGATIVE) && made_by_dname(owner, up, set->rrs,
                                                                                rr_data(cname->rrs));
        return !made || append_rr(&s->reply, dname_owner.data(), T_DNAME, decayed_ttl(set.get(), s->now),
                                  uint32_t(set->rrs->len), rr_data(set->rrs), SECTION_ANSWER, s->udp_limit);
    }
    return true;
}

// The answer records one cent gives to the question, owned by owner.
bool answer_cent(compose_state *s, const cent_t *cent, const unsigned char *owner, int qtype)
{
    if (qtype != T_ANY && qtype != T_CNAME && (qtype == T_MAILB || qtype == T_MAILA || !cent_records(cent, qtype)) &&
        (!answer_source_dname(s, cent, owner) || !answer_rrset(s, cent, owner, T_CNAME)))
        return false;
    if (cache_index(qtype) >= 0)
        return answer_rrset(s, cent, owner, qtype);
    if (qtype == T_MAILB)
        return answer_types(s, cent, owner, {T_MB, T_MG, T_MR});
    if (qtype == T_MAILA)
        return answer_types(s, cent, owner, {T_MD, T_MF});
    if (cent->dflags & DF_NEGATIVE)
        return true;
    if (cent->rrsets_ext) {
        for (int t : cacheable_types)
            if (!answer_rrset(s, cent, owner, t))
                return false;
    } else {
        for (int t : common_types)
            if (!answer_rrset(s, cent, owner, t))
                return false;
    }
    if (cent->generic)
        for (int i = 0; i < cent->generic->count; i++)
            if (!answer_rrset(s, cent, owner, cent->generic->types[size_t(i)]))
                return false;
    return true;
}

// The CNAME target to look up next, or null when the chain ends here.
const rr_t *cname_to_follow(const cent_t *cent, int qtype, bool rd)
{
    if (!rd || qtype == T_CNAME || qtype == T_ANY || (cent->dflags & DF_NEGATIVE))
        return nullptr;
    if (qtype != T_MAILB && qtype != T_MAILA && cent_records(cent, qtype))
        return nullptr;
    const rrset_t *cname = cent_records(cent, T_CNAME);
    if (!cname)
        return nullptr;
    if (cname->rrs->len > RHN_BUF_SIZE || stored_name_length(rr_data(cname->rrs), uint32_t(cname->rrs->len)) < 0)
        fatal_inconsistency("dns_answer", __LINE__, "follow_cname_chain: record too long");
    return cname->rrs;
}

// The TTL an SOA record of the set goes out with in a negative answer: the
// set's own, no more than the record's MINIMUM (RFC 2308 section 3) nor what
// is left of the negative data (left, unless NEGATIVE_LEFT_UNKNOWN), so that
// it counts down like the negative answer it stands for.
uint32_t negative_soa_ttl(const rrset_t *set, const rr_t *rr, time_t now, int64_t left)
{
    int64_t ttl = std::min<int64_t>(decayed_ttl(set, now), soa_minimum(rr));
    if (left != NEGATIVE_LEFT_UNKNOWN && left < ttl)
        ttl = left;
    return uint32_t(ttl);
}

// Queues every record of the set (NS or SOA) of the entry named owner; SOA
// records with their negative-answer TTL (left as for negative_soa_ttl).
bool queue_set(compose_state *s, const rrset_t *set, int type, const unsigned char *owner, int64_t left)
{
    uint32_t ttl = decayed_ttl(set, s->now);
    for (const rr_t *rr = set->rrs; rr; rr = rr->next) {
        uint32_t rr_ttl = type == T_SOA ? negative_soa_ttl(set, rr, s->now, left) : ttl;
        if (!queue_pending(s, type, uint32_t(rr->len), rr_data(rr), rr_ttl, owner))
            return false;
    }
    return true;
}

// Looks name up and queues its set of that type when it is usable; *used
// tells whether it was.
bool queue_from_lookup(compose_state *s, const unsigned char *name, int type, int64_t left, bool *used)
{
    std::array<unsigned char, RHN_BUF_SIZE> owner;
    unique_rrset set = cache_lookup_rrset(process_cache(), name, type, owner.data());
    *used = false;
    if (!set || (set->cflags & CF_NEGATIVE))
        return true;
    *used = true;
    return queue_set(s, set.get(), type, owner.data(), left);
}

// The NS records (when the cent answers the question) or the SOA records of
// the closest enclosing zone, queued for the authority section; the cent's
// own records go out owned by owner, as in the answer section.
bool queue_authority(compose_state *s, const cent_t *cent, const unsigned char *owner, int qtype)
{
    int type = has_answer_records(cent, qtype) ? T_NS : T_SOA;
    // Minimal responses: only a negative answer keeps its zone's SOA; an
    // answer (or an alias not followed) goes without the zone's records.
    if (cfg().minimal_responses && (type == T_NS || cent_records(cent, T_CNAME)))
        return true;
    int64_t left = negative_type_left(cent, qtype, s->now);
    const rrset_t *own = cent_rrset(cent, cache_index(type));
    if (own && !(own->cflags & CF_NEGATIVE))
        return queue_set(s, own, type, owner, left);
    int labels = type == T_NS ? cent->ns_labels : cent->soa_labels;
    int count = rhn_label_count(cent->name);
    const unsigned char *zone = labels == LABELS_UNKNOWN || labels >= count ? cent->name : name_suffix(cent->name, labels);
    bool used = false;
    if (!queue_from_lookup(s, zone, type, left, &used))
        return false;
    if (used || !(cent->dflags & DF_LOCAL))
        return true;
    const unsigned char *ancestor = cache_local_ancestor(process_cache(), cent->name, type);
    return !ancestor || queue_from_lookup(s, ancestor, type, left, &used);
}

// For a name error: the SOA records of the zone soa_labels names.
bool add_name_error_data(compose_state *s, const unsigned char *name, unsigned char soa_labels)
{
    if (soa_labels != LABELS_UNKNOWN && soa_labels < rhn_label_count(name)) {
        unique_cent zone(cache_lookup(process_cache(), name_suffix(name, soa_labels), nullptr));
        const rrset_t *soa = zone ? cent_records(zone.get(), T_SOA) : nullptr;
        bool ok = true;
        if (soa && !(soa->cflags & CF_NEGATIVE)) {
            int64_t left = name_error_left(name, s->now);
            for (const rr_t *rr = soa->rrs; ok && rr; rr = rr->next)
                ok = append_rr(&s->reply, zone->name, T_SOA, negative_soa_ttl(soa, rr, s->now, left),
                               uint32_t(rr->len), rr_data(rr), SECTION_AUTHORITY, s->udp_limit);
        }
        return ok;
    }
    return true;
}

// The OPT record that ends a reply with an error rcode for an EDNS client.
bool append_error_opt(compose_state *s, dns_rcode rc)
{
    if (!s->edns)
        return true;
    if (s->reply.len + OPT_RECORD_SIZE > DNS_MAX_MESSAGE) {
        s->reply.overflowed = true;
        return true;
    }
    return append_opt_record(&s->reply.block, &s->reply.len, &s->reply.alloc, uint16_t(cfg().udpbufsize),
                             rcode_wire(rc), 0, 0);
}

// Answers one question: written with ok, or with the rcode that ends the
// reply; or out of memory. *local is cleared when a cent used was not
// local data.
compose_result answer_question(compose_state *s, const question_t *q, bool rd, bool *local)
{
    cname_chain chain;
    cname_chain_start(&chain, question_name(q));
    for (;;) {
        const unsigned char *name = cname_chain_current(&chain);
        cent_t *out = nullptr;
        unsigned char soa_labels = LABELS_UNKNOWN;
        dns_rcode rc = client_rcode(resolve_name(name, q->qtype, &out, RESOLVE_HOPS, nullptr, s->now, &soa_labels));
        unique_cent cent(out);
        if (rc == dns_rcode::ok && !cent)
            rc = dns_rcode::servfail;
        if (rc != dns_rcode::ok) {
            if (rc == dns_rcode::nxdomain && !add_name_error_data(s, name, soa_labels))
                return COMPOSE_OUT_OF_MEMORY;
            return composed(rc);
        }
        if (!(cent->dflags & DF_LOCAL)) {
            *local = false;
            prefetch_note(cent.get(), q->qtype, s->now);
        }
        // A wildcard's records answer for the name asked (RFC 1034 4.3.3).
        const unsigned char *owner = rhn_equal(cent->name, name) ? cent->name : name;
        bool ok = answer_cent(s, cent.get(), owner, q->qtype);
        const rr_t *target = ok ? cname_to_follow(cent.get(), q->qtype, rd) : nullptr;
        if (target) {
            chain_step step = cname_chain_follow(&chain, rr_data(target));
            cent.reset();
            if (step != CHAIN_NEXT)
                return composed(dns_rcode::servfail); // a loop or a chain too long: the records so far, each once
            continue;
        }
        ok = ok && queue_authority(s, cent.get(), owner, q->qtype);
        return ok ? composed(dns_rcode::ok) : COMPOSE_OUT_OF_MEMORY;
    }
}

// Writes the question section; false when memory ran out or the section
// would not fit in a message.
bool write_questions(compose_state *s, const decoded_query *q)
{
    reply_buf *r = &s->reply;
    for (chain_node *n = q->questions.head; n; n = n->next) {
        const question_t *qt = question_of(n);
        const unsigned char *name = question_name(qt);
        if (!msgbuf_reserve(&r->block, r->len, &r->alloc, uint32_t(rhn_length(name)) + 4))
            return false;
        unsigned char *at = r->block + MSGBUF_PREFIX + r->len;
        unsigned written = compress_name(name, at, int(r->len), &r->names);
        if (written == 0 || r->len + written + 4 > DNS_MAX_MESSAGE)
            return false;
        put_u16(at + written, qt->qtype);
        put_u16(at + written + 2, qt->qclass);
        r->len += written + 4;
        dns_hdr_inc_count(r->block + MSGBUF_PREFIX, DNS_QDCOUNT);
    }
    return true;
}

void debug_questions(const decoded_query *q)
{
    if (!q->questions.head) {
        log_debug("Query contains no questions.\n");
        return;
    }
    log_debug("Questions are:\n");
    for (chain_node *n = q->questions.head; n; n = n->next) {
        const question_t *qt = question_of(n);
        std::array<char, 1024> text;
        rhn_to_text(question_name(qt), text.data(), text.size());
        log_debug_cont("\tqc=%s (%u), qt=%s (%u), query=\"%s\"\n", rr_class_name(qt->qclass), unsigned(qt->qclass),
                       query_type_name(qt->qtype), unsigned(qt->qtype), text.data());
    }
}

bool all_questions_supported(const decoded_query *q)
{
    for (chain_node *n = q->questions.head; n; n = n->next) {
        const question_t *qt = question_of(n);
        if (!qtype_supported(qt->qtype) || (qt->qclass != C_IN && qt->qclass != C_ANY))
            return false;
    }
    return true;
}

// Starts the reply: a 256-byte block with the header for this query.
bool start_reply(reply_buf *r, const unsigned char *query)
{
    r->block = static_cast<unsigned char *>(std::calloc(1, REPLY_START_SIZE));
    if (!r->block)
        return false;
    r->alloc = REPLY_START_SIZE;
    r->len = DNS_HEADER_SIZE;
    unsigned char *msg = r->block + MSGBUF_PREFIX;
    msg[0] = query[0];
    msg[1] = query[1];
    dns_hdr_set_flags(msg, uint16_t(DNS_QR | DNS_RA | (dns_hdr_flags(query) & DNS_RD)));
    return true;
}

// Answers every question and writes the authority and additional sections:
// written with the reply's rcode, or out of memory.
compose_result compose_sections(compose_state *s, const decoded_query *q, bool rd)
{
    bool local = true;
    for (chain_node *n = q->questions.head; n; n = n->next) {
        compose_result r = answer_question(s, question_of(n), rd, &local);
        if (r.outcome == compose_outcome::written && r.rcode == dns_rcode::ok)
            continue;
        if (r.outcome == compose_outcome::written && !append_error_opt(s, r.rcode))
            return COMPOSE_OUT_OF_MEMORY;
        return r;
    }
    if (!write_authority(s))
        return COMPOSE_OUT_OF_MEMORY;
    uint32_t room = s->udp_limit ? *s->udp_limit : DNS_MAX_MESSAGE;
    if (s->reply.len + OPT_RECORD_SIZE <= room) {
        if (s->edns && !append_opt_record(&s->reply.block, &s->reply.len, &s->reply.alloc,
                                          uint16_t(cfg().udpbufsize), 0, 0, 0))
            return COMPOSE_OUT_OF_MEMORY;
        // Minimal responses: the OPT record is all the additional data.
        if (!cfg().minimal_responses && !write_additional(s))
            return COMPOSE_OUT_OF_MEMORY;
    }
    if (local)
        dns_hdr_set_flag(s->reply.block + MSGBUF_PREFIX, DNS_AA, true);
    return composed(dns_rcode::ok);
}

// The reply to a query that passed decoding; null only when no memory was left.
unsigned char *compose_reply(const unsigned char *query, uint32_t n, const decoded_query *q, uint32_t *udp_limit,
                             uint32_t *length, int *rcode_out)
{
    if (debug_on)
        debug_questions(q);
    if (!q->questions.head)
        return error_reply(query, n, dns_rcode::format, q, length, rcode_out);
    compose_state s{};
    s.udp_limit = udp_limit;
    s.now = time(nullptr);
    s.edns = q->edns.present;
    compose_result r = COMPOSE_OUT_OF_MEMORY;
    if (!start_reply(&s.reply, query) || !write_questions(&s, q)) {
        r = COMPOSE_OUT_OF_MEMORY;
    } else if (!all_questions_supported(q)) {
        DEBUG_MSG("Unsupported QTYPE or QCLASS.\n");
        r = append_error_opt(&s, dns_rcode::notimp) ? composed(dns_rcode::notimp) : COMPOSE_OUT_OF_MEMORY;
    } else {
        r = compose_sections(&s, q, dns_hdr_flag(query, DNS_RD));
    }
    entry_list_free(s.reply.names); // the compression table is done with
    unique_malloc<unsigned char> block(s.reply.block);
    if (r.outcome == compose_outcome::out_of_memory)
        return error_reply(query, n, dns_rcode::servfail, q, length, rcode_out);
    unsigned char *msg = block.get() + MSGBUF_PREFIX;
    dns_hdr_set_rcode(msg, rcode_wire(r.rcode));
    if (s.reply.overflowed)
        dns_hdr_set_flag(msg, DNS_TC, true);
    if (rcode_out)
        *rcode_out = rcode_wire(r.rcode);
    *length = s.reply.len;
    return block.release();
}

} // namespace

dns_rcode client_rcode(dns_rcode resolved)
{
    return rcode_wire(resolved) > DNS_RCODE_MASK ? dns_rcode::servfail : resolved;
}

unsigned char *process_query(const unsigned char *query, uint32_t *length, uint32_t *udp_limit, int *rcode)
{
    uint32_t n = *length;
    header_check checked = check_header(query, n);
    if (checked.outcome == header_outcome::ignored)
        return nullptr;
    if (n < DNS_HEADER_SIZE)
        return error_reply(query, n, checked.rcode, nullptr, length, rcode);
    // A query failing the header checks is still decoded as far as it goes:
    // its error reply echoes the question and the OPT record.
    decoded_query q{};
    dns_rcode decoded = decode_query(query, n, &q, udp_limit);
    dns_rcode rc = checked.rcode == dns_rcode::ok ? decoded : checked.rcode;
    unsigned char *reply = rc != dns_rcode::ok ? error_reply(query, n, rc, &q, length, rcode)
                                               : compose_reply(query, n, &q, udp_limit, length, rcode);
    decoded_query_free(&q);
    return reply;
}
