#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/:
a handful of valid inputs each, so that a short run starts from inputs that
reach deep into the code. Run it again after changing an input format; the
files are committed, so the fuzz runs do not need dnspython."""

import struct
import sys
from pathlib import Path

import dns.edns
import dns.message
import dns.rrset

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "system"))
from test_cache_file_restart import cache_file, entry  # noqa: E402


def write(target, name, data):
    d = HERE / target
    d.mkdir(exist_ok=True)
    (d / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def reply(qname, qtype, answer=(), authority=(), additional=(), rcode=0, aa=True):
    q = dns.message.make_query(qname, qtype)
    r = dns.message.make_response(q)
    r.set_rcode(rcode)
    if aa:
        r.flags |= dns.flags.AA
    for section, lines in ((r.answer, answer), (r.authority, authority), (r.additional, additional)):
        for line in lines:
            owner, ttl, rtype, rdata = line.split(maxsplit=3)
            section.append(dns.rrset.from_text(owner, int(ttl), "IN", rtype, rdata))
    return r.to_wire()


# decompress_name: 2 bytes start offset, 2 bytes field length, the message.
def decompress_seeds():
    msgs = {
        "reply_a": reply("www.example.com.", "A", ["www.example.com. 300 A 192.0.2.1"],
                         ["example.com. 3600 NS ns1.example.com."],
                         ["ns1.example.com. 3600 A 192.0.2.53"]),
        "reply_cname": reply("a.b.example.org.", "A", ["a.b.example.org. 60 CNAME c.b.example.org.",
                                                       "c.b.example.org. 60 A 198.51.100.1"]),
        "query_root": dns.message.make_query(".", "NS").to_wire(),
    }
    for name, m in msgs.items():
        write("fuzz_decompress_name", name, struct.pack(">HH", 12, len(m) - 12) + m)
    # A pointer loop and a pointer past the end.
    loop = bytes(12) + b"\x03abc\xc0\x0c"
    write("fuzz_decompress_name", "pointer_loop", struct.pack(">HH", 12, len(loop) - 12) + loop)


def config_seeds():
    write("fuzz_config_parser", "global", """global {
    perm_cache = 2048; server_ip = 127.0.0.1; server_port = 5300;
    query_method = udp_tcp; par_queries = 2; min_ttl = 2m; max_ttl = 1w;
    neg_ttl = 15m; neg_rrs_pol = default; neg_domain_pol = auth;
    delegation_only = com, net; paranoid = off; run_as = "";
    tcp_qtimeout = 30; proc_limit = 40; procq_limit = 60; ctl_perms = 0600;
}
server { label = "up"; ip = 192.0.2.1, 192.0.2.2; timeout = 10; uptest = none; }
""")
    write("fuzz_config_parser", "server_policies", """server {
    label = "lan"; ip = 203.0.113.53; uptest = query; query_test_name = localhost;
    interval = ontimeout; policy = included; exclude = .local, .lan;
    include = .example.org, example.net; reject = 10.0.0.0/8, 172.16.0.0/255.240.0.0;
    reject_policy = fail; proxy_only = on; lean_query = on; edns_query = off;
}
""")
    write("fuzz_config_parser", "records", """rr {
    name = localhost.; reverse = on; a = 127.0.0.1; owner = localhost.;
    soa = localhost., root.localhost., 42, 1d, 15m, 1w, 1d;
}
rr { name = mail.test.; mx = mx.test., 10; txt = "a \\"quoted\\" text", "two"; cname = other.test.; }
neg { name = blocked.test.; types = domain; }
neg { name = part.test.; types = AAAA, MX; }
""")
    write("fuzz_config_parser", "comments", "/* nested /* comment */ */ # line\n// other\n"
          "rr { authrec = off; name = x.test.; ptr = y.test.; ttl = 1h30; }\n")


# process_reply: mode byte, policy byte, then (mode bit 0) a header whose
# question the target supplies, or a whole message.
def strip_question(wire):
    qlen = len(b"\x03www\x07example\x03com\x00") + 4
    return wire[:12] + wire[12 + qlen:]


def reply_seeds():
    a = reply("www.example.com.", "A", ["www.example.com. 300 A 192.0.2.1"],
              ["example.com. 3600 NS ns1.example.com."], ["ns1.example.com. 3600 A 192.0.2.53"])
    write("fuzz_process_reply", "a_lean", b"\x11\x00" + strip_question(a))
    write("fuzz_process_reply", "a_whole", b"\x10\x00" + a)
    nx = reply("www.example.com.", "A", authority=[
        "example.com. 600 SOA ns1.example.com. host.example.com. 1 3600 600 86400 300"], rcode=3)
    write("fuzz_process_reply", "nxdomain_soa", b"\x11\x05" + strip_question(nx))
    mx = reply("www.example.com.", "MX", ["www.example.com. 300 MX 10 mail.example.com."],
               additional=["mail.example.com. 300 A 10.1.2.3"])
    write("fuzz_process_reply", "mx_rejected", b"\x17\x80" + strip_question(mx))
    ref = reply("www.example.com.", "A", authority=["example.com. 3600 NS ns1.example.net."],
                additional=["ns1.example.net. 3600 A 192.0.2.99"], aa=False)
    write("fuzz_process_reply", "referral", b"\x91\x10" + strip_question(ref))
    cname = reply("www.example.com.", "A", ["www.example.com. 300 CNAME web.example.com.",
                                            "web.example.com. 300 A 192.0.2.7"])
    write("fuzz_process_reply", "cname", b"\x11\x40" + strip_question(cname))
    # Types without a slot, opaque data with pointer-like bytes, and a DNAME
    # with the CNAME made from it (question HTTPS: mode bits 1-3 all set).
    https = reply("www.example.com.", "HTTPS", [
        'www.example.com. 300 HTTPS 1 . alpn="h2,h3" ipv4hint=192.0.2.1',
        "www.example.com. 300 TYPE65280 \\# 4 c00c0001"],
        additional=['www.example.com. 300 CAA 0 issue "ca.example.net"',
                    "_443._tcp.www.example.com. 300 TLSA 3 1 1 " + "ab" * 32,
                    'www.example.com. 300 URI 10 1 "https://www.example.com/"',
                    "svc.example.com. 300 SVCB 1 pool.example.com. port=8443"])
    write("fuzz_process_reply", "https_lean", b"\x1f\x00" + strip_question(https))
    dname = reply("www.example.com.", "A", ["example.com. 300 DNAME example.net.",
                                            "www.example.com. 300 CNAME www.example.net.",
                                            "www.example.net. 300 A 192.0.2.8"])
    write("fuzz_process_reply", "dname", b"\x11\x40" + strip_question(dname))


def query_seeds():
    for name, qtype, edns in [("www.example.", "A", False), ("mx.example.", "MX", True),
                              ("a.example.", "A", False), ("gone.example.", "AAAA", True),
                              ("example.", "ANY", True), ("ns.example.", "SOA", False)]:
        q = dns.message.make_query(name, qtype, use_edns=0 if edns else None, payload=4096)
        write("fuzz_process_query", f"{name.rstrip('.').replace('.', '_')}_{qtype}", q.to_wire())


def cache_seeds():
    # Time stamps far ahead (2033) stay fresh for every later run of the corpus.
    ts = 2_000_000_000
    mx = b"\x00\x0a\x02mx\x07example\x00"
    entries = [
        entry("cached.example.", [(1, 0, 3600, ts, [bytes([198, 51, 100, 7]), bytes([198, 51, 100, 8])]),
                                  (15, 0, 3600, ts, [mx])]),
        entry("nx.example.", dflags=1, neg=(3600, ts)),
        entry("example.", [(2, 0, 86400, ts, [b"\x02ns\x07example\x00"]),
                           (6, 0, 86400, ts, [b"\x02ns\x07example\x00\x05admin\x07example\x00" + bytes(20)])]),
        entry("net.", [(2, 0, 86400, ts, [b"\x01a\x0cgtld-servers\x03net\x00"])]),
        entry("v6.example.", [(28, 0, 600, ts, [bytes(15) + b"\x01"]), (33, 0, 600, ts, [bytes(6) + b"\x00"])]),
    ]
    write("fuzz_cache_load", "entries", cache_file(entries))
    write("fuzz_cache_load", "empty_store", cache_file([]))
    write("fuzz_cache_load", "negative_set", cache_file([entry("noaaaa.example.", [(28, 0x1, 600, ts, [])])]))
    # The rv14 format: the same first part, then the sets of the types without a slot.
    others = [
        other_entry("cached.example.", [(65, 0, 3600, ts, [b"\x00\x01\x00"]), (257, 0x4, 3600, ts, [b"\x00\x05issue"])]),
        other_entry("only.example.", [(39, 0, 600, ts, [b"\x07example\x03net\x00"]),
                                      (65280, 0, 600, ts, [b"\xc0\x0c", b""])]),
        other_entry("neg.example.", [(64, 0x1, 600, ts, [])]),
    ]
    write("fuzz_cache_load", "other_types", b"rv14" + cache_file(entries)[4:] + struct.pack("<i", len(others)) +
          b"".join(others))
    # Data that breaks its type's layout, between two good entries.
    write("fuzz_cache_load", "damaged", cache_file([
        entries[0],
        entry("ns.bad.example.", [(2, 0, 3600, ts, [b"\x05abc"])]),
        entry("a.bad.example.", [(1, 0, 3600, ts, [b"\x01\x02\x03\x04\x05"])]),
        entry("local.bad.example.", [(1, 0x2, 3600, ts, [bytes(4)])]),
        entries[2],
    ]))


def other_entry(name, sets):
    """An entry of the second part of an rv14 file: 16-bit set types."""
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.rstrip(".").split(".") if p)
    out = struct.pack("<BBHBB", len(labels), len(sets), 0, 255, 255) + labels
    for rtype, cflags, ttl, ts, records in sets:
        out += struct.pack("<HBHii", rtype, len(records), cflags, ttl, ts)
        for data in records:
            out += struct.pack("<H", len(data)) + data
    return out


# Control requests: 0x68 and the command number, then its fields.
def u16(v):
    return struct.pack(">H", v)


def u32(v):
    return struct.pack(">I", v)


def s(text):
    b = text.encode()
    return u16(len(b)) + b


ABSENT = u16(0xFFFF)


def control_seeds():
    cmd = lambda n: bytes([0x68, n])
    seeds = {
        "status": cmd(1),
        "server_label_down": cmd(2) + s("one") + u16(2) + ABSENT,
        "server_index_retest": cmd(2) + s("0") + u16(3) + ABSENT,
        "server_change_ips": cmd(2) + s("one") + u16(1) + s("203.0.113.9, 203.0.113.10"),
        "record_delete": cmd(3) + u16(1) + s("local.fuzz."),
        "add_a": cmd(5) + u16(1) + s("host.fuzz.") + u32(600) + u16(0) + u16(2) + bytes([10, 0, 0, 1, 10, 0, 0, 2]),
        "add_mx": cmd(5) + u16(15) + s("fuzz.") + u32(600) + u16(0) + b"\x00\x0a" + s("mx.fuzz."),
        "add_wild": cmd(5) + u16(5) + s("*.local.fuzz.") + u32(60) + u16(0) + s("local.fuzz."),
        "neg_domain": cmd(6) + s("gone.fuzz.") + u16(255) + u32(900),
        "neg_type": cmd(6) + s("local.fuzz.") + u16(28) + u32(900),
        "eval": cmd(9) + s("rr { name = ev.fuzz.; a = 10.2.2.2; txt = \"x\"; }"),
        "empty_filter": cmd(10) + s("-keep.fuzz.\0.fuzz."),
        "empty_all": cmd(10) + ABSENT,
        "dump_below": cmd(11) + s(".fuzz."),
        "dump_all": cmd(11) + ABSENT,
        "bad_magic": b"\x67\x01",
    }
    for name, data in seeds.items():
        write("fuzz_control_request", name, data)


# tcp_framing: 4 bytes seed of the piece sizes, then the stream of length-prefixed queries.
def tcp_seeds():
    def framed(wire):
        return struct.pack(">H", len(wire)) + wire
    q = [dns.message.make_query(n, "A").to_wire() for n in ("a.example.", "b.example.", "c.example.")]
    write("fuzz_tcp_framing", "pipelined", b"\x01\x02\x03\x04" + b"".join(framed(w) for w in q))
    write("fuzz_tcp_framing", "cut_short", b"\x05\x00\x00\x00" + framed(q[0]) + framed(q[1])[:9])
    write("fuzz_tcp_framing", "zero_length", b"\x09\x00\x00\x00" + framed(q[0]) + b"\x00\x00" + framed(q[1]))
    write("fuzz_tcp_framing", "longest_prefix", b"\x11\x00\x00\x00" + b"\xff\xff" + b"x" * 300)


def shared_value(name, dflags=0, sets=(), neg=None, ns_labels=1, soa_labels=1):
    """A stored value of the shared cache: sets are (type, cflags, ttl, ts, [rdata])."""
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.rstrip(".").split(".") if p)
    out = b"RLVS\x01" + bytes([len(labels)]) + labels + struct.pack(">HBB", dflags, ns_labels, soa_labels)
    if neg:
        return out + struct.pack(">ii", neg[1], neg[0])
    out += struct.pack(">H", len(sets))
    for rtype, cflags, ttl, ts, rdatas in sets:
        out += struct.pack(">HHiiH", rtype, cflags, ts, ttl, len(rdatas))
        out += b"".join(struct.pack(">H", len(r)) + r for r in rdatas)
    return out


def shared_value_seeds():
    # The first byte chooses the key: 0, the value's own name; 1, a.example.
    ts = 2_000_000_000
    seeds = {
        "addresses": shared_value("www.example.", 0x4, [(1, 0x4, 3600, ts, [bytes([192, 0, 2, 1]), bytes([192, 0, 2, 2])]),
                                                        (28, 0x1, 600, ts, [])]),
        "zone": shared_value("example.", 0, [(2, 0, 86400, ts, [b"\x02ns\x07example\x00"]),
                                             (6, 0x4, 86400, ts, [b"\x02ns\x07example\x00\x05admin\x07example\x00" +
                                                                  bytes(20)])], ns_labels=1, soa_labels=1),
        "negative": shared_value("gone.example.", 0x1, neg=(600, ts)),
        "cname_mx_txt": shared_value("a.example.", 0, [(5, 0, 300, ts, [b"\x01b\x07example\x00"]),
                                                       (15, 0x10, 300, ts, [b"\x00\x0a\x02mx\x07example\x00"]),
                                                       (16, 0, 300, ts, [b"\x02hi\x03you"])]),
        "other_types": shared_value("svc.example.", 0, [(65, 0, 300, ts, [b"\x00\x01\x00"]),
                                                        (257, 0x4, 300, ts, [b"\x00\x05issueca.example"]),
                                                        (65280, 0, 300, ts, [b"", b"\x01"])]),
        "root_cname": shared_value(".", 0, [(5, 0, 300, ts, [b"\x01b\x07example\x00"])], ns_labels=0, soa_labels=0),
    }
    for name, data in seeds.items():
        write("fuzz_shared_value", name, b"\x00" + data)
    write("fuzz_shared_value", "other_key", b"\x01" + seeds["cname_mx_txt"])


if __name__ == "__main__":
    decompress_seeds()
    config_seeds()
    reply_seeds()
    query_seeds()
    cache_seeds()
    control_seeds()
    tcp_seeds()
    shared_value_seeds()
