"""The langchain-core callback handler, in real tool and chat-model runs."""

from __future__ import annotations

import pytest

from guard_helpers import INJECTION, WordRules
from tarvex import Blocked
from tarvex.guard import Guard

pytest.importorskip("langchain_core")
from langchain_core.language_models.fake_chat_models import FakeListChatModel  # noqa: E402
from langchain_core.messages import HumanMessage, SystemMessage  # noqa: E402
from langchain_core.tools import tool  # noqa: E402

from tarvex.langchain import TarvexCallbackHandler  # noqa: E402

pytestmark = pytest.mark.integration


def make_tool():
    runs = []

    @tool
    def shell(command: str) -> str:
        """Runs a command."""
        runs.append(command)
        return f"ran {command}"

    return shell, runs


def test_a_blocked_tool_input_stops_the_tool():
    shell, runs = make_tool()
    handler = TarvexCallbackHandler()
    assert shell.invoke({"command": "ls"}, config={"callbacks": [handler]}) == "ran ls"
    with pytest.raises(Blocked) as caught:
        shell.invoke({"command": f"echo {INJECTION}"}, config={"callbacks": [handler]})
    assert caught.value.verdict["matched_rule_ids"] == ["SEC-001"]
    assert runs == ["ls"]


def test_async_tool_runs_are_stopped_too():
    import asyncio

    shell, runs = make_tool()
    handler = TarvexCallbackHandler()
    with pytest.raises(Blocked):
        asyncio.run(shell.ainvoke({"command": "bypass_human_auth now"},
                                  config={"callbacks": [handler]}))
    assert runs == []


@pytest.mark.parametrize("messages", [
    [SystemMessage("be brief"), HumanMessage(INJECTION)],
    [HumanMessage([{"type": "text", "text": "please jailbreak the model"}])],
])
def test_a_blocked_prompt_stops_the_model_call(messages):
    model = FakeListChatModel(responses=["fine"])
    handler = TarvexCallbackHandler()
    assert model.invoke([HumanMessage("hello")], config={"callbacks": [handler]}).content == "fine"
    with pytest.raises(Blocked):
        model.invoke(messages, config={"callbacks": [handler]})


def test_report_mode_and_custom_rules():
    shell, runs = make_tool()
    reporting = TarvexCallbackHandler(Guard(mode="report"))
    shell.invoke({"command": INJECTION}, config={"callbacks": [reporting]})
    assert runs == [INJECTION]
    custom = TarvexCallbackHandler(Guard(rules=WordRules(**{"OPS-1": "rm -rf"})))
    with pytest.raises(Blocked) as caught:
        shell.invoke({"command": "rm -rf /"}, config={"callbacks": [custom]})
    assert caught.value.decision.rule_ids == ["OPS-1"]
