"""The disk cache across a restart: entries in rilvo.cache are served after
the start, the file is rewritten at exit with the cached data but never the
local records, and a file that is not a cache file is ignored."""

import struct
import sys
import time

import dns.flags
import dns.rcode
import dns.rdatatype

from conftest import MINIMAL_CONFIG
from test_local_records import answer

CONFIG = MINIMAL_CONFIG + """
rr {{ name = probe.local.test.; a = 10.9.9.9; }}
"""

BO = "<" if sys.byteorder == "little" else ">"
DF_NEGATIVE, DF_LOCAL, CF_LOCAL = 0x01, 0x02, 0x02
T_A, T_MX = 1, 15


def rhn(text):
    out = b""
    for label in text.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out


def entry(name, sets=(), dflags=0, neg=None):
    """One entry record; sets are (type, cflags, ttl, ts, [data, ...])."""
    labels = rhn(name)
    out = struct.pack(BO + "BBHBB", len(labels), len(sets), dflags, 255, 255)
    if dflags & DF_NEGATIVE:
        out += struct.pack(BO + "ii", *neg)
    out += labels
    for rtype, cflags, ttl, ts, records in sets:
        out += struct.pack(BO + "BBHii", rtype, len(records), cflags, ttl, ts)
        for data in records:
            out += struct.pack(BO + "H", len(data)) + data
    return out


def cache_file(entries):
    return b"rv13" + struct.pack(BO + "i", len(entries)) + b"".join(entries)


def read_entries(data):
    """Names and set types of a cache file (both parts of an rv14 file)."""
    assert data[:4] in (b"rv13", b"rv14")
    pos, found = 4, {}
    for part in (1, 2) if data[:4] == b"rv14" else (1,):
        (count,) = struct.unpack(BO + "i", data[pos:pos + 4])
        pos += 4
        for _ in range(count):
            n, k, dflags, _, _ = struct.unpack(BO + "BBHBB", data[pos:pos + 6])
            pos += 6 + (8 if dflags & DF_NEGATIVE else 0)
            labels, p, name = data[pos:pos + n], 0, []
            while p < n:
                name.append(labels[p + 1:p + 1 + labels[p]].decode())
                p += 1 + labels[p]
            pos += n
            key = ".".join(name).lower() + "."
            types = found.get(key, (dflags, []))[1]
            header = BO + ("BBHii" if part == 1 else "HBHii")
            for _ in range(k):
                rtype, r, cflags, _, _ = struct.unpack(header, data[pos:pos + struct.calcsize(header)])
                assert not cflags & CF_LOCAL
                pos += struct.calcsize(header)
                for _ in range(r):
                    (d,) = struct.unpack(BO + "H", data[pos:pos + 2])
                    pos += 2 + d
                types.append(rtype)
            found[key] = (dflags, types)
    assert pos == len(data)
    return found


def test_restart_round_trip(rilvo_factory):
    now = int(time.time())
    d = rilvo_factory(CONFIG)
    path = d.cache_dir / "rilvo.cache"
    path.write_bytes(cache_file([
        entry("cached.example.", [(T_A, 0, 3600, now, [bytes([198, 51, 100, 7])]),
                                  (T_MX, 0, 3600, now, [b"\x00\x0a" + rhn("mx.example.") + b"\x00"])]),
        entry("nx.example.", dflags=DF_NEGATIVE, neg=(3600, now)),
        entry("old.example.", [(T_A, 0, 60, now - 100000, [bytes([198, 51, 100, 8])])]),
    ]))
    d.start()
    d.probe_dns(qname="probe.local.test.")
    reply = d.query("cached.example.", "A")
    assert reply.rcode() == dns.rcode.NOERROR
    assert not reply.flags & dns.flags.AA
    assert {rd.to_text() for rd in answer(reply, "A")} == {"198.51.100.7"}
    assert d.query("nx.example.", "A").rcode() == dns.rcode.NXDOMAIN
    assert d.stop() == 0

    # Rewritten at exit: the cached data stays, the stale set is purged, the
    # local probe name is not written, and no temporary file is left.
    assert path.read_bytes()[:4] == b"rv14"
    written = read_entries(path.read_bytes())
    assert written == {"cached.example.": (0, [T_A, T_MX]), "nx.example.": (DF_NEGATIVE, [])}
    assert sorted(p.name for p in d.cache_dir.iterdir() if p.name.startswith("rilvo.cache")) == ["rilvo.cache"]

    # The next start serves what the last one wrote.
    d.start()
    d.probe_dns(qname="probe.local.test.")
    reply = d.query("cached.example.", "MX")
    assert {rd.to_text() for rd in answer(reply, "MX")} == {"10 mx.example."}
    assert d.stop() == 0


def test_foreign_file_is_ignored(rilvo_factory):
    d = rilvo_factory(CONFIG)
    path = d.cache_dir / "rilvo.cache"
    path.write_bytes(b"rv12" + bytes(20))
    d.start()
    d.probe_dns(qname="probe.local.test.")
    assert d.stop() == 0
    assert "ignored because of incompatible version identifier" in d.stderr()
    assert path.read_bytes() == b"rv14" + struct.pack(BO + "ii", 0, 0)
