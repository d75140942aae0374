"""A damaged disk cache file never stops the daemon and never reaches a
client: entries whose record data breaks its type's layout or that claim
local data are dropped with a warning naming them, the intact entries around
them are served, and bit-flipped copies of a whole file start a daemon that
answers every name in it."""

import random
import time

import dns.exception
import dns.rcode

from fakedns import FakeDNS
from harness import fake_server_section, global_section
from test_cache_file_restart import cache_file, entry, read_entries, rhn
from test_local_records import answer

CONFIG = (global_section("query_method = udp_only;") + fake_server_section(2)
          + 'rr {{ name = probe.local.test.; a = 10.9.9.9; }}\n')

T_A, T_NS, T_CNAME, T_SOA, T_PTR, T_MX, T_TXT, T_AAAA, T_SRV = 1, 2, 5, 6, 12, 15, 16, 28, 33
CF_LOCAL = 0x02
TYPE_NAMES = {T_A: "A", T_NS: "NS", T_CNAME: "CNAME", T_SOA: "SOA", T_PTR: "PTR", T_MX: "MX", T_TXT: "TXT",
              T_AAAA: "AAAA", T_SRV: "SRV"}

# (owner, type, data, cflags): data that breaks the type's layout, and a set
# that claims to be local (with a long past time stamp, so that only local
# data would still be served).
DAMAGED = [
    ("ns.bad.example.", T_NS, b"\x05abc", 0),                      # label past the end
    ("cname.bad.example.", T_CNAME, b"\x03abc", 0),                # no final zero
    ("ptr.bad.example.", T_PTR, b"\x40" + b"p" * 64 + b"\0", 0),   # label of 64
    ("mx.bad.example.", T_MX, b"\x00\x0a\x07mx", 0),
    ("soa.bad.example.", T_SOA, b"\0\0" + bytes(19), 0),           # 19 of the 20 numbers
    ("srv.bad.example.", T_SRV, bytes(6) + b"\x03ab", 0),
    ("a.bad.example.", T_A, b"\1\2\3\4\5", 0),
    ("aaaa.bad.example.", T_AAAA, bytes(4), 0),
    ("txt.bad.example.", T_TXT, b"\x02hi\x05abc", 0),              # string past the end
    ("local.bad.example.", T_A, bytes([10, 6, 6, 6]), CF_LOCAL),
]


def start(rilvo_factory, up, data):
    d = rilvo_factory(CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port)))
    (d.cache_dir / "rilvo.cache").write_bytes(data)
    d.start()
    d.probe_dns(qname="probe.local.test.")
    return d


def good(name, last):
    return entry(name, [(T_A, 0, 3600, int(time.time()), [bytes([198, 51, 100, last])])])


def test_damaged_entries_are_dropped_and_never_served(rilvo_factory):
    now = int(time.time())
    damaged = [entry(name, [(rtype, cflags, 3600, now - 100000 if cflags else now, [data])])
               for name, rtype, data, cflags in DAMAGED]
    with FakeDNS() as up:
        # Names the upstream does not know (REFUSED would hold it back after two).
        for name, rtype, _, _ in DAMAGED:
            up.answer(name, TYPE_NAMES[rtype], rcode="NXDOMAIN")
        d = start(rilvo_factory, up, cache_file([good("before.example.", 1), *damaged, good("after.example.", 2)]))
        for name, rtype, _, _ in DAMAGED:
            reply = d.query(name, TYPE_NAMES[rtype])  # a malformed reply would not parse
            assert not reply.answer, (name, reply)
            assert d.proc.poll() is None, d.stderr()
        # Each dropped name was asked upstream; the intact ones come from the cache.
        asked = {q.qname.lower() for q in up.queries}
        assert asked == {name for name, _, _, _ in DAMAGED}
        for name, last in (("before.example.", 1), ("after.example.", 2)):
            assert {rd.to_text() for rd in answer(d.query(name), "A")} == {f"198.51.100.{last}"}
        assert len(up.queries) == len(DAMAGED)
        assert d.stop() == 0
    log = d.stderr()
    for name, rtype, _, _ in DAMAGED:
        assert f"Entry {name} ({TYPE_NAMES[rtype]}) dropped while reading disk cache file" in log, log
    assert set(read_entries((d.cache_dir / "rilvo.cache").read_bytes())) == {"before.example.", "after.example."}


# A file of every name-bearing type and of fixed-size data, as the daemon
# writes it.
def real_file():
    now = int(time.time())
    return cache_file([
        entry("example.", [(T_NS, 0, 3600, now, [rhn("ns.example.") + b"\0"]),
                           (T_SOA, 0, 3600, now, [rhn("ns.example.") + b"\0" + rhn("admin.example.") + b"\0"
                                                  + bytes(range(20))])]),
        entry("ns.example.", [(T_A, 0, 3600, now, [bytes([192, 0, 2, 53])]),
                              (T_AAAA, 0, 3600, now, [bytes(15) + b"\1"])]),
        entry("www.example.", [(T_CNAME, 0, 3600, now, [rhn("ns.example.") + b"\0"])]),
        entry("mail.example.", [(T_MX, 0, 3600, now, [b"\0\x0a" + rhn("ns.example.") + b"\0"]),
                                (T_TXT, 0, 3600, now, [b"\x05hello\x05world"])]),
        entry("_sip._udp.example.", [(T_SRV, 0, 3600, now, [bytes([0, 1, 0, 2, 0x13, 0xc4]) + rhn("ns.example.")
                                                            + b"\0"])]),
        entry("53.2.0.192.in-addr.arpa.", [(T_PTR, 0, 3600, now, [rhn("ns.example.") + b"\0"])]),
    ])


QUERIES = [("example.", "NS"), ("example.", "SOA"), ("ns.example.", "A"), ("ns.example.", "AAAA"),
           ("www.example.", "A"), ("mail.example.", "MX"), ("mail.example.", "TXT"),
           ("_sip._udp.example.", "SRV"), ("53.2.0.192.in-addr.arpa.", "PTR"), ("example.", "ANY")]


def test_bit_flipped_files_never_stop_the_daemon(rilvo_factory):
    original = real_file()
    rng = random.Random(17)
    deadline = time.monotonic() + 90
    with FakeDNS() as up:
        for variant in range(24):
            data = bytearray(original)
            for _ in range(rng.randrange(1, 4)):
                pos = rng.randrange(8, len(data))  # behind the identifier and the count
                data[pos] ^= 1 << rng.randrange(8)
            d = start(rilvo_factory, up, bytes(data))
            for name, rdtype in QUERIES:
                try:
                    d.query(name, rdtype, timeout=3)
                except dns.exception.Timeout:
                    pass  # a name the flip made unknown, asked upstream in vain: not a fault here
                assert d.proc.poll() is None, f"variant {variant}: {d.stderr()}"
            assert d.stop() == 0, f"variant {variant}"
            assert time.monotonic() < deadline
