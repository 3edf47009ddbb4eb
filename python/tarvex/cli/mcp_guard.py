"""``tarvex mcp-guard [OPTIONS] -- SERVER COMMAND...``: an MCP stdio server
behind the guard.

An MCP client is configured to start this command instead of the server; it
starts the server, relays the JSON-RPC messages between the two, and audits
tool calls and their results, prompts, resources and sampling requests (see
:mod:`tarvex.guard.mcp`). Standard error is the server's and the guard's
own. With ``--trail DIR`` and a key every decision is recorded in the
signed trail, as the other guards record theirs. Exit status: the server's
(0 after a clean shutdown), 1 when the server sent what is not JSON-RPC, 2
when it cannot be started or an option is unusable."""

from __future__ import annotations

import argparse
from typing import TYPE_CHECKING, Any

from tarvex.cli.common import UsageError, custom_rules

if TYPE_CHECKING:
    from tarvex.trail import Trail


def add_parser(commands: Any) -> None:
    guard = commands.add_parser(
        "mcp-guard", help="run an MCP stdio server behind the guard",
        description="Start SERVER COMMAND and relay MCP messages between it and the client "
                    "on standard input and output, auditing tool calls and results, prompts, "
                    "resources and sampling requests.",
    )
    guard.add_argument("--mode", choices=("block", "report"), default="block",
                       help="block non-compliant messages (default) or only report them")
    guard.add_argument("--rules", metavar="DIR",
                       help="also apply the custom rules of the .tarvex files below DIR")
    guard.add_argument("--max-message", type=int, default=None, metavar="BYTES",
                       help="largest message relayed (default 16 MiB)")
    guard.add_argument("--tool-errors", action="store_true",
                       help="answer a blocked tool call with a JSON-RPC error instead of a "
                            "tool result marked isError")
    guard.add_argument("--trail", metavar="DIR",
                       help="record every decision in the signed trail in DIR, with one of "
                            "the keys below")
    keys = guard.add_mutually_exclusive_group()
    keys.add_argument("--private-key", metavar="FILE", help="Ed25519 private key (tarvex keygen)")
    keys.add_argument("--hmac-key-file", metavar="FILE", help="file holding the HMAC secret")
    keys.add_argument("--hmac-key-env", metavar="VAR",
                      help="environment variable holding the HMAC secret")
    guard.add_argument("server", nargs=argparse.REMAINDER, metavar="-- SERVER COMMAND",
                       help="the MCP server's command and its arguments, after --")
    guard.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from tarvex.guard import Guard
    from tarvex.guard.mcp import DEFAULT_MAX_MESSAGE, StdioProxy

    command = list(args.server)
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        raise UsageError("no server command: tarvex mcp-guard [OPTIONS] -- SERVER COMMAND...")
    max_message = DEFAULT_MAX_MESSAGE if args.max_message is None else args.max_message
    if max_message <= 0:
        raise UsageError("--max-message must be positive")
    trail = _trail(args)
    try:
        guard = Guard(mode=args.mode, rules=custom_rules(args.rules), trail=trail)
        proxy = StdioProxy(command, guard, max_message=max_message,
                           tool_errors=args.tool_errors)
        try:
            return proxy.run()
        except OSError as error:
            if proxy.process is not None:
                raise
            raise UsageError(f"cannot start {command[0]}: {error.strerror or error}") from None
    finally:
        if trail is not None:
            trail.close()


def _trail(args: argparse.Namespace) -> Trail | None:
    """The trail given by --trail and a key option, or None without --trail."""
    from tarvex.trail import Trail, TrailKey, TrailKeyError

    chosen = args.private_key or args.hmac_key_file or args.hmac_key_env
    if args.trail is None:
        if chosen:
            raise UsageError("a key option needs --trail DIR")
        return None
    try:
        if args.private_key:
            key = TrailKey.ed25519_private(args.private_key)
        elif args.hmac_key_file:
            key = TrailKey.hmac_file(args.hmac_key_file)
        elif args.hmac_key_env:
            key = TrailKey.hmac_env(args.hmac_key_env)
        else:
            raise UsageError("--trail needs a key: --private-key, --hmac-key-file or "
                             "--hmac-key-env")
        return Trail(key, args.trail)
    except TrailKeyError as error:
        raise UsageError(str(error)) from None
