"""A guarded workbench for AutoGen agents.

``AssistantAgent`` runs tools through its workbench directly, so its
runtime's intervention handlers never see those calls: the guard is a
workbench around the agent's own::

    from autogen_agentchat.agents import AssistantAgent
    from autogen_core.tools import StaticWorkbench
    from tarvex.guard.autogen import GuardedWorkbench

    agent = AssistantAgent("support", model_client=client,
                           workbench=GuardedWorkbench(StaticWorkbench([lookup])))

It audits each call's tool name and arguments before the tool runs and its
result before the agent sees it. A blocked call or result comes back as a
``ToolResult`` marked ``is_error`` whose text tells the model why, so the
agent can go on another way; ``last_decision`` keeps the decision (verdict,
rule IDs, healing payloads, references) of the latest block.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from tarvex.guard import Decision, Guard
from tarvex.guard._reasons import as_text, block_message

try:
    from autogen_core.tools import TextResultContent, ToolResult, Workbench
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("tarvex.guard.autogen needs autogen-core: pip install 'tarvex[autogen]'",
                      name=error.name) from error

if TYPE_CHECKING:
    from collections.abc import Mapping

    from autogen_core import CancellationToken
    from autogen_core.tools import ToolSchema


class GuardedWorkbench(Workbench):
    """``workbench`` with every tool call audited by ``guard`` (a default
    :class:`tarvex.guard.Guard` unless given: mode, custom rules, trail).
    Streaming is not offered: each call's result is audited whole."""

    def __init__(self, workbench: Workbench, guard: Guard | None = None) -> None:
        self.workbench = workbench
        self.guard = guard if guard is not None else Guard()
        self.last_decision: Decision | None = None

    def _refused(self, name: str, decision: Decision, what: str) -> ToolResult:
        self.last_decision = decision
        return ToolResult(name=name, is_error=True,
                          result=[TextResultContent(content=block_message(decision, what))])

    def _check(self, value: Any) -> Decision:
        return self.guard.check(as_text(value).encode("utf-8", "replace"))

    async def call_tool(self, name: str, arguments: Mapping[str, Any] | None = None,
                        cancellation_token: CancellationToken | None = None,
                        call_id: str | None = None) -> ToolResult:
        decision = self._check({"tool": name, "arguments": dict(arguments or {})})
        if decision.blocked:
            return self._refused(name, decision, "the tool's arguments")
        result = await self.workbench.call_tool(name, arguments, cancellation_token, call_id)
        decision = self._check([c.model_dump(mode="json") for c in result.result])
        if decision.blocked:
            return self._refused(name, decision, "the tool's result")
        return result

    async def list_tools(self) -> list[ToolSchema]:
        return list(await self.workbench.list_tools())

    async def start(self) -> None:
        await self.workbench.start()

    async def stop(self) -> None:
        await self.workbench.stop()

    async def reset(self) -> None:
        await self.workbench.reset()

    async def save_state(self) -> Mapping[str, Any]:
        return await self.workbench.save_state()

    async def load_state(self, state: Mapping[str, Any]) -> None:
        await self.workbench.load_state(state)

    def _to_config(self) -> Any:
        raise NotImplementedError("a GuardedWorkbench is built in code, not from a configuration")
