"""A small OpenAI-compatible chat-completions server (pure ASGI) for tests.

The last user message decides the answer: "call TOOL ARGS" answers with a
call of TOOL whose arguments are ARGS (a JSON text); anything else is echoed
as the assistant's content. With "stream": true the answer is streamed as
server-sent events, the tool-call arguments in deltas of five characters;
each event ends with the next of `endings` (any of the SSE format's
forms, taken in turn), under the content type `stream_type`.
"""

from __future__ import annotations

import json


class FakeOpenAI:
    def __init__(self, endings=(b"\n\n",), stream_type=b"text/event-stream"):
        self.requests = []
        self.endings = endings
        self.stream_type = stream_type

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return
        body = b""
        while True:
            message = await receive()
            body += message.get("body", b"")
            if not message.get("more_body"):
                break
        request = json.loads(body)
        self.requests.append(request)
        last = request["messages"][-1]["content"]
        if request.get("stream"):
            await self._stream(send, request, last)
        else:
            await self._complete(send, request, last)

    @staticmethod
    def _call(last):
        if not last.startswith("call "):
            return None
        name, arguments = last[5:].split(" ", 1)
        return name, arguments

    async def _complete(self, send, request, last):
        call = self._call(last)
        message = {"role": "assistant", "content": None if call else f"echo: {last}"}
        if call:
            message["tool_calls"] = [{"id": "call_1", "type": "function",
                                      "function": {"name": call[0], "arguments": call[1]}}]
        answer = {"id": "chatcmpl-1", "object": "chat.completion", "created": 1,
                  "model": request["model"],
                  "choices": [{"index": 0, "message": message,
                               "finish_reason": "tool_calls" if call else "stop"}],
                  "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}
        data = json.dumps(answer).encode()
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"application/json")]})
        await send({"type": "http.response.body", "body": data})

    async def _stream(self, send, request, last):
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", self.stream_type)]})
        sent = 0

        async def event(delta, finish=None):
            nonlocal sent
            chunk = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1,
                     "model": request["model"],
                     "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
            ending = self.endings[sent % len(self.endings)]
            sent += 1
            await send({"type": "http.response.body", "more_body": True,
                        "body": b"data: " + json.dumps(chunk).encode() + ending})

        await event({"role": "assistant", "content": ""})
        call = self._call(last)
        if call:
            name, arguments = call
            await event({"tool_calls": [{"index": 0, "id": "call_1", "type": "function",
                                         "function": {"name": name, "arguments": ""}}]})
            for i in range(0, len(arguments), 5):
                await event({"tool_calls": [{"index": 0,
                                             "function": {"arguments": arguments[i:i + 5]}}]})
            await event({}, "tool_calls")
        else:
            for word in f"echo: {last}".split(" "):
                await event({"content": word + " "})
            await event({}, "stop")
        await send({"type": "http.response.body", "body": b"data: [DONE]" + self.endings[0]})
