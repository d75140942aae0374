"""What a forwarder's reply, or a reply forged in its name, can put into the
cache: records unrelated to the question never reach a later client, in
proxy mode and in forwarding mode alike."""

import re

import dns.message
import dns.query
import dns.rcode
import pytest

from fakedns import FakeDNS
from harness import fake_server_section, global_section

CONFIG = global_section("query_method = udp_only;", "status_ctl = on;") + fake_server_section(timeout=2) + """\
rr {{ name = probe.local.test.; a = 10.9.9.9; }}
"""

# What each try adds to the reply for its question, and the later question
# that must not be answered from it.
POISON = [
    ("unrelated A in the answer", dict(answer=["victim.example.net. 300 A 6.6.6.6"]), "victim.example.net.", "A"),
    ("another type of the question name", dict(answer=["{q} 300 TXT evil"]), "{q}", "TXT"),
    ("foreign NS in authority", dict(authority=["example.net. 300 NS ns.evil.example."]), "example.net.", "NS"),
    ("referral to an unrelated zone", dict(authority=["evil.example. 300 NS ns1.example.com."]), "evil.example.",
     "NS"),
    ("address in authority", dict(authority=["example.com. 300 A 6.6.6.6"]), "example.com.", "A"),
    ("additional A nothing names", dict(additional=["victim.example.org. 300 A 6.6.6.6"]), "victim.example.org.",
     "A"),
    ("additional A of a foreign name server",
     dict(authority=["example.org. 300 NS ns.example.org."], additional=["ns.example.org. 300 A 6.6.6.6"]),
     "ns.example.org.", "A"),
    ("additional TXT of the zone's name server",
     dict(authority=["example.com. 300 NS ns1.example.com."], additional=["ns1.example.com. 300 TXT evil"]),
     "ns1.example.com.", "TXT"),
]


def start(rilvo_factory, up, proxy_only):
    conf = CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port))
    conf = conf.replace("proxy_only = on;", f"proxy_only = {proxy_only};")
    d = rilvo_factory(conf).start()
    d.probe_dns(qname="probe.local.test.")
    return d


def texts(reply):
    return [rr.to_text() for section in (reply.answer, reply.authority, reply.additional) for rr in section]


@pytest.mark.parametrize("proxy_only", ["on", "off"])
def test_forwarder_records_unrelated_to_the_question_never_reach_a_client(rilvo_factory, proxy_only):
    with FakeDNS() as up:
        d = start(rilvo_factory, up, proxy_only)
        for i, (what, extra, name, rdtype) in enumerate(POISON):
            q = f"q{i}.example.com."
            sections = {k: [line.replace("{q}", q) for line in v] for k, v in extra.items()}
            up.answer(q, "A", "192.0.2.1", ttl=300, **sections)
            r = d.query(q)
            assert [rr.to_text() for rr in r.answer] == [f"{q} 300 IN A 192.0.2.1"], what
            up.clear_log()
            later = d.query(name.replace("{q}", q), rdtype)
            assert not any("6.6.6.6" in t or "evil" in t for t in texts(later)), (what, texts(later))
            assert [x.qname for x in up.queries] == [name.replace("{q}", q)], (what, "not from the cache")
        # Data cached for a name is not replaced by another question's reply.
        up.answer("victim.example.info.", "A", "192.0.2.9", ttl=3600)
        assert d.query("victim.example.info.").answer[0][0].address == "192.0.2.9"
        up.answer("q-last.example.com.", "A", "192.0.2.1", answer=["victim.example.info. 3600 A 6.6.6.6"])
        d.query("q-last.example.com.")
        assert [rr.address for rr in d.query("victim.example.info.").answer[0]] == ["192.0.2.9"]
        dropped = re.search(r"(\d+) record sets from forwarders dropped as unrelated", d.ctl("status").stdout)
        assert dropped and int(dropped.group(1)) >= len(POISON) + 1
