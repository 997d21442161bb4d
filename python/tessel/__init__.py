"""tessel: an embedded property-graph database.

Everything is implemented in the native module ``tessel.tessel``; this package
re-exports what it registers, under the same ``__all__`` in the same order,
and adds :func:`retry_on_conflict`. ``tessel.mdv`` (markdown vaults) is
imported with it.

Query warnings (``set_query_warning_policy``) are announced by one
process-wide policy:

- ``"stderr"`` (the default): each new warning is printed on standard error as
  ``warning: <text>``;
- ``"silent"``: nothing is printed;
- ``"pywarn"``: each warning is issued as a ``UserWarning`` through the
  ``warnings`` module, so filters and ``pytest.warns`` see it.

Under every policy the warnings stay in ``ResultView.warnings``.
"""

import functools as _functools
import time as _time

from .tessel import *  # noqa: F401,F403
from .tessel import __all__, __version__  # noqa: F401
from .tessel import TransactionConflictError as _TransactionConflictError
from . import mdv  # noqa: E402,F401 - tessel.mdv after a plain `import tessel`


def retry_on_conflict(fn=None, *, max_attempts=5, backoff=0.0):
    """Re-run a transaction body that lost an optimistic-concurrency race.

    ``fn`` does the whole transaction itself (``begin()`` ... ``commit()``);
    when it raises ``TransactionConflictError`` it is called again, up to
    ``max_attempts`` calls in all, sleeping ``backoff`` seconds before the
    second call and twice as long before each later one. The last conflict is
    re-raised when every attempt lost; any other exception ends the retries at
    once.

    Use it as a decorator, bare or with arguments::

        @tessel.retry_on_conflict
        def transfer(): ...

        @tessel.retry_on_conflict(max_attempts=10, backoff=0.01)
        def transfer(): ...
    """
    if isinstance(max_attempts, bool) or not isinstance(max_attempts, int) or max_attempts < 1:
        raise ValueError(f"max_attempts must be a positive integer. Got {max_attempts!r}.")
    if isinstance(backoff, bool) or not isinstance(backoff, (int, float)) or not backoff >= 0:
        raise ValueError(f"backoff must be a non-negative number of seconds. Got {backoff!r}.")

    def decorate(body):
        @_functools.wraps(body)
        def run(*args, **kwargs):
            delay = backoff
            for attempt in range(1, max_attempts + 1):
                try:
                    return body(*args, **kwargs)
                except _TransactionConflictError:
                    if attempt == max_attempts:
                        raise
                if delay > 0:
                    _time.sleep(delay)
                    delay *= 2

        return run

    if fn is None:
        return decorate
    if not callable(fn):
        raise TypeError(f"retry_on_conflict expects a callable. Got {type(fn).__name__!r}.")
    return decorate(fn)
