"""Fixtures of the system tests."""

import pytest

from harness import Rilvo, global_section

# A configuration that needs no upstream: the server section points at a
# loopback address nothing listens on.
MINIMAL_CONFIG = global_section("query_method = udp_only;") + """server {{
    label = "none";
    ip = 127.0.0.254;
    timeout = 1;
}}
"""


@pytest.fixture
def rilvo_factory(tmp_path):
    """Makes daemons; every one still running at the end is stopped."""
    made = []

    def make(config=MINIMAL_CONFIG, args=(), name=None, **kw):
        d = Rilvo(tmp_path / (name or f"d{len(made)}"), config, args=args, **kw)
        made.append(d)
        return d

    yield make
    for d in made:
        if d.proc is not None and d.proc.poll() is None:
            d.stop()
