"""``tarvex.client``: the LLM client guard, which lives in :mod:`tarvex.guard.client`.

Kept so that ``from tarvex import client`` (the README's path) keeps
working; it holds nothing of its own.
"""

from tarvex.guard.client import (EXTRA, MAX_EVENT, OVERLAP, WINDOW, AsyncGuardTransport,
                                 GuardTransport, async_http_client, http_client)

__all__ = ["EXTRA", "MAX_EVENT", "OVERLAP", "WINDOW", "AsyncGuardTransport", "GuardTransport",
           "async_http_client", "http_client"]
