"""vorlume from Python: an embeddable in-memory time-series store.

A thin ctypes binding over the vorlume shared library (no compiled
extension). The library is found through $VORLUME_LIBRARY, else inside this
package's directory, else on the system's library path.

Every call into the library holds one process-wide lock, so a Store may be
used from several threads; see Store for what that guarantees.
"""

from ._native import VorlumeError
from ._store import Store, VorlumeQueryError, last_error, library_path

__all__ = ["Store", "VorlumeError", "VorlumeQueryError", "last_error", "library_path"]
__version__ = "0.3.0"
