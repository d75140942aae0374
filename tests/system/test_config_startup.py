"""Start-up with a configuration file: parser errors end with status 3 and the
parser's message, --rilvo-user, and the command line beating the file."""

import getpass
import socket
import time
from pathlib import Path

import pytest

from conftest import MINIMAL_CONFIG
from harness import run_rilvo, free_port

REPO = Path(__file__).resolve().parents[2]


def write(tmp_path, text):
    p = tmp_path / "rilvo.conf"
    p.write_text(text)
    return p


@pytest.mark.parametrize("text,message", [
    ("global { perm_cache = foo; }\nserver { ip = 127.0.0.254; }\n",
     "Error in config file (line 1): "),
    ("global { }\n", "Error: no server sections defined in config file "),
    ("/* unterminated\n", "Error in config file"),
    # Values that would start a daemon answering nothing, or one that never finishes reading.
    ("global { server_port = 65536; }\nserver { ip = 127.0.0.254; }\n",
     "Error in config file (line 1): value for server_port out of range.\n"),
    ("global { proc_limit = 0; }\nserver { ip = 127.0.0.254; }\n",
     "Error in config file (line 1): bad value for proc_limit.\n"),
    ("global { proc_limit = 2147483647; procq_limit = 2147483647; }\nserver { ip = 127.0.0.254; }\n",
     "Error in config file (line 1): bad value for procq_limit: proc_limit + procq_limit exceeds 2147483647.\n"),
    ('include { file = "/dev/zero"; }\nserver { ip = 127.0.0.254; }\n',
     "In file /dev/zero included at line 1:\nError: Could not open include file /dev/zero: not a regular file\n"),
    ('server { ip = 127.0.0.254; }\nsource { owner = o.; file = "/dev/zero"; }\n',
     "Error in config file (line 2): Failed to source /dev/zero: not a regular file\n"),
    ('server { file = "/dev/zero"; }\n', "Error in config file (line 1): Failed to open /dev/zero: not a regular file\n"),
    pytest.param("#" + "x" * 70000 + "\n", "Error in config file (line 1): line longer than 65536 bytes\n",
                 id="line-of-70000-bytes"),
])
@pytest.mark.parametrize("check", [[], ["--check-config"]], ids=["start", "check-config"])
def test_config_error_exits_3_with_parser_message(tmp_path, text, message, check):
    conf = write(tmp_path, text)
    r = run_rilvo(["-c", str(conf), *check])
    assert r.returncode == 3
    assert r.stderr.startswith(message), r.stderr
    assert r.stderr.endswith("\n") and r.stderr.count("\n") >= 1
    assert r.stdout == ""


def test_missing_config_file_exits_3(tmp_path):
    r = run_rilvo(["-c", str(tmp_path / "absent.conf")])
    assert r.returncode == 3 and "absent.conf" in r.stderr


def test_device_as_config_file_exits_3():
    r = run_rilvo(["-c", "/dev/zero"])
    assert r.returncode == 3
    assert r.stderr == "Error: Could not open config file /dev/zero: not a regular file\n"


def test_rilvo_user_prints_configured_user(tmp_path):
    conf = write(tmp_path, 'global { run_as = "nobody"; }\nserver { ip = 127.0.0.254; }\n')
    r = run_rilvo(["-c", str(conf), "--rilvo-user"])
    assert (r.returncode, r.stdout, r.stderr) == (0, "nobody\n", "")


def test_rilvo_user_defaults_to_invoking_user(tmp_path):
    # The port is in use by this test: had rilvo opened its sockets, start-up
    # would fail or linger; it must print and exit before.
    port = free_port()
    conf = write(tmp_path, f'global {{ server_port = {port}; server_ip = 127.0.0.1; }}\n'
                           'server { ip = 127.0.0.254; }\n')
    r = run_rilvo(["-c", str(conf), "--rilvo-user"])
    assert (r.returncode, r.stdout) == (0, getpass.getuser() + "\n")


def test_check_config_of_a_valid_file_exits_0_without_starting(tmp_path):
    # The listening port is held here: a daemon that tried to bind would fail.
    port = free_port()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as held:
        held.bind(("127.0.0.1", port))
        conf = write(tmp_path, f'global {{ server_port = {port}; server_ip = 127.0.0.1; '
                               f'cache_dir = "{tmp_path}"; }}\nserver {{ ip = 127.0.0.254; }}\n')
        r = run_rilvo(["-c", str(conf), "--check-config"])
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert list(tmp_path.iterdir()) == [conf], "nothing written to the cache directory"


def test_ipv6_name_servers_of_a_resolver_file_are_skipped_with_a_warning(tmp_path):
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.254\nnameserver fe80::1%eth0\nnameserver ::1\n")
    conf = write(tmp_path, f'server {{ file = "{resolv}"; }}\n')
    r = run_rilvo(["-c", str(conf), "--check-config"])
    assert r.returncode == 0, r.stderr
    for line, address in [(2, "fe80::1%eth0"), (3, "::1")]:
        assert f"Skipping IPv6 name server {address} in line {line} of file {resolv}." in r.stderr


def test_example_and_default_configurations_parse():
    for conf in ["etc/rilvo.conf", "etc/rilvo.conf.example"]:
        r = run_rilvo(["-c", str(REPO / conf), "--rilvo-user"], cwd=REPO)
        assert r.returncode == 0, (conf, r.stderr)


def test_command_line_fixes_daemon_against_file(rilvo_factory):
    # "-d --nodaemon": daemon stays off although the file asks for it; the
    # process stays in the foreground and logs to stderr.
    config = MINIMAL_CONFIG.replace("run_as = \"\";", "run_as = \"\";\n    daemon = on;")
    d = rilvo_factory(config=config, args=["-d", "--nodaemon"]).start()
    time.sleep(0.2)
    assert d.proc.poll() is None
    assert d.stop() == 0
