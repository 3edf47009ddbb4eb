"""``tarvex.langchain``: the langchain-core handler, which lives in
:mod:`tarvex.guard.langchain`.

Kept so that ``from tarvex.langchain import TarvexCallbackHandler`` (the
README's path) keeps working; it holds nothing of its own.
"""

from tarvex.guard.langchain import TarvexCallbackHandler

__all__ = ["TarvexCallbackHandler"]
