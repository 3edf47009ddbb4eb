"""A notebook's code cells read by the core: the same lines, and the same file
line for each, as Python's json module finds them."""

from __future__ import annotations

import json

import pytest

from tarvex import _native
from tarvex.scanning import notebook_code, python_notebook_code

CELLS = [
    {"cell_type": "markdown", "source": ["# title\n", "subprocess.run(x, shell=True)\n"]},
    {"cell_type": "code", "source": ["import os\n", "os.system(cmd)  # é ünïcode\n", "x = 1"]},
    {"cell_type": "code", "source": "a = 1\r\nb = 2\rc = 3\x0cd = 4\u2028e = 5\u0085f\x1cg\n\nh"},
    {"cell_type": "code", "source": ["same line\n", "same line\n", "", "tab\there \"q\" \\\n"]},
    {"cell_type": "code", "source": []},
    {"cell_type": "code"},
    {"cell_type": "code", "source": 12},
    {"cell_type": "code", "source": [1, None, "kept 😀 \x7f\n"]},
    {"cell_type": "raw", "source": "eval(x)"},
    "not a cell",
    {"cell_type": "code", "cell_type2": "x", "source": ["last\n"]},
]


def dumped(cells, **options):
    return json.dumps({"cells": cells, "metadata": {}, "nbformat": 4}, **options).encode()


NOTEBOOKS = {
    "indented": dumped(CELLS, indent=1),
    "ascii-escaped": dumped(CELLS, indent=2, ensure_ascii=True),
    "one-line": dumped(CELLS, ensure_ascii=False),
    "repeated-key": b'{"cells": [{"cell_type": "code", "source": ["first\\n"], '
                    b'"source": ["second\\n"]}], "cells": [{"cell_type": "code", '
                    b'"source": "third"}]}',
    "crlf-file": dumped(CELLS, indent=1).replace(b"\n", b"\r\n"),
    "no-cells": b'{"metadata": {}}',
    "cells-not-a-list": b'{"cells": {"cell_type": "code"}}',
    "not-json": b'{"cells": [',
    "not-an-object": b'[{"cells": []}]',
    "utf-16": dumped(CELLS).decode().encode("utf-16"),
    "nan": b'{"cells": [{"cell_type": "code", "source": "x"}], "n": NaN}',
}


@pytest.mark.parametrize("name", NOTEBOOKS)
def test_core_reads_notebooks_as_python_does(name):
    data = NOTEBOOKS[name]
    assert notebook_code(data) == python_notebook_code(data)


@pytest.mark.parametrize(("name", "read_by_core"), [
    ("indented", True), ("repeated-key", True), ("no-cells", False), ("not-json", False),
    ("utf-16", False), ("nan", False),
])
def test_what_the_core_leaves_to_python(name, read_by_core):
    assert (_native.notebook_code(NOTEBOOKS[name]) is not None) == read_by_core


def test_lines_land_on_the_file_lines_that_hold_them():
    text, lines = notebook_code(NOTEBOOKS["indented"])
    file_lines = NOTEBOOKS["indented"].decode().splitlines()
    for code, line in zip(text.split("\n"), lines):
        for start in ("os.system(cmd)", "same line", "kept"):
            if code.startswith(start):
                assert f'"{start}' in file_lines[line - 1]
    # The second "same line" is found after the first, on the next file line.
    same = [line for code, line in zip(text.split("\n"), lines) if code == "same line"]
    assert same[1] == same[0] + 1
