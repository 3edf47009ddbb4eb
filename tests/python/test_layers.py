"""The layering check run by the test command (tools/check_layers.py): each
kind of offending include is named, and allowed includes pass."""

import importlib.util
import pathlib

import pytest

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check_layers.py"


@pytest.fixture(scope="module")
def layers():
    spec = importlib.util.spec_from_file_location("check_layers", TOOL)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def tree(root, files):
    for name, text in files.items():
        path = root / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    for folder in ("common", "binding"):  # every tree has a bottom and a top
        (root / "src" / folder).mkdir(parents=True, exist_ok=True)


@pytest.mark.parametrize(
    "name, text, complaint",
    [
        ("engine/e.cpp", '#include "binding/shared/pyref.hpp"\n', "engine/ may include only folders below it"),
        ("matcher/m.hpp", '#include "yaml/yaml_records.hpp"\n', "matcher/ may include only"),
        ("audit/a.cpp", "#include <Python.h>\n", "only src/binding/ includes Python.h"),
        ("scanner/walker.cpp", '#include "scanner/searcher.hpp"\n', "stay apart"),
        ("scanner/searcher.hpp", '#  include "scanner/walker.hpp"\n', "stay apart"),
        ("binding/native/n.cpp", '#include "binding/tarvex_core_rs/engine_object.hpp"\n', "stay apart"),
        ("binding/tarvex_core_rs/t.cpp", '#include "binding/native/native.hpp"\n', "stay apart"),
        ("extra/x.cpp", "", "src/extra/: not in the layer order"),
    ],
)
def test_offending_include_is_named(layers, tmp_path, name, text, complaint):
    tree(tmp_path, {name: "#include <vector>\n" + text})
    problems = layers.check(tmp_path)
    assert len(problems) == 1 and complaint in problems[0], problems
    if text:
        assert problems[0].startswith(f"src/{name}:2: ")


def test_own_folder_lower_layers_and_libraries_pass(layers, tmp_path):
    tree(
        tmp_path,
        {
            "scanner/scan.cpp": '#include "scanner/walker.hpp"\n#include "scanner/searcher.hpp"\n'
            '#include "matcher/pattern_set.hpp"\n#include "common/utf8.hpp"\n#include <hs/hs.h>\n',
            "binding/native/m.cpp": '#include <Python.h>\n#include "engine/engine_record.hpp"\n'
            '#include "binding/shared/errors.hpp"\n#include "binding/native/native.hpp"\n',
            "engine/e.hpp": '#include "async_engine/async_core.hpp"\n#include "analyst/mapper.hpp"\n',
        },
    )
    assert layers.check(tmp_path) == []
