"""serin: a shared-memory publish/subscribe bus for the processes of one host.

The classes, exceptions and functions are those of the native module
serin._serin, re-exported here.
"""

__version__ = "0.1.0"

from serin import _serin
from serin._serin import *  # noqa: F401,F403,E402

__all__ = list(_serin.__all__)
