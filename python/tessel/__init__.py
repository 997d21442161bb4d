"""tessel: an embedded property-graph database.

Everything is implemented in the native module ``tessel.tessel``; this package
re-exports what it registers (its ``__all__``).
"""

from .tessel import *  # noqa: F401,F403
from .tessel import __all__, __version__  # noqa: F401
