"""Guardrails for the OpenAI Agents SDK (``openai-agents``): the agent's
input and final output, and each function tool's arguments and result.

    from agents import Agent, Runner, function_tool
    from tarvex.guard.openai_agents import TarvexGuardrails

    agent = Agent(name="support", tools=[lookup_order])
    TarvexGuardrails().protect(agent)          # every guardrail, every function tool

or piece by piece: ``Agent(input_guardrails=[g.input], output_guardrails=[g.output])``,
``@function_tool(tool_input_guardrails=[g.tool_input], tool_output_guardrails=[g.tool_output])``.

A blocked input or output trips the SDK's tripwire
(``InputGuardrailTripwireTriggered``, ``OutputGuardrailTripwireTriggered``),
whose ``guardrail_result.output.output_info`` is the decision (verdict, rule
IDs, healing payloads, references). The input guardrail runs before the
model is called, not beside it, so a blocked prompt never reaches the model.
A blocked tool call or result is by default replaced by a message the model
reads (the SDK's ``reject_content``), so the agent can go on another way;
``tools="raise"`` halts the run instead
(``ToolInputGuardrailTripwireTriggered``, ...).
"""

from __future__ import annotations

from typing import Any

from tarvex.guard import Decision, Guard
from tarvex.guard._reasons import as_text, block_message, parsed

try:
    from agents import (Agent, FunctionTool, GuardrailFunctionOutput, InputGuardrail,
                        OutputGuardrail, ToolGuardrailFunctionOutput, ToolInputGuardrail,
                        ToolOutputGuardrail)
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("tarvex.guard.openai_agents needs openai-agents: "
                      "pip install 'tarvex[openai-agents]'", name=error.name) from error

TOOL_BEHAVIOURS = ("reject", "raise")


def _info(decision: Decision) -> dict[str, Any]:
    info = decision.to_json()
    info["rule_ids"] = decision.rule_ids
    return info


class TarvexGuardrails:
    """The four guardrails over one :class:`tarvex.guard.Guard` (a default
    one unless given: mode, custom rules, trail). ``tools`` says what a
    blocked tool call or result becomes: ``"reject"`` (a message to the
    model, the default) or ``"raise"`` (the run halts)."""

    def __init__(self, guard: Guard | None = None, *, tools: str = "reject") -> None:
        if tools not in TOOL_BEHAVIOURS:
            raise ValueError(f"tools must be one of {', '.join(TOOL_BEHAVIOURS)}, not {tools!r}")
        self.guard = guard if guard is not None else Guard()
        self.tools = tools
        self.input = InputGuardrail(guardrail_function=self._input, name="tarvex_input",
                                    run_in_parallel=False)
        self.output = OutputGuardrail(guardrail_function=self._output, name="tarvex_output")
        self.tool_input: ToolInputGuardrail[Any] = ToolInputGuardrail(
            guardrail_function=self._tool_input, name="tarvex_tool_input")
        self.tool_output: ToolOutputGuardrail[Any] = ToolOutputGuardrail(
            guardrail_function=self._tool_output, name="tarvex_tool_output")

    def protect(self, agent: Agent[Any]) -> Agent[Any]:
        """Adds the input and output guardrails to ``agent`` and the tool
        guardrails to each of its function tools (each once); returns it."""
        if self.input not in agent.input_guardrails:
            agent.input_guardrails.append(self.input)
        if self.output not in agent.output_guardrails:
            agent.output_guardrails.append(self.output)
        for tool in agent.tools:
            if not isinstance(tool, FunctionTool):
                continue
            inputs = tool.tool_input_guardrails = list(tool.tool_input_guardrails or ())
            outputs = tool.tool_output_guardrails = list(tool.tool_output_guardrails or ())
            if self.tool_input not in inputs:
                inputs.append(self.tool_input)
            if self.tool_output not in outputs:
                outputs.append(self.tool_output)
        return agent

    # --- the guardrail functions ---

    def _check(self, value: Any) -> Decision:
        return self.guard.check(as_text(value).encode("utf-8", "replace"))

    def _tripwire(self, value: Any) -> GuardrailFunctionOutput:
        decision = self._check(value)
        return GuardrailFunctionOutput(output_info=_info(decision),
                                       tripwire_triggered=decision.blocked)

    def _input(self, context: Any, agent: Any, value: Any) -> GuardrailFunctionOutput:
        return self._tripwire(value)

    def _output(self, context: Any, agent: Any, value: Any) -> GuardrailFunctionOutput:
        return self._tripwire(value)

    def _tool(self, value: Any, what: str) -> ToolGuardrailFunctionOutput:
        decision = self._check(value)
        if not decision.blocked:
            return ToolGuardrailFunctionOutput.allow(output_info=_info(decision))
        if self.tools == "raise":
            return ToolGuardrailFunctionOutput.raise_exception(output_info=_info(decision))
        return ToolGuardrailFunctionOutput.reject_content(block_message(decision, what),
                                                          output_info=_info(decision))

    def _tool_input(self, data: Any) -> ToolGuardrailFunctionOutput:
        context = data.context
        call = {"tool": context.tool_name, "arguments": parsed(context.tool_arguments)}
        return self._tool(call, "the tool's arguments")

    def _tool_output(self, data: Any) -> ToolGuardrailFunctionOutput:
        return self._tool(data.output, "the tool's result")
