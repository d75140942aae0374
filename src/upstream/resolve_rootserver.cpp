// Root-server discovery: the small resolution path through the servers of one
// section (used by the server status thread), and the look-up of the root
// name servers and their addresses with it.
#include <cstring>

#include "base/log.h"
#include "cache/cache.h"
#include "dns/dns.h"
#include "upstream/resolve.h"

namespace {

inline constexpr unsigned char ROOT_NAME[] = "";

// Asks the servers and merges the answer; ok with *cent_out, or another rcode.
dns_rcode ask_servers(const grow_array<upstream_addr> *addrs, int port, int edns, int timeout,
                      const unsigned char *name, int qtype, cent_t **cent_out)
{
    // A failed add ends in servfail without asking the servers already listed.
    qserv_list list;
    for (uint32_t i = 0; i < ga_count(addrs); ++i) {
        if (!add_qserv(&list, ga_at(addrs, i).address, port, timeout, 0, 0, 1, edns, AUTHMODE_PROXY, 0, 1, nullptr,
                       nullptr))
            return dns_rcode::servfail;
    }
    cent_t *out = nullptr;
    dns_rcode rc = p_recursive_query(&list, name, qtype, &out, nullptr, 0, nullptr, nullptr, nullptr);
    list.clear();
    if (rc != dns_rcode::ok)
        return rc;
    // From here answer owns the reply; the merge only gets a borrowed pointer, so the local copy
    // is still there to return if the look-up below finds nothing.
    unique_cent answer(out);
    cache_merge(process_cache(), answer.get());
    // Prefers the entry as the cache holds it after the merge; reset then frees the reply's own
    // copy.
    if (cent_t *merged = cache_lookup(process_cache(), name, nullptr)) {
        answer.reset(merged);
    } else {
        DEBUG_MSG("simple_dns_cached_resolve: merging answer with cache failed, using local cent copy.\n");
    }
    *cent_out = answer.release();
    return dns_rcode::ok;
}

// The first record of the cent's non-empty set of type, or null.
const rr_t *first_record(const cent_t *cent, int type)
{
    if (cent->dflags & DF_NEGATIVE)
        return nullptr;
    const rrset_t *set = cent_rrset(cent, cache_index(type));
    // The record still belongs to the cent, so the caller must keep that cent alive while using
    // the pointer.
    return set ? set->rrs : nullptr;
}

// Resolves one root server's address: true with *addr, false on failure.
bool root_server_address(const grow_array<upstream_addr> *addrs, int port, int edns, int timeout,
                         const unsigned char *server, in_addr *addr)
{
    text_buf_t nbuf;
    cent_t *found = nullptr;
    dns_rcode rc = simple_dns_cached_resolve(addrs, port, edns, timeout, server, T_A, &found);
    if (rc != dns_rcode::ok) {
        DEBUG_MSG("Simple query for %s type A failed (rc: %s)\n", name_text(server, nbuf), rcode_text(rc));
        return false;
    }
    unique_cent cent(found);
    const rr_t *rr = first_record(cent.get(), T_A);
    // The length check keeps the four-byte copy within the record's data.
    bool ok = rr && rr->len == 4;
    if (ok)
        std::memcpy(addr, rr_data(rr), 4);
    if (!ok || addr->s_addr == 0) {
        DEBUG_MSG("Failed to obtain address of root server %s in dns_rootserver_resolv()\n", name_text(server, nbuf));
        return false;
    }
    return true;
}

} // namespace

// Tries the cache first and asks the servers in addrs only when check_cache gives none of the
// verdicts local, nxdomain or use_cached. *cent_out is written only on ok, and the caller then
// owns the cent; on any other rcode it keeps its old value.
dns_rcode simple_dns_cached_resolve(const grow_array<upstream_addr> *addrs, int port, int edns, int timeout,
                                    const unsigned char *name, int qtype, cent_t **cent_out)
{
    text_buf_t nbuf;
    DEBUG_MSG("Starting simple cached resolve for: %s, query %s\n", name_text(name, nbuf), query_type_name(qtype));
    cent_t *out = nullptr;
    cache_verdict check = check_cache(name, qtype, &out, nullptr, time(nullptr), nullptr);
    // Takes ownership at once, so whatever cent came with the verdict is freed on the early
    // returns.
    unique_cent cent(out);
    // Local data leaves before the negative check further down, so a negative local cent would be
    // returned with ok; first_record copes with that by testing the flag itself.
    if (check == cache_verdict::local) {
        *cent_out = cent.release();
        return dns_rcode::ok;
    }
    if (check == cache_verdict::nxdomain)
        return dns_rcode::nxdomain;
    if (check == cache_verdict::use_cached) {
        DEBUG_MSG("Using cached record.\n");
    } else {
        cent.reset();
        DEBUG_MSG("Trying name servers.\n");
        // The reset above freed the cent that out may still point to.
        out = nullptr;
        if (dns_rcode rc = ask_servers(addrs, port, edns, timeout, name, qtype, &out); rc != dns_rcode::ok)
            return rc;
        cent.reset(out);
    }
    // Cached and freshly fetched cents both pass here: a negative one is reported as nxdomain and
    // freed, not handed out.
    if (cent->dflags & DF_NEGATIVE)
        return dns_rcode::nxdomain;
    *cent_out = cent.release();
    return dns_rcode::ok;
}

// Looks up the root's NS set, then an A record for each server named in it, all through
// simple_dns_cached_resolve. Null means the NS query failed, memory ran out or too many addresses
// were missing.
grow_array<in_addr> *dns_rootserver_resolv(const grow_array<upstream_addr> *addrs, int port, int edns, int timeout)
{
    cent_t *found = nullptr;
    dns_rcode rc = simple_dns_cached_resolve(addrs, port, edns, timeout, ROOT_NAME, T_NS, &found);
    if (rc != dns_rcode::ok) {
        DEBUG_MSG("Simple query for root domain type NS failed (rc: %s)\n", rcode_text(rc));
        return nullptr;
    }
    unique_cent root(found);
    ga_owned<in_addr> result;
    unsigned failed = 0;
    bool oom = false;
    // The records live inside root, which therefore has to outlast this loop. One unresolved
    // server is only counted, while running out of memory ends the loop.
    for (const rr_t *rr = first_record(root.get(), T_NS); rr && !oom; rr = rr->next) {
        in_addr a;
        if (!root_server_address(addrs, port, edns, timeout, rr_data(rr), &a)) {
            ++failed;
        } else if (!ga_add(result)) {
            DEBUG_MSG("Out of memory in dns_rootserver_resolv()\n");
            oom = true;
        } else {
            ga_last(result) = a;
        }
    }
    if (oom)
        return nullptr;
    // At least half of the servers must have resolved: of 13, 7 found and 6 failed is accepted, 6
    // found and 7 failed is rejected, and a tie passes.
    if (ga_count(result) < failed) {
        DEBUG_MSG("Too many root-server resolve failures (%u succeeded, %u failed), rejecting the result.\n",
                  ga_count(result), failed);
        return nullptr;
    }
    return result.release(); // the status thread frees it with ga_free
}
