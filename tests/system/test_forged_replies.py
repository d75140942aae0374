"""What a forwarder's reply, or a reply forged in its name, can put into the
cache: records unrelated to the question never reach a later client, in
proxy mode and in forwarding mode alike; a forged reply sent just before
the real one (another id, question, type, class, letter case, source
address or port) is ignored and the real answer is served; clients asking
one name at once share one upstream query."""

import re
import socket
import threading

import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rrset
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


def forged_reply(kind):
    """A forged reply to query q, wrong in one way (kind), answering 6.6.6.6."""
    def make(q):
        name = q.question[0].name
        shapes = {
            "another id": (name, "A", "IN"), "not a response": (name, "A", "IN"),
            "another name": (dns.name.from_text("forged.example.com."), "A", "IN"),
            "another type": (name, "AAAA", "IN"), "another class": (name, "A", "CH"),
            "another letter case": (dns.name.from_text(name.to_text().lower()), "A", "IN"),
        }
        qname, rdtype, rdclass = shapes[kind]
        asked = dns.message.make_query(qname, rdtype, rdclass=rdclass)
        asked.id = q.id ^ 0x5A5A if kind == "another id" else q.id
        r = asked if kind == "not a response" else dns.message.make_response(asked)
        r.answer.append(dns.rrset.from_text(qname, 300, "IN", "A", "6.6.6.6"))
        return r.to_wire()
    return make


KINDS = ["another id", "not a response", "another name", "another type", "another class"]


@pytest.mark.parametrize("case_random", ["off", "on"])
def test_forged_reply_just_before_the_real_one_is_ignored(rilvo_factory, case_random):
    with FakeDNS() as up:
        conf = CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port))
        conf = conf.replace("status_ctl = on;", f"status_ctl = on;\n    qname_case_random = {case_random};")
        d = rilvo_factory(conf).start()
        d.probe_dns(qname="probe.local.test.")
        kinds = KINDS + (["another letter case"] if case_random == "on" else [])
        for i, kind in enumerate(kinds):
            q = f"race{i}.example.com."
            up.answer(q, "A", "192.0.2.1", ttl=300)
            up.misbehave(q, "A", "forged_first", data=forged_reply(kind))
            r = d.query(q)
            assert r.rcode() == dns.rcode.NOERROR, kind
            assert [rr.to_text() for rr in r.answer] == [f"{q} 300 IN A 192.0.2.1"], kind
            up.clear_log()
            later = d.query("forged.example.com.")
            assert not any("6.6.6.6" in t for t in texts(later)), kind
        if case_random == "on":  # the question went out in mixed case (all lower once in 65536 runs)
            assert any(x.qname != x.qname.lower() for x in up.queries)


def slow_answer(rilvo_factory, up, q, seconds):
    """A daemon forwarding to up, which answers q with 192.0.2.1 after seconds."""
    up.answer(q, "A", "192.0.2.1", ttl=300)
    up.misbehave(q, "A", "delay", seconds=seconds)
    return start(rilvo_factory, up, "on")


def test_forgeries_from_another_address_or_port_never_arrive(rilvo_factory):
    with FakeDNS() as up:
        q = "late.example.com."
        d = slow_answer(rilvo_factory, up, q, 0.5)
        done = {}
        asker = threading.Thread(target=lambda: done.setdefault("r", d.query(q)))
        asker.start()
        sent = up.wait_for(1)[0]
        forged = dns.message.make_response(dns.message.from_wire(sent.wire))
        forged.answer.append(dns.rrset.from_text(q, 300, "IN", "A", "6.6.6.6"))
        for source in [("127.0.0.1", 0), ("127.0.0.2", up.port)]:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(source)
                s.sendto(forged.to_wire(), ("127.0.0.1", sent.src_port))
        asker.join(5)
        assert [rr.to_text() for rr in done["r"].answer] == [f"{q} 300 IN A 192.0.2.1"]


def test_simultaneous_identical_questions_make_one_upstream_query(rilvo_factory):
    with FakeDNS() as up:
        q = "burst.example.com."
        d = slow_answer(rilvo_factory, up, q, 0.3)
        clients = []
        try:
            for i in range(50):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                clients.append(s)
                s.settimeout(5)
                m = dns.message.make_query(q, "A")
                m.id = i + 1
                s.sendto(m.to_wire(), (d.host, d.port))
            answers = [dns.message.from_wire(s.recv(4096)) for s in clients]
        finally:
            for s in clients:
                s.close()
        assert all([rr.to_text() for rr in r.answer] == [f"{q} 300 IN A 192.0.2.1"] for r in answers)
        assert len([x for x in up.queries if x.qname == q]) == 1
