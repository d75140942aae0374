"""A scriptable fake upstream DNS server for system tests.

It serves UDP and TCP on one loopback address and port from threads inside
the test process, answers from rules the test sets up, misbehaves on demand,
and logs every query it receives so that tests can assert on the wire.

    from fakedns import FakeDNS

    with FakeDNS() as up:                         # 127.0.0.1, a free port
        up.answer("www.example.com.", "A", "192.0.2.1", ttl=60, aa=True,
                  authority=["example.com. 3600 NS ns1.example.com."],
                  additional=["ns1.example.com. 3600 A 192.0.2.53"])
        up.answer("gone.example.com.", "A", rcode="NXDOMAIN", aa=True,
                  authority=["example.com. 600 SOA ns1.example.com. "
                             "host.example.com. 1 3600 600 86400 300"])
        up.misbehave("slow.example.com.", "A", "delay", seconds=2)
        ... point the daemon at up.host / up.port, query it ...
        q = up.wait_for(1)[0]
        assert q.transport == "udp" and q.rd and not q.edns

Construction
    FakeDNS(host="127.0.0.1", port=0, tcp=True)
        port 0 picks a port free for both UDP and TCP. With tcp=False the TCP
        port is held bound but not listening, so connections are refused
        (a "closed TCP port"). start() / stop(), or use it as a context
        manager. Attributes: host, port, address == (host, port).

Rules (the latest rule for a name and type wins; names compare without
regard to case; rdtype None matches every type of the name)
    answer(name, rdtype, *rdatas, ttl=300, rcode="NOERROR", aa=False,
           ra=True, answer=(), authority=(), additional=(), transport=None)
        The reply to (name, rdtype): the rdatas (texts such as "192.0.2.1"
        or "10 mail.example.com.") form the answer set of name; answer,
        authority and additional add records written as zone-file lines
        "owner ttl [class] type rdata..." (replies holding rejected
        addresses or out-of-zone records are written this way). rcode is a
        name or number. transport "udp" or "tcp" limits the rule to one
        transport.
    misbehave(name, rdtype, mode, times=None, transport=None, **params)
        Replaces the normal reply of (name, rdtype) (the answer rule, or the
        default) for the next `times` matching queries (None: always):
          "drop"          no reply at all (TCP: the connection stays silent)
          "delay"         the normal reply after seconds=S
          "truncate"      over UDP a reply with TC set and empty sections;
                          over TCP the normal reply
          "wrong_id"      the normal reply with another message id; with
                          then_correct=True (UDP) the right one follows
          "formerr_edns"  FORMERR (without OPT) to queries with an OPT
                          record; the normal reply to the others
          "refused_no_ra" REFUSED without RA to queries with RD set; the
                          normal reply to the others
          "raw"           data=bytes, or data=callable(query_message) ->
                          bytes, sent as is (see wire_reply for malformed
                          messages)
          "forged_first"  data=callable(query_message) -> bytes sent just
                          before the normal reply (UDP; over TCP only the
                          normal reply), as a forger racing the server
          "close"         TCP: close the connection without a reply
                          (UDP: no reply)
    handler(fn)
        fn(query_message, info) is asked first for every parsed query; it
        returns a dns.message.Message, bytes, or None for the rules.
    default
        The rule for queries that match nothing: REFUSED with RA set.
    drop_all
        True: every query is logged and none is answered (a server that
        dropped off the network); False (the start) serves the rules.
    clear_rules()

Log
    queries            list of Query records, in order of arrival (a copy)
    wait_for(n, timeout=5)   waits until at least n queries arrived; returns
                             the log (raises AssertionError on time-out)
    clear_log()
    Query fields: transport ("udp"/"tcp"), id, rd (bool), edns (bool: OPT
    present), payload (EDNS UDP size or None), do (bool), src_port, qname
    (text as received, e.g. "www.example.com."), qtype (mnemonic, e.g.
    "A"), flags (int), wire (bytes). An unparsable query is logged with
    qname and qtype None and gets no reply.

Helpers for hand-made (possibly broken) replies
    wire_reply(query, answer=(), authority=(), additional=(), flags=0x8180,
               counts=None, tail=b"")
        bytes of a reply to the parsed query: same id and question, records
        given as (owner_text, rdtype_int, ttl, rdata_bytes) without
        compression, counts (qd, an, ns, ar) overriding the real ones, tail
        appended. E.g. an A record with 5 data bytes:
        wire_reply(q, answer=[("www.example.com.", 1, 60, b"\\1\\2\\3\\4\\5")]).

UDP replies longer than the query allows (512, or its EDNS size) are sent
with TC set and only the question, as real servers do.
"""

import dataclasses
import socket
import struct
import threading
import time

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset

__all__ = ["FakeDNS", "Query", "wire_reply"]

MODES = ("drop", "delay", "truncate", "wrong_id", "formerr_edns", "refused_no_ra", "raw", "close", "forged_first")


@dataclasses.dataclass
class Query:
    """One query as the fake server received it."""
    transport: str
    id: int
    rd: bool
    edns: bool
    payload: object
    do: bool
    src_port: int
    qname: object
    qtype: object
    flags: int
    wire: bytes


@dataclasses.dataclass
class _Rule:
    rcode: int = dns.rcode.NOERROR
    aa: bool = False
    ra: bool = True
    sections: tuple = ((), (), ())   # answer, authority, additional rrsets
    transport: object = None


@dataclasses.dataclass
class _Misbehaviour:
    mode: str
    times: object
    transport: object
    params: dict


def _rdtype(value):
    if value is None:
        return None
    return dns.rdatatype.from_text(value) if isinstance(value, str) else dns.rdatatype.RdataType(value)


def _rcode(value):
    return dns.rcode.from_text(value) if isinstance(value, str) else int(value)


def _rrset_from_line(line):
    """An rrset of one record from "owner ttl [class] type rdata..."."""
    parts = line.split()
    owner, ttl = parts[0], int(parts[1])
    rest = parts[2:]
    rdclass = "IN"
    if rest[0].upper() in ("IN", "CH", "HS", "CS"):
        rdclass, rest = rest[0], rest[1:]
    return dns.rrset.from_text(owner, ttl, rdclass, rest[0], " ".join(rest[1:]))


def _encode_name(text):
    return dns.name.from_text(text).to_wire()


def wire_reply(query, answer=(), authority=(), additional=(), flags=0x8180, counts=None, tail=b""):
    """Bytes of a hand-made reply to the parsed query (see the module text)."""
    question = b""
    for q in query.question:
        question += q.name.to_wire() + struct.pack("!HH", q.rdtype, q.rdclass)
    sections = []
    for records in (answer, authority, additional):
        data = b""
        for owner, rdtype, ttl, rdata in records:
            data += _encode_name(owner) + struct.pack("!HHIH", rdtype, 1, ttl, len(rdata)) + rdata
        sections.append(data)
    real = (len(query.question), len(answer), len(authority), len(additional))
    qd, an, ns, ar = counts if counts is not None else real
    header = struct.pack("!HHHHHH", query.id, flags, qd, an, ns, ar)
    return header + question + b"".join(sections) + tail


class FakeDNS:
    """A fake upstream server on host:port over UDP and TCP (see the module text)."""

    def __init__(self, host="127.0.0.1", port=0, tcp=True):
        self.host = host
        self.tcp_enabled = tcp
        self._lock = threading.Lock()
        self._rules = {}
        self._misbehaviours = {}
        self._handler = None
        self._log = []
        self._stop = threading.Event()
        self._threads = []
        self.default = _Rule(rcode=dns.rcode.REFUSED, ra=True)
        self.drop_all = False
        self._udp, self._tcp = self._bind(port)
        self.port = self._udp.getsockname()[1]

    @property
    def address(self):
        return (self.host, self.port)

    # ---- life ----

    def _bind(self, port):
        for _ in range(100):
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.bind((self.host, port))
            tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                tcp.bind((self.host, udp.getsockname()[1]))
            except OSError:
                udp.close()
                tcp.close()
                if port:
                    raise
                continue
            return udp, tcp
        raise RuntimeError("no port free for both UDP and TCP")

    def start(self):
        self._udp.settimeout(0.1)
        self._spawn(self._udp_loop)
        if self.tcp_enabled:
            self._tcp.listen(16)
            self._tcp.settimeout(0.1)
            self._spawn(self._tcp_loop)
        return self

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=5)
        self._udp.close()
        self._tcp.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _spawn(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        t.start()
        self._threads.append(t)

    # ---- scripting ----

    def answer(self, name, rdtype, *rdatas, ttl=300, rcode="NOERROR", aa=False, ra=True, answer=(),
               authority=(), additional=(), transport=None):
        owner = dns.name.from_text(name)
        answers = []
        if rdatas:
            answers.append(dns.rrset.from_text(owner, ttl, "IN", rdtype, *rdatas))
        answers += [_rrset_from_line(line) for line in answer]
        rule = _Rule(rcode=_rcode(rcode), aa=aa, ra=ra, transport=transport,
                     sections=(tuple(answers), tuple(_rrset_from_line(x) for x in authority),
                               tuple(_rrset_from_line(x) for x in additional)))
        with self._lock:
            self._rules[(owner, _rdtype(rdtype))] = rule

    def misbehave(self, name, rdtype, mode, times=None, transport=None, **params):
        if mode not in MODES:
            raise ValueError(f"unknown mode {mode!r}; one of {MODES}")
        with self._lock:
            self._misbehaviours[(dns.name.from_text(name), _rdtype(rdtype))] = _Misbehaviour(
                mode, times, transport, params)

    def handler(self, fn):
        with self._lock:
            self._handler = fn

    def clear_rules(self):
        with self._lock:
            self._rules.clear()
            self._misbehaviours.clear()
            self._handler = None

    # ---- log ----

    @property
    def queries(self):
        with self._lock:
            return list(self._log)

    def clear_log(self):
        with self._lock:
            self._log.clear()

    def wait_for(self, count, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            log = self.queries
            if len(log) >= count:
                return log
            time.sleep(0.01)
        raise AssertionError(f"{len(self.queries)} of {count} queries arrived within {timeout}s: {self.queries}")

    # ---- serving ----

    def _record(self, wire, transport, src_port):
        try:
            msg = dns.message.from_wire(wire)
        except Exception:
            msg = None
        q = msg.question[0] if msg is not None and msg.question else None
        info = Query(
            transport=transport,
            id=struct.unpack("!H", wire[:2])[0] if len(wire) >= 2 else None,
            rd=bool(msg.flags & dns.flags.RD) if msg is not None else False,
            edns=msg is not None and msg.edns >= 0,
            payload=msg.payload if msg is not None and msg.edns >= 0 else None,
            do=msg is not None and bool(msg.ednsflags & dns.flags.DO),
            src_port=src_port,
            qname=q.name.to_text() if q is not None else None,
            qtype=dns.rdatatype.to_text(q.rdtype) if q is not None else None,
            flags=msg.flags if msg is not None else 0,
            wire=bytes(wire),
        )
        with self._lock:
            self._log.append(info)
        return msg, info

    def _lookup(self, table, msg, transport):
        q = msg.question[0]
        for key in ((q.name, q.rdtype), (q.name, None)):
            entry = table.get(key)
            if entry is not None and entry.transport in (None, transport):
                return key, entry
        return None, None

    def _take_misbehaviour(self, msg, transport):
        with self._lock:
            key, m = self._lookup(self._misbehaviours, msg, transport)
            if m is None:
                return None
            if m.times is not None:
                m.times -= 1
                if m.times <= 0:
                    del self._misbehaviours[key]
            return m

    def _normal_reply(self, msg, transport):
        with self._lock:
            _, rule = self._lookup(self._rules, msg, transport)
        rule = rule or self.default
        r = dns.message.make_response(msg)
        r.set_rcode(rule.rcode)
        r.flags &= ~(dns.flags.AA | dns.flags.RA)
        if rule.aa:
            r.flags |= dns.flags.AA
        if rule.ra:
            r.flags |= dns.flags.RA
        for section, rrsets in zip((r.answer, r.authority, r.additional), rule.sections):
            for rrset in rrsets:
                section.append(rrset)
        return r

    def _udp_limit(self, msg):
        return max(512, msg.payload) if msg.edns >= 0 else 512

    def _to_wire(self, reply, msg, transport):
        """Wire form of a reply; over UDP cut to a TC reply when too long."""
        wire = reply.to_wire(max_size=65535)
        if transport == "udp" and len(wire) > self._udp_limit(msg):
            cut = dns.message.make_response(msg)
            cut.set_rcode(reply.rcode())
            cut.flags = reply.flags | dns.flags.TC
            wire = cut.to_wire()
        return wire

    def _respond(self, msg, info, transport):
        """(delay seconds, list of wire replies, close connection)."""
        if self.drop_all:
            return 0, [], False
        with self._lock:
            handler = self._handler
        if handler is not None:
            out = handler(msg, info)
            if out is not None:
                return 0, [out if isinstance(out, bytes) else self._to_wire(out, msg, transport)], False
        m = self._take_misbehaviour(msg, transport)
        normal = lambda: self._to_wire(self._normal_reply(msg, transport), msg, transport)  # noqa: E731
        if m is None:
            return 0, [normal()], False
        if m.mode in ("drop", "close"):
            return 0, [], m.mode == "close"
        if m.mode == "delay":
            return m.params.get("seconds", 1.0), [normal()], False
        if m.mode == "truncate":
            if transport == "tcp":
                return 0, [normal()], False
            r = dns.message.make_response(msg)
            r.flags |= dns.flags.TC | dns.flags.RA
            return 0, [r.to_wire()], False
        if m.mode == "wrong_id":
            good = normal()
            bad = struct.pack("!H", (msg.id ^ 0x5A5A) & 0xFFFF) + good[2:]
            return 0, [bad, good] if m.params.get("then_correct") and transport == "udp" else [bad], False
        if m.mode == "formerr_edns" and msg.edns >= 0:
            r = dns.message.make_response(msg)
            r.use_edns(False)
            r.set_rcode(dns.rcode.FORMERR)
            return 0, [r.to_wire()], False
        if m.mode == "refused_no_ra" and msg.flags & dns.flags.RD:
            r = dns.message.make_response(msg)
            r.flags &= ~dns.flags.RA
            r.set_rcode(dns.rcode.REFUSED)
            return 0, [r.to_wire()], False
        if m.mode == "forged_first":
            return 0, [m.params["data"](msg), normal()] if transport == "udp" else [normal()], False
        if m.mode == "raw":
            data = m.params["data"]
            return 0, [data(msg) if callable(data) else bytes(data)], False
        return 0, [normal()], False

    def _udp_loop(self):
        while not self._stop.is_set():
            try:
                wire, peer = self._udp.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            msg, info = self._record(wire, "udp", peer[1])
            if msg is None or not msg.question:
                continue
            delay, replies, _ = self._respond(msg, info, "udp")
            if delay:
                timer = threading.Timer(delay, self._udp_send, (replies, peer))
                timer.daemon = True
                timer.start()
            else:
                self._udp_send(replies, peer)

    def _udp_send(self, replies, peer):
        for wire in replies:
            try:
                self._udp.sendto(wire, peer)
            except OSError:
                pass

    def _tcp_loop(self):
        while not self._stop.is_set():
            try:
                conn, peer = self._tcp.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self._spawn(self._tcp_conn, conn, peer)

    def _read_exact(self, conn, n):
        data = b""
        while len(data) < n and not self._stop.is_set():
            try:
                chunk = conn.recv(n - len(data))
            except socket.timeout:
                continue
            except OSError:
                return None
            if not chunk:
                return None
            data += chunk
        return data if len(data) == n else None

    def _tcp_conn(self, conn, peer):
        conn.settimeout(0.1)
        with conn:
            while not self._stop.is_set():
                head = self._read_exact(conn, 2)
                if head is None:
                    return
                wire = self._read_exact(conn, struct.unpack("!H", head)[0])
                if wire is None:
                    return
                msg, info = self._record(wire, "tcp", peer[1])
                if msg is None or not msg.question:
                    continue
                delay, replies, close = self._respond(msg, info, "tcp")
                if close:
                    return
                if delay:
                    self._stop.wait(delay)
                for out in replies:
                    try:
                        conn.sendall(struct.pack("!H", len(out)) + out)
                    except OSError:
                        return
