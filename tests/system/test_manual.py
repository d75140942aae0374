"""The manual pages made by the build: each renders without a warning and
carries the sections a reader looks for."""

import os
import re
import subprocess
from pathlib import Path

import pytest

from harness import RILVO_BIN

MAN_DIR = Path(RILVO_BIN).parent / "man"


@pytest.mark.parametrize("page,sections", [
    ("rilvo.8", ["NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS"]),
    ("rilvo.conf.5", ["NAME", "DESCRIPTION", "Global section", "Server sections"]),
    ("rilvo-ctl.8", ["NAME", "SYNOPSIS", "COMMANDS", "EXIT STATUS"]),
])
def test_manual_page_renders_without_warnings(page, sections):
    path = MAN_DIR / page
    assert path.exists(), f"{path} not built (go-md2man missing?)"
    r = subprocess.run(["man", "--warnings", "-l", str(path)], capture_output=True, text=True,
                       env={**os.environ, "MANWIDTH": "80"}, timeout=30)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    text = re.sub(".\b", "", r.stdout)  # overstruck bold
    for section in sections:
        assert f"\n{section}\n" in text or f"\n   {section}\n" in text, section
