"""Hooks for CrewAI: tool calls and LLM calls of every agent, audited.

    from tarvex.guard.crewai import TarvexHooks

    hooks = TarvexHooks().register()     # before building the crew
    crew.kickoff()
    hooks.unregister()

A blocked tool call never runs, and a tool result that is blocked never
reaches the agent: in both cases the model reads, in place of the result,
why (the rules that fired and what to do instead), and can go on another
way. CrewAI answers a call its hook refused with a fixed "Tool execution
blocked by hook" text, then runs the after-call hooks on it; the after-call
hook puts the reason there.

The LLM hooks audit what the model is sent from outside it (system, user
and tool messages; its own earlier answers are audited as its answers) and
what it answers, tool calls included, before the agent acts on it. A
blocked LLM call raises CrewAI's ``HookAborted`` whose reason names the
rules, so the run stops with it: a model steered into asking for a harmful
tool call is stopped there, before the tool hooks would see the call.
``register(llm=False)`` leaves the model to the tool hooks alone, which let
it go on another way. ``last_decision`` keeps the latest block's decision
(verdict, rule IDs, healing payloads, references).
"""

from __future__ import annotations

import threading
from typing import Any

from tarvex.guard import Decision, Guard
from tarvex.guard._reasons import as_text, block_message

try:
    from crewai.hooks import (HookAborted, register_after_llm_call_hook,
                              register_after_tool_call_hook, register_before_llm_call_hook,
                              register_before_tool_call_hook, unregister_after_llm_call_hook,
                              unregister_after_tool_call_hook, unregister_before_llm_call_hook,
                              unregister_before_tool_call_hook)
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("tarvex.guard.crewai needs crewai: pip install 'tarvex[crewai]'",
                      name=error.name) from error


class TarvexHooks:
    """The four hooks over one :class:`tarvex.guard.Guard` (a default one
    unless given: mode, custom rules, trail)."""

    def __init__(self, guard: Guard | None = None) -> None:
        self.guard = guard if guard is not None else Guard()
        self.last_decision: Decision | None = None
        # Calls refused before they ran, until their after-call hook tells
        # the model why: keyed by the identity of the call's input, which
        # CrewAI hands both hooks; the input is kept so its id stays unique.
        self._refused: dict[int, tuple[Any, Decision]] = {}
        self._lock = threading.Lock()

    def register(self, *, tools: bool = True, llm: bool = True) -> TarvexHooks:
        """Registers the hooks for every agent built from now on; returns self."""
        if tools:
            register_before_tool_call_hook(self.before_tool_call)
            register_after_tool_call_hook(self.after_tool_call)
        if llm:
            register_before_llm_call_hook(self.before_llm_call)
            register_after_llm_call_hook(self.after_llm_call)
        return self

    def unregister(self) -> None:
        """Removes whichever of the hooks are registered."""
        unregister_before_tool_call_hook(self.before_tool_call)
        unregister_after_tool_call_hook(self.after_tool_call)
        unregister_before_llm_call_hook(self.before_llm_call)
        unregister_after_llm_call_hook(self.after_llm_call)

    def _check(self, value: Any) -> Decision:
        decision = self.guard.check(as_text(value).encode("utf-8", "replace"))
        if decision.blocked:
            self.last_decision = decision
        return decision

    # --- tools ---

    def before_tool_call(self, context: Any) -> bool | None:
        decision = self._check({"tool": context.tool_name, "arguments": context.tool_input})
        if not decision.blocked:
            return None
        with self._lock:
            self._refused[id(context.tool_input)] = (context.tool_input, decision)
        return False

    def after_tool_call(self, context: Any) -> str | None:
        with self._lock:
            refused = self._refused.pop(id(context.tool_input), None)
        if refused is not None and refused[0] is context.tool_input:
            return block_message(refused[1], "the tool's arguments")
        decision = self._check(context.tool_result)
        if decision.blocked:
            return block_message(decision, "the tool's result")
        return None

    # --- the model ---

    def before_llm_call(self, context: Any) -> None:
        sent = [m for m in context.messages
                if not (isinstance(m, dict) and m.get("role") == "assistant")]
        decision = self._check(sent)
        if decision.blocked:
            raise HookAborted(block_message(decision, "the prompt"), source="tarvex")

    def after_llm_call(self, context: Any) -> None:
        decision = self._check(context.response)
        if decision.blocked:
            raise HookAborted(block_message(decision, "the model's answer"), source="tarvex")
