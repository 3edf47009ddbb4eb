"""``tarvex.asgi``: the ASGI middleware, which lives in :mod:`tarvex.guard.asgi`.

Kept so that ``from tarvex.asgi import TarvexMiddleware`` (the README's
path) keeps working; it holds nothing of its own.
"""

from tarvex.guard.asgi import (DEFAULT_CONTENT_TYPES, DEFAULT_MAX_BODY, DEFAULT_METHODS,
                               DEFAULT_PASSTHROUGH_TYPES, TarvexMiddleware, decompress, log)

__all__ = ["DEFAULT_CONTENT_TYPES", "DEFAULT_MAX_BODY", "DEFAULT_METHODS",
           "DEFAULT_PASSTHROUGH_TYPES", "TarvexMiddleware", "decompress", "log"]
