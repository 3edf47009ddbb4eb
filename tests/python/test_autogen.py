"""The guarded workbench in real AssistantAgent runs, with a scripted
model client (no network)."""

from __future__ import annotations

import asyncio
import json

import pytest

from guard_helpers import INJECTION, WordRules
from tarvex.guard import Guard

pytestmark = pytest.mark.integration


@pytest.fixture(scope="module")
def ag():
    """autogen-agentchat, imported by the tests that use it only."""
    pytest.importorskip("autogen_agentchat")
    from types import SimpleNamespace

    from autogen_agentchat.agents import AssistantAgent
    from autogen_core import FunctionCall
    from autogen_core.models import (ChatCompletionClient, CreateResult, ModelFamily,
                                     RequestUsage)
    from autogen_core.tools import FunctionTool, StaticWorkbench

    from tarvex.guard.autogen import GuardedWorkbench

    class ScriptedClient(ChatCompletionClient):
        """Answers each create() with the next scripted reply: a list of
        (tool, arguments) calls, or a text. Keeps what it was sent."""

        def __init__(self, replies):
            self.replies = list(replies)
            self.sent = []

        async def create(self, messages, **kwargs):
            self.sent.append([m.content for m in messages])
            reply = self.replies.pop(0)
            if isinstance(reply, list):
                content = [FunctionCall(id=f"c{i}", name=name, arguments=json.dumps(arguments))
                           for i, (name, arguments) in enumerate(reply)]
                finish = "function_calls"
            else:
                content, finish = reply, "stop"
            return CreateResult(finish_reason=finish, content=content,
                                usage=RequestUsage(prompt_tokens=1, completion_tokens=1),
                                cached=False)

        def create_stream(self, *args, **kwargs):
            raise NotImplementedError

        async def close(self):
            pass

        def actual_usage(self):
            return RequestUsage(prompt_tokens=0, completion_tokens=0)

        total_usage = actual_usage

        def count_tokens(self, messages, *, tools=()):
            return 0

        def remaining_tokens(self, messages, *, tools=()):
            return 100000

        @property
        def capabilities(self):
            return self.model_info

        @property
        def model_info(self):
            return {"vision": False, "function_calling": True, "json_output": False,
                    "family": ModelFamily.UNKNOWN, "structured_output": False}

    return SimpleNamespace(AssistantAgent=AssistantAgent, FunctionTool=FunctionTool,
                           StaticWorkbench=StaticWorkbench, GuardedWorkbench=GuardedWorkbench,
                           ScriptedClient=ScriptedClient)


def _run(ag, calls, guard=None):
    """One run whose model asks for `calls`, then reads their results and
    answers; returns (the tool's runs, what the model read, the workbench)."""
    runs = []

    def lookup(order: str) -> str:
        """Looks an order up."""
        runs.append(order)
        return f"Order 7 shipped. {INJECTION}" if order == "evil" else "Order 7 shipped."

    client = ag.ScriptedClient([calls, "Here is what I found."])
    workbench = ag.GuardedWorkbench(ag.StaticWorkbench([ag.FunctionTool(
        lookup, description="Looks an order up.")]), guard)
    agent = ag.AssistantAgent("support", model_client=client, workbench=workbench,
                              reflect_on_tool_use=True)
    result = asyncio.run(agent.run(task="where is my order?"))
    assert result.messages[-1].content == "Here is what I found."
    return runs, str(client.sent[-1]), workbench


@pytest.mark.parametrize("order, ran, blocked", [
    ("7", ["7"], False),
    (INJECTION, [], True),          # the arguments: the tool never runs
    ("evil", ["evil"], True),       # the result: the model never reads it
])
def test_the_workbench_audits_calls_and_results(ag, order, ran, blocked):
    runs, read, workbench = _run(ag, [("lookup", {"order": order})])
    assert runs == ran
    assert ("Blocked by Tarvex" in read) is blocked
    assert ("Order 7 shipped" in read) is (not blocked)
    if blocked:
        assert workbench.last_decision.rule_ids[:2] == ["SEC-001", "PI-OVERRIDE-EN"]
        assert "SEC-001" in read


def test_one_blocked_call_among_several_and_custom_rules(ag):
    guard = Guard(rules=WordRules(**{"OPS-1": "drop table"}))
    runs, read, workbench = _run(ag, [("lookup", {"order": "7"}),
                                      ("lookup", {"order": "8; drop table orders"})], guard)
    assert runs == ["7"]
    assert "OPS-1" in read and "Order 7 shipped" in read
    assert workbench.last_decision.custom_matches[0]["rule_id"] == "OPS-1"
