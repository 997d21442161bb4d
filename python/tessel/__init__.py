"""tessel: an embedded property-graph database.

Everything is implemented in the native module ``tessel.tessel``; this package
re-exports it.
"""

from .tessel import *  # noqa: F401,F403
from .tessel import __version__  # noqa: F401
