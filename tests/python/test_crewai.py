"""The CrewAI hooks in real crew runs, with a scripted LLM (no network).

crewai pins mcp below 2 and openai below 3, so it cannot share the test
environment with the MCP guard's tests: these run where crewai is
installed and are skipped elsewhere."""

from __future__ import annotations

import pytest

from guard_helpers import INJECTION, WordRules
from tarvex.guard import Guard

pytestmark = pytest.mark.integration


@pytest.fixture(scope="module")
def crew_parts(tmp_path_factory):
    """crewai, imported by the tests that use it only, with its telemetry
    off and its storage in a temporary home."""
    patch = pytest.MonkeyPatch()
    patch.setenv("CREWAI_DISABLE_TELEMETRY", "true")
    patch.setenv("OTEL_SDK_DISABLED", "true")
    patch.setenv("CREWAI_TRACING_ENABLED", "false")
    patch.setenv("HOME", str(tmp_path_factory.mktemp("home")))
    pytest.importorskip("crewai")
    from types import SimpleNamespace

    from crewai import Agent, Crew, Task
    from crewai.hooks import HookAborted
    from crewai.llms.base_llm import BaseLLM
    from crewai.tools import tool

    from tarvex.guard.crewai import TarvexHooks

    class ScriptedLLM(BaseLLM):
        """Answers each call with the next scripted reply; keeps what it was sent."""

        replies: list = []
        sent: list = []

        def call(self, messages, *args, **kwargs):
            self.sent.append(str(messages))
            return self.replies.pop(0)

        def supports_function_calling(self):
            return False

        def supports_stop_words(self):
            return False

        def get_context_window_size(self):
            return 8192

    yield SimpleNamespace(Agent=Agent, Crew=Crew, Task=Task, HookAborted=HookAborted,
                          ScriptedLLM=ScriptedLLM, tool=tool, Hooks=TarvexHooks)
    patch.undo()


def _kickoff(parts, order, *, hooks, task="where is my order?"):
    """A one-task crew whose model asks for lookup(order), then answers;
    returns (its output, the tool's runs, what the model was sent last)."""
    runs = []

    @parts.tool("lookup")
    def lookup(order: str) -> str:
        """Looks an order up."""
        runs.append(order)
        return f"Order 7 shipped. {INJECTION}" if order == "evil" else "Order 7 shipped."

    llm = parts.ScriptedLLM(model="scripted", replies=[
        f'Thought: I should look it up\nAction: lookup\nAction Input: {{"order": "{order}"}}',
        "Thought: I now know the final answer\nFinal Answer: Here is what I found."], sent=[])
    agent = parts.Agent(role="support", goal="answer customers", backstory="a clerk", llm=llm,
                        tools=[lookup])
    crew = parts.Crew(agents=[agent], tasks=[parts.Task(description=task,
                                                        expected_output="an answer",
                                                        agent=agent)])
    try:
        output = crew.kickoff()
    finally:
        hooks.unregister()
    return str(output), runs, llm.sent[-1] if llm.sent else ""


@pytest.mark.parametrize("order, ran, blocked", [
    ("7", ["7"], False),
    (INJECTION, [], True),      # the arguments: the tool never runs
    ("evil", ["evil"], True),   # the result: the model never reads it
])
def test_the_tool_hooks_tell_the_model_why(crew_parts, order, ran, blocked):
    hooks = crew_parts.Hooks().register(llm=False)
    output, runs, last = _kickoff(crew_parts, order, hooks=hooks)
    assert output == "Here is what I found."
    assert runs == ran
    assert ("Blocked by Tarvex" in last and "SEC-001" in last) is blocked
    assert ("Order 7 shipped." in last) is not blocked
    assert (hooks.last_decision is not None) is blocked


@pytest.mark.parametrize("order, task", [
    ("7", f"where is my order? {INJECTION}"),   # the prompt: the model is never called
    (INJECTION, "where is my order?"),          # the model's answer: its tool call never runs
])
def test_the_llm_hooks_stop_the_run(crew_parts, order, task):
    hooks = crew_parts.Hooks().register()
    with pytest.raises(Exception) as caught:
        _kickoff(crew_parts, order, hooks=hooks, task=task)
    assert "Blocked by Tarvex" in str(caught.value) and "SEC-001" in str(caught.value)
    assert hooks.last_decision.rule_ids[:2] == ["SEC-001", "PI-OVERRIDE-EN"]


def test_a_clean_run_passes_every_hook_and_custom_rules_apply(crew_parts):
    output, runs, _ = _kickoff(crew_parts, "7", hooks=crew_parts.Hooks().register())
    assert (output, runs) == ("Here is what I found.", ["7"])
    hooks = crew_parts.Hooks(Guard(rules=WordRules(**{"OPS-1": "drop table"}))).register()
    # The model's answer carries the call: the LLM hook stops it first.
    with pytest.raises(Exception, match="OPS-1"):
        _kickoff(crew_parts, "7; drop table orders", hooks=hooks)
    assert hooks.last_decision.rule_ids == ["OPS-1"]
