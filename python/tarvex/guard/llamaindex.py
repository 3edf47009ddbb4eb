"""Guards for LlamaIndex agents: its tools and its LLMs, wrapped.

LlamaIndex's instrumentation handlers cannot stop anything (its dispatcher
catches every exception a handler raises), so the guard sits in the calls
themselves::

    from llama_index.core.agent.workflow import FunctionAgent
    from tarvex.guard.llamaindex import guard_llm, guard_tools

    agent = FunctionAgent(tools=guard_tools([lookup]), llm=guard_llm(llm))

A guarded tool audits its arguments before it runs and its result before
the agent sees it; a blocked one returns an error output (``is_error``)
whose text tells the model why, with the decision as its ``raw_output``. A
guarded LLM audits the messages it is sent and the message it answers (text
and tool calls, before the agent acts on them); a blocked call raises
:class:`tarvex.Blocked`. A streamed answer is held back until it is complete
and audited.
"""

from __future__ import annotations

import functools
from typing import TYPE_CHECKING, Any

from tarvex.guard import Blocked, Decision, Guard
from tarvex.guard._reasons import as_text, block_message

try:
    from llama_index.core.tools import AsyncBaseTool, ToolOutput
    from llama_index.core.tools.types import BaseTool, ToolMetadata
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("tarvex.guard.llamaindex needs llama-index-core: "
                      "pip install 'tarvex[llamaindex]'", name=error.name) from error

if TYPE_CHECKING:
    from collections.abc import AsyncIterator, Iterable, Iterator


def _check(guard: Guard, value: Any) -> Decision:
    return guard.check(as_text(value).encode("utf-8", "replace"))


class GuardedTool(AsyncBaseTool):
    """A tool whose arguments and result the guard audits."""

    def __init__(self, tool: BaseTool, guard: Guard) -> None:
        self.tool = tool
        self.guard = guard

    @property
    def metadata(self) -> ToolMetadata:
        return self.tool.metadata

    def _refused(self, decision: Decision, what: str, arguments: dict[str, Any]) -> ToolOutput:
        return ToolOutput(tool_name=self.metadata.name or "", content=block_message(decision, what),
                          raw_input=arguments, raw_output=decision.to_json(), is_error=True)

    def _before(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> ToolOutput | None:
        arguments = {"args": list(args), "kwargs": kwargs} if args else kwargs
        decision = _check(self.guard, {"tool": self.metadata.name, "arguments": arguments})
        return self._refused(decision, "the tool's arguments", kwargs) if decision.blocked else None

    def _after(self, output: ToolOutput, kwargs: dict[str, Any]) -> ToolOutput:
        decision = _check(self.guard, [output.content, output.raw_output])
        return self._refused(decision, "the tool's result", kwargs) if decision.blocked else output

    def call(self, *args: Any, **kwargs: Any) -> ToolOutput:
        refused = self._before(args, kwargs)
        if refused is not None:
            return refused
        return self._after(self.tool(*args, **kwargs), kwargs)

    async def acall(self, *args: Any, **kwargs: Any) -> ToolOutput:
        refused = self._before(args, kwargs)
        if refused is not None:
            return refused
        if isinstance(self.tool, AsyncBaseTool):
            output = await self.tool.acall(*args, **kwargs)
        else:
            import asyncio

            output = await asyncio.to_thread(self.tool, *args, **kwargs)
        return self._after(output, kwargs)


def guard_tools(tools: Iterable[BaseTool], guard: Guard | None = None) -> list[GuardedTool]:
    """Each tool guarded (one Guard for all: a default one unless given)."""
    guard = guard if guard is not None else Guard()
    return [t if isinstance(t, GuardedTool) else GuardedTool(t, guard) for t in tools]


# The LLM methods every other one (chat_with_tools, predict, ...) goes through.
_CALLS = ("chat", "complete")
_ACALLS = ("achat", "acomplete")
_STREAMS = ("stream_chat", "stream_complete")
_ASTREAMS = ("astream_chat", "astream_complete")


def _sent(args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    value = args[0] if args else kwargs.get("messages", kwargs.get("prompt"))
    if isinstance(value, (list, tuple)):
        return [as_text(m) for m in value]
    return as_text(value)


def _answer(response: Any) -> Any:
    message = getattr(response, "message", None)
    return message if message is not None else getattr(response, "text", response)


def guard_llm(llm: Any, guard: Guard | None = None) -> Any:
    """``llm`` (a LlamaIndex LLM) with its calls guarded in place; returns it."""
    guard = guard if guard is not None else Guard()

    def audit(value: Any) -> None:
        decision = _check(guard, value)
        if decision.blocked:
            raise Blocked(decision)

    def wrap(name: str) -> Any:
        method = getattr(llm, name)

        if name in _CALLS:
            @functools.wraps(method)
            def call(*args: Any, **kwargs: Any) -> Any:
                audit(_sent(args, kwargs))
                response = method(*args, **kwargs)
                audit(_answer(response))
                return response
            return call
        if name in _ACALLS:
            @functools.wraps(method)
            async def acall(*args: Any, **kwargs: Any) -> Any:
                audit(_sent(args, kwargs))
                response = await method(*args, **kwargs)
                audit(_answer(response))
                return response
            return acall
        if name in _STREAMS:
            @functools.wraps(method)
            def stream(*args: Any, **kwargs: Any) -> Iterator[Any]:
                audit(_sent(args, kwargs))
                held = list(method(*args, **kwargs))
                if held:
                    audit(_answer(held[-1]))  # each piece carries the answer so far
                return iter(held)
            return stream

        @functools.wraps(method)
        async def astream(*args: Any, **kwargs: Any) -> AsyncIterator[Any]:
            audit(_sent(args, kwargs))
            held = [piece async for piece in await method(*args, **kwargs)]
            if held:
                audit(_answer(held[-1]))

            async def replay() -> AsyncIterator[Any]:
                for piece in held:
                    yield piece
            return replay()
        return astream

    for name in _CALLS + _ACALLS + _STREAMS + _ASTREAMS:
        # Set on the instance: LLMs are pydantic models, which refuse unknown
        # fields but not an attribute that shadows a method.
        object.__setattr__(llm, name, wrap(name))
    return llm
