"""The Debian package built by scripts/build-deb: unpacked into a throwaway
root, its configuration checks and its daemon answers from a test
configuration."""

import subprocess
from pathlib import Path

import pytest

from conftest import MINIMAL_CONFIG
from harness import Rilvo

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    debs = sorted((REPO / "build" / "deb").glob("rilvo_*.deb"))
    if not debs:
        pytest.skip("no package built (scripts/build-deb)")
    root = tmp_path_factory.mktemp("pkgroot")
    subprocess.run(["dpkg", "-x", str(debs[-1]), str(root)], check=True)
    return root


def test_package_holds_programs_configuration_unit_and_manual(root):
    for path in ["usr/sbin/rilvo", "usr/bin/rilvo-ctl", "etc/rilvo/rilvo.conf", "lib/systemd/system/rilvo.service",
                 "usr/share/man/man8/rilvo.8.gz", "usr/share/man/man5/rilvo.conf.5.gz",
                 "usr/share/man/man8/rilvo-ctl.8.gz"]:
        assert (root / path).exists(), path
    unit = (root / "lib/systemd/system/rilvo.service").read_text()
    assert "ExecStart=/usr/sbin/rilvo --nodaemon -c /etc/rilvo/rilvo.conf" in unit
    conf = (root / "etc/rilvo/rilvo.conf").read_text()
    assert 'run_as = "rilvo";' in conf and 'cache_dir = "/var/cache/rilvo";' in conf
    r = subprocess.run([root / "usr/sbin/rilvo", "--check-config", "-c", root / "etc/rilvo/rilvo.conf"],
                       capture_output=True, text=True, timeout=10)
    assert (r.returncode, r.stderr) == (0, "")


def test_installed_daemon_answers(root, tmp_path, monkeypatch):
    monkeypatch.setattr("harness.RILVO_BIN", str(root / "usr/sbin/rilvo"))
    config = MINIMAL_CONFIG + "rr {{ name = pkg.test.; a = 192.0.2.7; }}\n"
    d = Rilvo(tmp_path / "d", config).start()
    try:
        r = d.query("pkg.test.")
        assert [rr.to_text() for rrset in r.answer for rr in rrset] == ["192.0.2.7"]
    finally:
        assert d.stop() == 0
