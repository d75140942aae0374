"""The command line: help and version texts, option errors and exit statuses."""

import pytest

from harness import run_rilvo

USAGE = """

Usage: rilvo [-h] [-V] [-s] [-d] [-g] [-t] [-p file] [-vn] [-mxx] [-c file] [-4]

Options:
-h\t\t--or--
--help\t\tprint this help page and exit.
-V\t\t--or--
--version\tprint version and license information and exit.
--rilvo-user\tprint the user rilvo will run as and exit.
-s\t\t--or--
--status\tEnable status control socket in the cache directory.
-d\t\t--or--
--daemon\tStart rilvo in daemon mode (as background process.)
-g\t\t--or--
--debug\t\tPrint some debug messages on the console or to the
\t\tfile rilvo.debug in your cache directory (in daemon mode).
-t\t\t--or--
--tcp\t\tEnables the TCP server thread. rilvo will then serve
\t\tTCP and UDP queries.
-p\t\tWrites the pid the server runs as to a specified filename.
\t\tWorks only in daemon mode.
-vn\t\tsets the verbosity of rilvo. n is a numeric argument from 0
\t\t(normal operation) to 9 (many messages for debugging).
\t\tUse like -v2
-mxx\t\tsets the query method rilvo uses. Possible values for xx are:
\t\tuo (UDP only), to (TCP only), tu (TCP or, if the server
\t\tdoes not support this, UDP) and ut (UDP and, if the reply was
\t\ttruncated, TCP). Use like -muo. Preset: -muo
-c\t\t--or--
--config-file\tspecifies the file the configuration is read from.
\t\tDefault is rilvo.conf
-4\t\tswitches to IPv4 mode.
\t\tOn by default.


"no" can be prepended to the --status, --daemon, --debug and --tcp
options (e.g. --notcp) to reverse their effect.
"""

VERSION_HEAD = "rilvo - dns proxy daemon, version 1.2.9a-qel\n\n"


@pytest.mark.parametrize("arg", ["-h", "--help"])
def test_help_prints_version_and_usage_and_exits_1(arg):
    r = run_rilvo([arg])
    assert r.returncode == 1
    assert r.stdout.startswith(VERSION_HEAD)
    assert r.stdout.endswith(USAGE)
    assert USAGE.count("\n") == 38
    assert r.stderr == ""


@pytest.mark.parametrize("arg", ["-V", "--version"])
def test_version_exits_1(arg):
    r = run_rilvo([arg])
    assert r.returncode == 1
    assert r.stdout.startswith(VERSION_HEAD)
    assert "Usage:" not in r.stdout


M4 = "Error: uo, to, tu or ut expected after the  -m option (like -muo).\n"
M3 = "Error: uo, to or tu expected after the  -m option (like -muo).\n"
V = "Error: one digit expected after -v option (like -v2).\n"


@pytest.mark.parametrize("args,err", [
    (["-c"], "Error: file name expected after -c option.\n"),
    (["--config-file"], "Error: file name expected after --config-file option.\n"),
    (["-p"], "Error: file name expected after -p option.\n"),
    (["-6"], "Error: -6: rilvo was compiled without IPv6 support.\n"),
    (["-i"], "Error: IPv6 address expected after -i option.\n"),
    (["--ipv4_6_prefix"], "Error: IPv6 address expected after --ipv4_6_prefix option.\n"),
    (["-v"], V), (["-v10"], V), (["-vx"], V), (["-version"], V),
    (["-m"], M3), (["-muox"], M3), (["-mxy"], M4),
    (["--foo=bar"], "Error: unknown option: --foo\n"),
    (["--frobnicate"], "Error: unknown option: --frobnicate\n"),
    (["-4", "-x"], "Error: unknown option: -x\n"),
])
def test_option_errors(args, err):
    r = run_rilvo(args)
    assert (r.returncode, r.stderr, r.stdout) == (1, err, "")


@pytest.mark.parametrize("args,warning", [
    (["-a", "-h"], "Warning: -a option does nothing unless rilvo is compiled with both IPv4 AND IPv6 support.\n"),
    (["-i", "::1", "-h"], "rilvo was compiled without IPv6 support. -i will be ignored.\n"),
    (["--ipv4_6_prefix=::1", "-h"],
     "rilvo was compiled without IPv6 support. --ipv4_6_prefix will be ignored.\n"),
])
def test_warnings_go_on(args, warning):
    # The trailing -h proves that parsing went on after the warning.
    r = run_rilvo(args)
    assert r.stderr == warning
    assert r.returncode == 1 and "Usage:" in r.stdout


def test_later_argument_is_parsed_after_good_options():
    r = run_rilvo(["-4", "-v7", "-mut", "-s", "--nostatus", "-t", "--notcp", "-g", "--nodebug", "-V"])
    assert r.returncode == 1 and r.stderr == ""
