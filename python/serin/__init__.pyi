# Type stubs of the package serin: the names of serin._serin, re-exported
# (the package's __all__ is that of the module).

from serin import _serin as _serin
from serin._serin import *

__version__: str

__all__: list[str] = []
__all__ += _serin.__all__
