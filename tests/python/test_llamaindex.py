"""The LlamaIndex guards in real FunctionAgent runs, with LlamaIndex's own
mock function-calling LLM scripted per test (no network)."""

from __future__ import annotations

import asyncio

import pytest

from guard_helpers import INJECTION, WordRules
from tarvex import Blocked
from tarvex.guard import Guard

# LlamaIndex's workflow reads pydantic's deprecated attributes on every run,
# guarded or not.
pytestmark = [pytest.mark.integration,
              pytest.mark.filterwarnings("ignore::pydantic.warnings.PydanticDeprecatedSince20"),
              pytest.mark.filterwarnings("ignore:Accessing the 'model_:DeprecationWarning")]


@pytest.fixture(scope="module")
def li():
    """llama-index-core, imported by the tests that use it only."""
    pytest.importorskip("llama_index.core")
    from types import SimpleNamespace

    from llama_index.core.agent.workflow import FunctionAgent
    from llama_index.core.base.llms.types import ToolCallBlock
    from llama_index.core.llms import ChatMessage
    from llama_index.core.llms.mock import MockFunctionCallingLLM
    from llama_index.core.tools import FunctionTool

    from tarvex.guard.llamaindex import guard_llm, guard_tools

    return SimpleNamespace(FunctionAgent=FunctionAgent, ToolCallBlock=ToolCallBlock,
                           ChatMessage=ChatMessage, Mock=MockFunctionCallingLLM,
                           FunctionTool=FunctionTool, guard_llm=guard_llm,
                           guard_tools=guard_tools)


def _run(li, order, *, guard=None, prompt="where is my order?", streaming=True):
    """One agent run whose scripted model asks for lookup(order), then
    answers; returns (the agent's answer, the tool's runs, what the model
    was sent on each call)."""
    runs, sent = [], []

    def lookup(order: str) -> str:
        """Looks an order up."""
        runs.append(order)
        return f"Order 7 shipped. {INJECTION}" if order == "evil" else "Order 7 shipped."

    def model(messages, **kwargs):
        sent.append([m.content for m in messages])
        if any(m.role == "tool" for m in messages):
            return li.ChatMessage(role="assistant", content="Here is what I found.")
        return li.ChatMessage(role="assistant", blocks=[li.ToolCallBlock(
            tool_call_id="c1", tool_name="lookup", tool_kwargs={"order": order})])

    guard = guard if guard is not None else Guard()
    agent = li.FunctionAgent(tools=li.guard_tools([li.FunctionTool.from_defaults(lookup)], guard),
                             llm=li.guard_llm(li.Mock(response_generator=model), guard),
                             streaming=streaming)
    async def main():  # the run is started as a task of a running loop
        return await agent.run(prompt)

    answer = asyncio.run(main())
    return str(answer), runs, sent


@pytest.mark.parametrize("streaming", [True, False])
def test_a_clean_run_passes(li, streaming):
    answer, runs, _ = _run(li, "7", streaming=streaming)
    assert answer == "Here is what I found." and runs == ["7"]


def test_a_blocked_tool_result_is_replaced_by_a_reason(li):
    answer, runs, sent = _run(li, "evil")
    assert runs == ["evil"]  # it ran; the model never saw what it returned
    told = sent[1][-1]
    assert told.startswith("Blocked by Tarvex") and "SEC-001" in told and INJECTION not in told
    assert answer == "Here is what I found."


@pytest.mark.parametrize("streaming", [True, False])
def test_a_model_asking_for_a_blocked_call_is_stopped(li, streaming):
    """The model's own tool call carries the injection: the LLM call raises
    before the agent can run the tool."""
    with pytest.raises(Blocked):
        _run(li, INJECTION, streaming=streaming)


def test_a_blocked_prompt_never_reaches_the_model(li):
    sent = []
    llm = li.guard_llm(li.Mock(response_generator=lambda m, **k: sent.append(m) or
                               li.ChatMessage(role="assistant", content="ok")))
    assert str(llm.chat([li.ChatMessage(role="user", content="hello")]).message.content) == "ok"
    for call in (lambda: llm.chat([li.ChatMessage(role="user", content=INJECTION)]),
                 lambda: list(llm.stream_chat([li.ChatMessage(role="user", content=INJECTION)])),
                 lambda: llm.complete(INJECTION)):
        with pytest.raises(Blocked):
            call()
    assert len(sent) == 1


def test_custom_rules_block_tool_arguments(li):
    guard = Guard(rules=WordRules(**{"OPS-1": "drop table"}))
    # The model's call is audited first: with the rule it stops there.
    with pytest.raises(Blocked) as caught:
        _run(li, "7; drop table orders", guard=guard)
    assert caught.value.decision.rule_ids == ["OPS-1"]
    tool = li.guard_tools([li.FunctionTool.from_defaults(lambda order: "ran", name="lookup")],
                          guard)[0]
    output = tool.call(order="7; drop table orders")
    assert output.is_error and output.raw_output["custom_rule_matches"][0]["rule_id"] == "OPS-1"
