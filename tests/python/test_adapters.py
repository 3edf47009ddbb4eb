"""What the agent-framework adapters share: without its framework, each
names the extra that installs it."""

from __future__ import annotations

import importlib
import sys

import pytest


@pytest.mark.parametrize("module, framework, extra", [
    ("tarvex.guard.openai_agents", "agents", "tarvex[openai-agents]"),
    ("tarvex.guard.llamaindex", "llama_index", "tarvex[llamaindex]"),
    ("tarvex.guard.autogen", "autogen_core", "tarvex[autogen]"),
    ("tarvex.guard.crewai", "crewai", "tarvex[crewai]"),
    ("tarvex.guard.langchain", "langchain_core", "tarvex[langchain]"),
])
def test_a_missing_framework_names_its_extra(monkeypatch, module, framework, extra):
    monkeypatch.setitem(sys.modules, framework, None)  # as if not installed
    monkeypatch.delitem(sys.modules, module, raising=False)
    with pytest.raises(ImportError) as caught:
        importlib.import_module(module)
    assert extra in str(caught.value)
    assert caught.value.name.split(".")[0] == framework
