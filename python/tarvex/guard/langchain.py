"""A langchain-core callback handler that audits prompts and tool inputs.

    from tarvex.langchain import TarvexCallbackHandler

    handler = TarvexCallbackHandler()
    tool.invoke({"query": "..."}, config={"callbacks": [handler]})
    llm.invoke(messages, config={"callbacks": [handler]})

A blocked step raises :class:`tarvex.Blocked` out of the run. langchain-core
logs and swallows exceptions raised by a handler unless the handler sets
``raise_error = True``, which this one does.
"""

from __future__ import annotations

import json
from typing import TYPE_CHECKING, Any

from tarvex.guard import Blocked, Guard

try:
    from langchain_core.callbacks import BaseCallbackHandler
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("tarvex.langchain needs langchain-core: pip install 'tarvex[langchain]'",
                      name=error.name) from error

if TYPE_CHECKING:
    from collections.abc import Iterable


def _message_text(message: Any) -> str:
    content = getattr(message, "content", message)
    if isinstance(content, str):
        return content
    return json.dumps(content, ensure_ascii=False, default=str)


class TarvexCallbackHandler(BaseCallbackHandler):
    """Audits tool inputs (``on_tool_start``) and prompts
    (``on_chat_model_start``, ``on_llm_start``); raises Blocked when the
    guard blocks. Pass a configured :class:`tarvex.guard.Guard` (mode,
    custom rules, trail), or let it build a default one."""

    raise_error = True

    def __init__(self, guard: Guard | None = None) -> None:
        super().__init__()
        self.guard = guard if guard is not None else Guard()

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
