// Pieces of the query transport shared by its files: the step results that
// keep the state machine going within one qserv_step call, the ways a query
// ends, and the per-state steps.
#pragma once

#include <array>
#include <cstddef>
#include <netinet/in.h>

#include "upstream/dns_query.h"

struct cent_t;

// What a per-state step asks of the state machine.
enum class step_kind : uint8_t {
    next,  // the state changed: run the next step at once
    reply, // a complete reply is in reply_msg, reply_len set
    end,   // qserv_step returns result
};
// The result of a per-state step.
struct [[nodiscard]] step_result {
    step_kind kind;      // what comes next
    query_result result; // qserv_step's result when kind is end
};
constexpr step_result step_end(query_result r) { return {step_kind::end, r}; }
inline constexpr step_result STEP_NEXT{step_kind::next, QUERY_PENDING};
inline constexpr step_result STEP_REPLY{step_kind::reply, QUERY_PENDING};
inline constexpr step_result STEP_PENDING = step_end(QUERY_PENDING);

// Where qserv_step's outputs go for the reply handling.
struct qserv_outputs {
    cent_t **cent;               // cent output, or null (validate only)
    const unsigned char *name;   // question name, or null for a header-only query
    int qtype;                   // question type
    entry_list **ns_list;        // name-server list output, or null
    unsigned char *soa_labels;   // SOA-label output, or null
};

// Dotted text of the query's server, for "%s" in messages.
struct server_text_t {
    std::array<char, INET_ADDRSTRLEN> text; // the address text
};
server_text_t qserv_server_text(const qserv_t *qs);
#define QS_SERVER(qs) (qserv_server_text(qs).text.data())

// Closes the socket if one is open.
void qserv_close(qserv_t *qs);
// Releases both message buffers.
void qserv_release_buffers(qserv_t *qs);
// Ends the query with a transport failure: socket closed, buffers released,
// QSTATE_FINISHED, the down-marking rule applied. Ends the step with r.
step_result qserv_fail(qserv_t *qs, query_result r);
// The TCP attempt failed: UDP for CW_TCP_UDP (STEP_NEXT), else SERVFAIL.
step_result qserv_tcp_fallback(qserv_t *qs);
// Sends the query again from the start with a fresh id (STEP_NEXT).
step_result qserv_restart(qserv_t *qs);

// Builds the query message of a QSTATE_NEW record (STEP_NEXT, or out of memory).
step_result qserv_build_query(qserv_t *qs, const unsigned char *name, int qtype);

step_result tcp_connect_step(qserv_t *qs);
step_result tcp_send_step(qserv_t *qs);
step_result tcp_receive_step(qserv_t *qs);
step_result udp_send_step(qserv_t *qs);
step_result udp_receive_step(qserv_t *qs);

// Validates the reply in reply_msg and acts on its rcode: a final result, or
// STEP_NEXT after a retry was set up.
step_result qserv_handle_reply(qserv_t *qs, const qserv_outputs &out);

// Whether the reply of n bytes asks the question of the query of query_len
// bytes: the same name (letter for letter when case_exact), type and class.
// A query without a question takes any reply, and an error reply without a
// question passes (servers send FORMERR or REFUSED without one).
bool reply_same_question(const unsigned char *query, size_t query_len, const unsigned char *reply, size_t n,
                         bool case_exact);

// Opens a non-blocking socket of the given type (SOCK_DGRAM, SOCK_STREAM)
// into qs->sock, bound to a query source port. True, or false when the
// query failed (qserv_fail with server failure).
[[nodiscard]] bool qserv_open_socket(qserv_t *qs, int type);
