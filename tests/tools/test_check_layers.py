"""scripts/check-layers on small source trees and libraries: what it lets
pass and what fails it (an include or a call against the layers, a cycle of
declared uses, a folder without a layer), and a pending use that passes with
a note."""

import os
import subprocess

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-layers")

CASES = {
    "downward include": ("low: | \nhigh: low | \n",
                         {"low/a.h": "", "high/b.cpp": '#include "high/b.h"\n#include "low/a.h"\n'}, 0, ""),
    "upward include": ("low: | \nhigh: low | \n",
                       {"low/a.cpp": '#include "high/b.h"\n', "high/b.h": ""}, 1,
                       "src/low/a.cpp:1: low includes high, which it does not use"),
    "declared cycle": ("low: high | \nhigh: low | \n", {"low/a.h": "", "high/b.h": ""}, 1,
                       "the layers use each other in a loop: high -> low -> high"),
    "pending use": ("low: | high\nhigh: low | \n", {"low/a.cpp": '#include "high/b.h"\n', "high/b.h": ""}, 0,
                    "note: low still uses high (pending removal)"),
    "folder without a layer": ("low: | \n", {"low/a.h": "", "stray/c.cpp": '#include "low/a.h"\n'}, 1,
                               "src/stray has sources but no layer"),
}


@pytest.mark.parametrize("layers,files,status,line", CASES.values(), ids=CASES.keys())
def test_check_layers(tmp_path, layers, files, status, line):
    (tmp_path / "layers.txt").write_text(layers)
    for name, text in files.items():
        path = tmp_path / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    r = subprocess.run([SCRIPT, tmp_path / "layers.txt", tmp_path / "src"], capture_output=True, text=True)
    assert r.returncode == status, r.stdout
    assert line in r.stdout.splitlines() if line else r.stdout == ""


# Libraries whose objects call each other, and the uses declared for them.
LINKS = {
    "call downward": ("low: | \nhigh: low | \n", 0, ""),
    "undeclared call": ("low: | \nhigh: | \n", 1, "high needs low_value() of low, which it does not use"),
}


@pytest.mark.parametrize("layers,status,line", LINKS.values(), ids=LINKS.keys())
def test_check_archives(tmp_path, layers, status, line):
    (tmp_path / "layers.txt").write_text(layers)
    sources = {"low": "int low_value() { return 1; }\n",
               "high": "int low_value();\nint high_value() { return low_value() + 1; }\n"}
    for name, text in sources.items():
        (tmp_path / f"{name}.cpp").write_text(text)
        subprocess.run(["c++", "-c", tmp_path / f"{name}.cpp", "-o", tmp_path / f"{name}.o"], check=True)
        subprocess.run(["ar", "rcs", tmp_path / f"librilvo_{name}.a", tmp_path / f"{name}.o"], check=True)
    r = subprocess.run([SCRIPT, "--archives", tmp_path / "layers.txt", tmp_path], capture_output=True, text=True)
    assert r.returncode == status, r.stdout
    assert line in r.stdout.splitlines() if line else r.stdout == ""
