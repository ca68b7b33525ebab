"""Loading the vorlume shared library and calling into it.

Everything that touches the library goes through this module: it finds and
loads the shared object once, declares the exact C signature of every
operation, and owns the one lock under which every call is made.

Why one lock for the whole process: a store handle must not be used by two
threads at once, and two texts of the library are shared by every handle —
the last-error text and the fallback answer buffer. ctypes releases the GIL
for the duration of a foreign call, so without a lock two Python threads
really do run inside the library at the same time. Holding ``LOCK`` around
a call *and* around reading what it left behind (its answer text, or the
last-error text after a failure) makes each operation atomic as seen from
Python.

The lock is re-entrant so that a store finalised by the garbage collector
while this thread already holds the lock (the collector can run at any
allocation) frees its handle instead of deadlocking.
"""

import ctypes
import ctypes.util
import os
import threading

LOCK = threading.RLock()

ENV_VAR = "VORLUME_LIBRARY"
SONAME = "libvorlume.so.0"
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
_PACKAGE_NAMES = (SONAME, "libvorlume.so")

_c_db = ctypes.c_void_p
_c_text = ctypes.c_char_p

# name -> (restype, argtypes), exactly as include/vorlume.h declares them.
# Answers and the last-error text are taken as raw addresses (c_void_p) so
# that they are copied out with ctypes.string_at while the lock is held.
SIGNATURES = {
    "vorlume_create": (_c_db, [ctypes.c_uint32, ctypes.c_uint32]),
    "vorlume_free": (None, [_c_db]),
    "vorlume_clear": (None, [_c_db]),
    "vorlume_series_count": (ctypes.c_uint32, [_c_db]),
    "vorlume_total_samples": (ctypes.c_uint64, [_c_db]),
    "vorlume_last_error": (ctypes.c_void_p, []),
    "vorlume_append": (ctypes.c_int, [_c_db, _c_text, _c_text, ctypes.c_int64, ctypes.c_double]),
    "vorlume_ingest_snapshot_json": (ctypes.c_int, [_c_db, _c_text, ctypes.c_int64]),
    "vorlume_query": (ctypes.c_void_p, [_c_db, _c_text, ctypes.c_int64]),
    "vorlume_query_range": (ctypes.c_void_p,
                            [_c_db, _c_text, ctypes.c_int64, ctypes.c_int64, ctypes.c_int64]),
    "vorlume_get_label_names": (ctypes.c_void_p, [_c_db]),
    "vorlume_get_label_values": (ctypes.c_void_p, [_c_db, _c_text]),
}


class VorlumeError(Exception):
    """A vorlume operation failed.

    For failures that the library reports (-1 or a null handle) the message
    is the library's last-error text exactly, e.g. "series table full".
    """

    __module__ = "vorlume"


class Library:
    """The loaded shared library with its operations declared."""

    def __init__(self, cdll, path):
        self.path = path
        self._cdll = cdll
        self._missing = []
        for name, (restype, argtypes) in SIGNATURES.items():
            try:
                fn = getattr(cdll, name)
            except AttributeError:
                self._missing.append(name)
                continue
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)

    def __getattr__(self, name):
        # Only reached for operations the loaded library does not export.
        if name in SIGNATURES:
            raise VorlumeError(f"{name}: not exported by the vorlume library at {self.path}")
        raise AttributeError(name)

    def last_error(self):
        """The last-error text. Call with LOCK held, right after the failure."""
        return ctypes.string_at(self.vorlume_last_error()).decode("utf-8", "replace")


_library = None


def _candidates():
    """(description, what to hand to dlopen or None) in the order they are tried."""
    configured = os.environ.get(ENV_VAR)
    if configured:
        # An explicit choice is never silently replaced by another library.
        return [(f"{configured} (from {ENV_VAR})", configured)]
    found = []
    for name in _PACKAGE_NAMES:
        path = os.path.join(_PACKAGE_DIR, name)
        found.append((path, path if os.path.exists(path) else None))
    system = ctypes.util.find_library("vorlume")
    if system and system != SONAME:
        found.append((f"{system} (system library path)", system))
    found.append((f"{SONAME} (system library path)", SONAME))
    return found


def library():
    """The loaded library; loads it on first use.

    Order: the file named by $VORLUME_LIBRARY if that is set (and nothing
    else); else libvorlume.so.0 or libvorlume.so inside the package
    directory; else the system's library path (ctypes.util.find_library,
    then libvorlume.so.0 through the dynamic loader, which honours
    LD_LIBRARY_PATH). Raises VorlumeError naming every path tried.
    """
    global _library
    with LOCK:
        if _library is not None:
            return _library
        tried = []
        for description, target in _candidates():
            if target is None:
                tried.append(f"{description}: no such file")
                continue
            try:
                cdll = ctypes.CDLL(target)
            except OSError as exc:
                tried.append(f"{description}: {exc}")
                continue
            _library = Library(cdll, target)
            return _library
        raise VorlumeError("cannot load the vorlume library; tried:\n  " + "\n  ".join(tried))

