// Pieces of the query transport shared by its files: the step results that
// keep the state machine going within one qserv_step call, the ways a query
// ends, and the per-state steps.
#pragma once

#include <array>
#include <cstddef>
#include <netinet/in.h>

#include "upstream/dns_query.h"

struct cent_t;

// Step results besides RES_PENDING and final rcodes.
inline constexpr int STEP_CONTINUE = -2; // the state changed: run the next step at once
inline constexpr int STEP_REPLY = -3;    // a complete reply is in reply_msg, reply_len set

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
// QSTATE_FINISHED, the down-marking rule applied. Returns rc.
int qserv_fail(qserv_t *qs, int rc);
// The TCP attempt failed: UDP for CW_TCP_UDP (STEP_CONTINUE), else SERVFAIL.
int qserv_tcp_fallback(qserv_t *qs);
// Sends the query again from the start with a fresh id (STEP_CONTINUE).
int qserv_restart(qserv_t *qs);

// Builds the query message of a QSTATE_NEW record (STEP_CONTINUE or RES_UNRECOVERABLE).
int qserv_build_query(qserv_t *qs, const unsigned char *name, int qtype);

int tcp_connect_step(qserv_t *qs);
int tcp_send_step(qserv_t *qs);
int tcp_receive_step(qserv_t *qs);
int udp_send_step(qserv_t *qs);
int udp_receive_step(qserv_t *qs);

// Validates the reply in reply_msg and acts on its rcode: a final result, or
// STEP_CONTINUE after a retry was set up.
int qserv_handle_reply(qserv_t *qs, const qserv_outputs &out);

// Whether the reply of n bytes asks the question of the query of query_len
// bytes: the same name (letter for letter when case_exact), type and class.
// A query without a question takes any reply, and an error reply without a
// question passes (servers send FORMERR or REFUSED without one).
bool reply_same_question(const unsigned char *query, size_t query_len, const unsigned char *reply, size_t n,
                         bool case_exact);

// Opens a non-blocking socket of the given type (SOCK_DGRAM, SOCK_STREAM)
// into qs->sock, bound to a query source port. Returns 0, or the result of
// qserv_fail.
int qserv_open_socket(qserv_t *qs, int type);
