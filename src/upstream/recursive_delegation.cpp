// Following a delegation: turns the name servers a reply named into a list of
// delegated servers, resolving their addresses through the full resolution
// path. Local NS records override the reply's, a name server whose address
// look-up would recurse into itself is skipped, and this host and servers
// already asked along the descent are never queried.
#include <cstring>

#include "base/local_addr.h"
#include "base/log.h"
#include "cache/cache.h"
#include "dns/dns.h"
#include "upstream/resolve.h"

namespace {

inline constexpr int DELEGATED_PORT = 53;

// State of one follow_delegation call.
struct follow_t {
    const reply_context_t *rc;       // the question and the lists of the descent
    const qserv_t *qs;               // the query whose reply is followed
    qserv_list *delegated;           // the list being built
    const unsigned char *zone;       // zone of the current ns_list entry
    bool skip_zone;                  // the current zone's entries are not used
    int added;                       // servers added
    bool failed;                     // memory ran out
};

// Stops the address look-up of a server named like a question in progress.
bool lookup_would_recurse(const follow_t *f, const unsigned char *server)
{
    if (f->rc->qtype == T_A && rhn_equal(f->rc->name, server))
        return true;
    for (const lookup_ctx_t *c = f->rc->chain; c; c = c->next)
        if (c->qtype == T_A && rhn_equal(c->name, server))
            return true;
    return false;
}

bool address_of(const follow_t *f, const unsigned char *server, in_addr *addr)
{
    lookup_ctx_t here{f->rc->name, f->rc->qtype, f->rc->chain};
    cent_t *found = nullptr;
    if (resolve_name(server, T_A, &found, f->rc->hops - 1, &here, time(nullptr), nullptr) != dns_rcode::ok)
        return false;
    unique_cent cent(found);
    const rrset_t *set = cent_rrset(cent.get(), cache_index(T_A));
    bool ok = set && set->rrs && set->rrs->len == 4;
    if (ok)
        std::memcpy(addr, rr_data(set->rrs), 4);
    return ok;
}

bool list_has_address(const qserv_list *list, in_addr addr, bool finished_only)
{
    if (!list)
        return false;
    for (const qserv_t &q : *list) {
        if (q.addr.sin_addr.s_addr == addr.s_addr && (!finished_only || q.state == QSTATE_FINISHED))
            return true;
    }
    return false;
}

bool already_queried(const follow_t *f, in_addr addr)
{
    if (list_has_address(f->rc->servers, addr, true))
        return true;
    for (const qserv_chain_t *c = f->rc->qchain; c; c = c->next)
        if (list_has_address(c->list, addr, true))
            return true;
    return false;
}

void add_server(follow_t *f, const unsigned char *server)
{
    text_buf_t buf;
    in_addr addr;
    if (lookup_would_recurse(f, server)) {
        // Looking it up would need itself, but the referral's glue may have
        // brought the address: the cache is asked, nobody else.
        if (!cached_address(server, time(nullptr), &addr)) {
            DEBUG_MSG("Not looking up address for name server \"%s\": risk of infinite recursion.\n",
                      name_text(server, buf));
            return;
        }
    } else if (!address_of(f, server, &addr)) {
        return;
    }
    if (is_local_addr(addr) || list_has_address(f->delegated, addr, false))
        return;
    if (already_queried(f, addr)) {
        DEBUG_MSG("Not trying name server %s, already queried.\n", addr_text(addr, buf));
        return;
    }
    const qserv_t *qs = f->qs;
    // The trust of the replying server is not passed on; the mark of data
    // learnt from the root servers down is, so that the delegations found
    // below them can start later resolutions.
    unsigned flags = qs->cent_flags & ~unsigned(CF_LOCAL | CF_AUTH | CF_ADDITIONAL);
    const reject_info_t *reject = qs->reject && qs->reject->reject_recursively ? qs->reject : nullptr;
    if (!add_qserv(f->delegated, addr, DELEGATED_PORT, qs->timeout, flags, 0, qs->lean_query, qs->edns,
                   AUTHMODE_DELEGATED, 0, !cfg().paranoid, f->zone, reject)) {
        f->failed = true;
        return;
    }
    ++f->added;
}

// A server of the hierarchy can only delegate below the zone it was asked
// for (the root for a root server): a referral to that zone itself or above
// it, AA flag or not, comes from a lame server and leads nowhere.
bool leads_down(const qserv_t *qs, const unsigned char *zone)
{
    static constexpr unsigned char root[] = {0};
    if (qs->auth_mode < AUTHMODE_DELEGATED)
        return true;
    return rhn_strictly_below(zone, qs->nsdomain ? qs->nsdomain : root);
}

// The first entry of a zone: decides whether its entries are used, and uses
// the local NS records of the zone instead when there are any.
void start_zone(follow_t *f, const ns_entry_t &e)
{
    f->zone = e.zone;
    f->skip_zone = false;
    if (!leads_down(f->qs, e.zone)) {
        text_buf_t sbuf, zbuf;
        DEBUG_MSG("Lame referral from %s: the %s domain is not below the zone the server was asked for.\n",
                  server_text(f->qs, sbuf), name_text(e.zone, zbuf));
        f->skip_zone = true;
        return;
    }
    if (cfg().paranoid && !rhn_encloses(e.zone, f->rc->name)) {
        text_buf_t sbuf, zbuf, nbuf;
        DEBUG_MSG("The name server %s is responsible for the %s domain, which does not match %s\n",
                  name_text(e.server, sbuf), name_text(e.zone, zbuf), name_text(f->rc->name, nbuf));
        f->skip_zone = true;
        return;
    }
    unique_rrset local(cache_copy_local_rrset(process_cache(), e.zone, T_NS));
    if (!local)
        return;
    for (const rr_t *rr = local->rrs; rr && !f->failed; rr = rr->next)
        add_server(f, rr_data(rr));
    f->skip_zone = true;
}

// With AA set the reply is final unless it delegates, below the zone the
// server is responsible for, to a zone that holds the name.
bool authoritative_final(const follow_t *f, entry_list *ns_list)
{
    const qserv_t *qs = f->qs;
    if (!qs->nsdomain || !ns_list)
        return true;
    const unsigned char *first_zone = nullptr;
    bool final = false;
    entry_list_each(ns_list, [&](unsigned char *payload) {
        ns_entry_t e = ns_entry_parse(payload);
        if (!e.zone)
            return;
        if (!first_zone)
            first_zone = e.zone;
        if (!rhn_strictly_below(e.zone, qs->nsdomain) || !rhn_encloses(e.zone, f->rc->name))
            final = true;
    });
    if (final)
        return true;
    text_buf_t sbuf, dbuf, zbuf;
    DEBUG_MSG("The name server %s which is responsible for the %s domain, raised the aa flag, but appears to "
              "delegate to the sub-domain %s\n",
              server_text(qs, sbuf), name_text(qs->nsdomain, dbuf), name_text(first_zone, zbuf));
    return false;
}

} // namespace

reply_verdict follow_delegation(const reply_context_t *rc, const qserv_t *qs, entry_list *ns_list,
                                qserv_list *delegated)
{
    follow_t f{rc, qs, delegated, nullptr, false, 0, false};
    if (qs->aa && !qs->referral && authoritative_final(&f, ns_list))
        return reply_verdict::final;
    if (rc->hops <= 0) {
        DEBUG_MSG("Maximum hops count reached; not trying any more name servers.\n");
        return reply_verdict::not_final;
    }
    entry_list_each(ns_list, [&](unsigned char *payload) {
        ns_entry_t e = ns_entry_parse(payload);
        if (f.failed)
            return;
        if (e.zone)
            start_zone(&f, e);
        if (!f.skip_zone && f.zone)
            add_server(&f, e.server);
    });
    if (f.failed)
        return reply_verdict::out_of_memory;
    if (f.added > 0)
        return reply_verdict::final;
    text_buf_t sbuf;
    DEBUG_MSG("No remaining authoritative name servers to try in authority section from %s.\n", server_text(qs, sbuf));
    return reply_verdict::not_final;
}
