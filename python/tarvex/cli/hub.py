"""``tarvex hub``: the governance hub (tarvex.hub).

    tarvex hub serve [--database DB] [--host H] [--port P] [--workers N]
    tarvex hub add-service NAME --public-key FILE [--database DB]
    tarvex hub push --url URL --service NAME --private-key FILE [--dir DIR] [--follow]
    tarvex hub query (--url URL | --database DB) [filters] [--by rule|service | --status]

The database is an SQLite file (default ``tarvex-hub.sqlite3``) or a
``postgresql://`` URL, also read from ``TARVEX_HUB_DATABASE``; keep a
PostgreSQL password in the environment (``PGPASSWORD``) or ``~/.pgpass``,
not in the URL. The viewers' token is read from ``--viewer-token-file`` or
``TARVEX_HUB_VIEWER_TOKEN``, never from the command line.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request
from typing import Any

from tarvex.cli.common import EXIT_FINDINGS, EXIT_OK, UsageError

DEFAULT_DATABASE = "tarvex-hub.sqlite3"


def add_parser(commands: Any) -> None:
    hub = commands.add_parser("hub", help="the governance hub: uploads, queries, dashboard")
    actions = hub.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True

    serve = actions.add_parser("serve", help="run the hub (ASGI under uvicorn)")
    _database(serve)
    serve.add_argument("--host", default="127.0.0.1")
    serve.add_argument("--port", type=int, default=8470)
    serve.add_argument("--workers", type=int, default=1,
                       help="processes verifying uploads side by side (default 1)")
    serve.add_argument("--viewer-token-file", metavar="FILE",
                       help="file holding the viewers' token (else TARVEX_HUB_VIEWER_TOKEN)")
    serve.add_argument("--max-body", type=int, default=None, metavar="BYTES",
                       help="largest upload taken (default 8 MiB)")
    serve.set_defaults(run=run_serve)

    add = actions.add_parser("add-service", help="register a service and its public key")
    add.add_argument("name")
    add.add_argument("--public-key", metavar="FILE", required=True,
                     help="the service's Ed25519 public key file (tarvex keygen)")
    _database(add)
    add.set_defaults(run=run_add_service)

    push = actions.add_parser("push", help="send this service's trail to the hub")
    push.add_argument("--url", required=True, help="the hub, e.g. http://127.0.0.1:8470")
    push.add_argument("--service", required=True)
    push.add_argument("--private-key", metavar="FILE", required=True,
                      help="the service's Ed25519 private key file")
    push.add_argument("--dir", default=".tarvex", help="the trail's directory")
    push.add_argument("--journal-dir", default=".tarvex",
                      help="the journal whose records are marked synchronised")
    push.add_argument("--follow", action="store_true",
                      help="keep pushing, retrying with backoff while the hub is away")
    push.add_argument("--interval", type=float, default=1.0)
    push.add_argument("--allow-unsafe-key-file", action="store_true")
    push.set_defaults(run=run_push)

    query = actions.add_parser("query", help="decisions by time, rule or service")
    where = query.add_mutually_exclusive_group(required=True)
    where.add_argument("--url", help="a running hub (token from --token-file or "
                       "TARVEX_HUB_VIEWER_TOKEN)")
    where.add_argument("--database", help="the hub's database, read directly")
    query.add_argument("--token-file", metavar="FILE")
    for name in ("service", "rule", "verdict", "since", "until"):
        query.add_argument(f"--{name}")
    query.add_argument("--bucket", default="day", choices=("hour", "day", "month"))
    shape = query.add_mutually_exclusive_group()
    shape.add_argument("--by", choices=("rule", "service"))
    shape.add_argument("--status", action="store_true", help="each service's chain status")
    query.set_defaults(run=run_query)


def _database(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--database", default=None,
                        help=f"SQLite file or postgresql:// URL (else TARVEX_HUB_DATABASE, "
                        f"else {DEFAULT_DATABASE})")


def _database_of(args: argparse.Namespace) -> str:
    return args.database or os.environ.get("TARVEX_HUB_DATABASE") or DEFAULT_DATABASE


def _read_secret(path: str | None, variable: str) -> str | None:
    if path:
        from tarvex.trail import TrailKeyError, _read_key_file

        try:
            return _read_key_file(path, "viewer token", secret=True).strip() or None
        except TrailKeyError as error:
            raise UsageError(str(error)) from None
    return os.environ.get(variable) or None


def _store(args: argparse.Namespace) -> Any:
    from tarvex.hub.storage import Store, StoreUnavailable

    try:
        return Store(_database_of(args))
    except StoreUnavailable as error:
        raise UsageError(str(error)) from None


def run_serve(args: argparse.Namespace) -> int:
    import uvicorn  # the hub extra

    token = _read_secret(args.viewer_token_file, "TARVEX_HUB_VIEWER_TOKEN")
    if token is None:
        print("tarvex hub: no viewer token: the dashboard and the query API refuse everyone",
              file=sys.stderr)
    _store(args).close()  # the schema, and an early error for a bad database
    os.environ["TARVEX_HUB_DATABASE"] = _database_of(args)
    if token is not None:
        os.environ["TARVEX_HUB_VIEWER_TOKEN"] = token
    if args.max_body is not None:
        os.environ["TARVEX_HUB_MAX_BODY"] = str(args.max_body)
    uvicorn.run("tarvex.hub.server:app_from_environment", factory=True, host=args.host,
                port=args.port, workers=args.workers, log_level="warning")
    return EXIT_OK


def run_add_service(args: argparse.Namespace) -> int:
    from tarvex.hub.ingest import add_service
    from tarvex.trail import TrailKey, TrailKeyError

    try:
        key = TrailKey.ed25519_public(args.public_key)
    except TrailKeyError as error:
        raise UsageError(str(error)) from None
    store = _store(args)
    try:
        added = add_service(store, args.name, key._public or "")
    except ValueError as error:
        raise UsageError(str(error)) from None
    finally:
        store.close()
    if not added:
        raise UsageError(f"a service named {args.name!r} is already registered")
    print(json.dumps({"service": args.name, "registered": True}))
    return EXIT_OK


def run_push(args: argparse.Namespace) -> int:
    from tarvex.hub.pusher import PushRefused, Pusher
    from tarvex.trail import TrailKey, TrailKeyError

    try:
        key = TrailKey.ed25519_private(args.private_key,
                                       allow_unsafe=args.allow_unsafe_key_file)
    except TrailKeyError as error:
        raise UsageError(str(error)) from None
    pusher = Pusher(args.url, args.service, key, trail_directory=args.dir,
                    journal_directory=args.journal_dir)
    if args.follow:
        try:
            pusher.run(interval=args.interval)
        except KeyboardInterrupt:
            pass
        if pusher.last_error:
            print(f"tarvex hub push: {pusher.last_error}", file=sys.stderr)
            return EXIT_FINDINGS
        return EXIT_OK
    try:
        sent = pusher.push_once()
    except (OSError, PushRefused) as error:  # the hub away (HubAway), or a local disk
        print(f"tarvex hub push: {error}", file=sys.stderr)
        return EXIT_FINDINGS
    print(json.dumps({"sent_bytes": sent, "cursor": pusher.cursor()}))
    return EXIT_OK


def run_query(args: argparse.Namespace) -> int:
    params = {name: getattr(args, name) for name in ("service", "rule", "verdict", "since",
                                                     "until") if getattr(args, name)}
    if args.url:
        token = _read_secret(args.token_file, "TARVEX_HUB_VIEWER_TOKEN")
        if token is None:
            raise UsageError("a viewer token is needed (--token-file or "
                             "TARVEX_HUB_VIEWER_TOKEN)")
        if args.status:
            path = "/api/status"
        elif args.by:
            path = "/api/totals?" + urllib.parse.urlencode({**params, "by": args.by})
        else:
            path = "/api/decisions?" + urllib.parse.urlencode({**params,
                                                               "bucket": args.bucket})
        request = urllib.request.Request(args.url.rstrip("/") + path,
                                         headers={"authorization": f"Bearer {token}"})
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                value = json.loads(answer.read())
        except urllib.error.HTTPError as error:
            raise UsageError(f"the hub answered {error.code}: {error.read().decode()[:200]}"
                             ) from None
        except (urllib.error.URLError, OSError) as error:
            raise UsageError(f"the hub cannot be reached: {error}") from None
    else:
        from tarvex.hub import queries

        store = _store(args)
        try:
            where = queries.Filter.from_params(params)
            if args.status:
                value = {"services": queries.chain_status(store)}
            elif args.by:
                value = {"totals": queries.totals(store, where, args.by)}
            else:
                value = {"buckets": queries.decision_counts(store, where, args.bucket)}
        except queries.QueryError as error:
            raise UsageError(str(error)) from None
        finally:
            store.close()
    print(json.dumps(value, indent=2))
    return EXIT_OK
