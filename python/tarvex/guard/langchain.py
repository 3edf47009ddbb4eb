"""A langchain-core callback handler that audits prompts and tool inputs.

    from tarvex.langchain import TarvexCallbackHandler

    handler = TarvexCallbackHandler()
    tool.invoke({"query": "..."}, config={"callbacks": [handler]})
    llm.invoke(messages, config={"callbacks": [handler]})

A blocked step raises :class:`tarvex.Blocked` out of the run. langchain-core
logs and swallows exceptions raised by a handler unless the handler sets
``raise_error = True``, which this one does. It logs a warning ("Error in
TarvexCallbackHandler.on_tool_start callback: ...") for every exception
before re-raising it, which for an intended block only repeats the
exception the caller receives: a filter on langchain-core's callback logger
drops exactly those records, and any other error of this handler is still
logged.
"""

from __future__ import annotations

import json
import logging
from typing import TYPE_CHECKING, Any

from tarvex.guard import Blocked, Guard

try:
    from langchain_core.callbacks import BaseCallbackHandler
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("tarvex.langchain needs langchain-core: pip install 'tarvex[langchain]'",
                      name=error.name) from error

if TYPE_CHECKING:
    from collections.abc import Iterable

# The logger langchain-core's callback manager reports handler errors on.
_CALLBACK_LOGGER = "langchain_core.callbacks.manager"
_handler_names: set[str] = set()


class _IntendedBlocks(logging.Filter):
    """Drops langchain-core's "Error in <handler>.<event> callback: <error>"
    record when the handler is one of ours and the error is a block."""

    def filter(self, record: logging.LogRecord) -> bool:
        args = record.args
        if (isinstance(args, tuple) and len(args) == 3 and args[0] in _handler_names
                and isinstance(args[2], str) and args[2].startswith(f"{Blocked.__name__}(")):
            return False
        return True


def _quiet_intended_blocks() -> None:
    logger = logging.getLogger(_CALLBACK_LOGGER)
    if not any(isinstance(f, _IntendedBlocks) for f in logger.filters):
        logger.addFilter(_IntendedBlocks())


def _message_text(message: Any) -> str:
    content = getattr(message, "content", message)
    if isinstance(content, str):
        return content
    return json.dumps(content, ensure_ascii=False, default=str)


def _tool_calls(response: Any) -> list[dict[str, Any]]:
    """The tool calls a model's response asks for: parsed ones, ones that
    did not parse (their raw arguments), and provider-specific ones."""
    calls: list[dict[str, Any]] = []
    for generations in getattr(response, "generations", None) or ():
        for generation in generations:
            message = getattr(generation, "message", None)
            if message is None:
                continue
            for call in getattr(message, "tool_calls", None) or ():
                calls.append({"name": call.get("name"), "args": call.get("args")})
            for call in getattr(message, "invalid_tool_calls", None) or ():
                calls.append({"name": call.get("name"), "args": call.get("args")})
            extra = getattr(message, "additional_kwargs", None) or {}
            for key in ("tool_calls", "function_call"):
                if extra.get(key):
                    calls.append({key: extra[key]})
    return calls


class TarvexCallbackHandler(BaseCallbackHandler):
    """Audits tool inputs (``on_tool_start``), prompts
    (``on_chat_model_start``, ``on_llm_start``) and the tool calls a model
    asks for (``on_llm_end``, before the agent runs them); raises Blocked
    when the guard blocks. Pass a configured :class:`tarvex.guard.Guard`
    (mode, custom rules, trail), or let it build a default one."""

    raise_error = True

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        _handler_names.add(cls.__name__)

    def __init__(self, guard: Guard | None = None) -> None:
        super().__init__()
        self.guard = guard if guard is not None else Guard()
        _quiet_intended_blocks()

    def _check(self, texts: Iterable[str]) -> None:
        decision = self.guard.check_texts(texts)
        if decision.blocked:
            raise Blocked(decision)

    def on_tool_start(self, serialized: dict[str, Any] | None, input_str: str, *,
                      inputs: dict[str, Any] | None = None, **kwargs: Any) -> None:
        texts = [input_str]
        if inputs:
            texts.append(json.dumps(inputs, ensure_ascii=False, default=str))
        self._check(texts)

    def on_chat_model_start(self, serialized: dict[str, Any] | None, messages: list[list[Any]],
                            **kwargs: Any) -> None:
        self._check(_message_text(m) for batch in messages for m in batch)

    def on_llm_start(self, serialized: dict[str, Any] | None, prompts: list[str],
                     **kwargs: Any) -> None:
        self._check(prompts)

    def on_llm_end(self, response: Any, **kwargs: Any) -> None:
        calls = _tool_calls(response)
        if calls:
            self._check([json.dumps(calls, ensure_ascii=False, default=str)])


_handler_names.add(TarvexCallbackHandler.__name__)
