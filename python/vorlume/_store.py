"""The Store: one vorlume handle and its operations."""

import ctypes
import json
import operator
import weakref
from collections.abc import Mapping

from ._native import LOCK, VorlumeError, library

_UINT32_MAX = 2**32 - 1
_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1


class VorlumeQueryError(VorlumeError):
    """The library answered with an error body ("status": "error").

    ``error_type`` and ``error`` are the body's "errorType" and "error"
    members, e.g. "bad_data" and "parse error: invalid PromQL"; ``answer``
    is the whole parsed body.
    """

    __module__ = "vorlume"

    def __init__(self, error_type, error, answer):
        super().__init__(f"{error_type}: {error}")
        self.error_type = error_type
        self.error = error
        self.answer = answer


def last_error():
    """The library's process-wide last-error text ("" before any failure).

    It is not cleared by successful calls, so it is meaningful right after a
    call that failed; every failure the Store reports already carries it.
    It is still useful after ingest_snapshot, which skips failed appends
    without failing itself and leaves the last such failure's text here.
    """
    lib = library()
    with LOCK:
        return lib.last_error()


def library_path():
    """The file (or soname) the shared library was loaded from; loads it."""
    return library().path


def _checked_int(value, low, high, what):
    number = operator.index(value)  # refuses floats: no silent rounding
    if not low <= number <= high:
        raise OverflowError(f"{what} must be between {low} and {high}, not {number}")
    return number


def _timestamp(value, what):
    return _checked_int(value, _INT64_MIN, _INT64_MAX, what)


def _c_text(value, what, allow_none=False):
    """str (encoded as UTF-8) or bytes -> bytes for a NUL-terminated C text."""
    if value is None and allow_none:
        return None
    if isinstance(value, str):
        data = value.encode("utf-8")
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    else:
        raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    if b"\0" in data:
        # C would silently see only the part before it.
        raise ValueError(f"{what} contains a NUL character")
    return data


def _json_text(value):
    # Standard JSON only (no NaN/Infinity literals): the library's reader is
    # strict and would otherwise reject or ignore the whole text.
    return json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))


def _free(lib, handle):
    with LOCK:
        lib.vorlume_free(handle)


class Store:
    """An in-memory vorlume store.

    ``Store(max_series=0, ring_capacity=0)`` creates the store: at most
    ``max_series`` series (0 means 1024), each keeping its newest
    ``ring_capacity`` samples (0 means 1440). Use it as a context manager,
    or call close(); a store that is neither is freed when it is garbage
    collected.

    Thread safety: a Store may be shared between threads. Every call into
    the library, from any Store, holds one process-wide lock, and answers
    and error texts are copied out before the lock is released, so each
    method is atomic and its answer or error text is its own. Calls are
    serialised, not parallel.

    Timestamps are integer milliseconds since the Unix epoch; 0 or less
    means now (in whole seconds). Texts are str (sent as UTF-8) or bytes.
    Any method on a closed store raises ValueError.
    """

    def __init__(self, max_series=0, ring_capacity=0):
        max_series = _checked_int(max_series, 0, _UINT32_MAX, "max_series")
        ring_capacity = _checked_int(ring_capacity, 0, _UINT32_MAX, "ring_capacity")
        self._lib = library()
        self._handle = None
        with LOCK:
            handle = self._lib.vorlume_create(max_series, ring_capacity)
            if not handle:
                raise VorlumeError(self._lib.last_error())
        self._handle = handle
        self._finalizer = weakref.finalize(self, _free, self._lib, handle)

    # ------------------------------------------------------------ lifecycle

    def close(self):
        """Frees the store. Closing a closed store does nothing."""
        with LOCK:
            if self._handle is None:
                return
            self._handle = None
            self._finalizer()

    @property
    def closed(self):
        return self._handle is None

    def __enter__(self):
        self._live()
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __repr__(self):
        if self._handle is None:
            return "<vorlume.Store closed>"
        return f"<vorlume.Store series={self.series_count} samples={self.total_samples}>"

    def _live(self):
        # Call with LOCK held (or before any library call), so that a
        # concurrent close() cannot free the handle in between.
        handle = self._handle
        if handle is None:
            raise ValueError("operation on a closed vorlume Store")
        return handle

    def clear(self):
        """Drops every series and sample; the limits stay."""
        with LOCK:
            self._lib.vorlume_clear(self._live())

    @property
    def series_count(self):
        """Number of series in the store."""
        with LOCK:
            return self._lib.vorlume_series_count(self._live())

    @property
    def total_samples(self):
        """Successful appends since creation or the last clear (overwritten ones included)."""
        with LOCK:
            return self._lib.vorlume_total_samples(self._live())

    # --------------------------------------------------------------- writes

    def append(self, name, labels=None, value=0.0, timestamp_ms=0):
        """Appends one sample to the series ``name`` with ``labels``.

        labels: a dict (sent as a JSON object), a JSON object text, or None.
        Raises VorlumeError with the library's text on failure, e.g.
        "series table full" or "vorlume_append: invalid parameters".
        """
        c_name = _c_text(name, "name")
        if labels is None:
            c_labels = None
        elif isinstance(labels, Mapping):
            c_labels = _json_text(dict(labels)).encode("utf-8")
        elif isinstance(labels, (str, bytes, bytearray, memoryview)):
            c_labels = _c_text(labels, "labels")
        else:
            raise TypeError(f"labels must be a dict, a JSON text or None, not {type(labels).__name__}")
        if isinstance(value, (str, bytes, bytearray)):
            raise TypeError("value must be a number")
        c_value = float(value)
        c_ts = _timestamp(timestamp_ms, "timestamp_ms")
        with LOCK:
            db = self._live()
            if self._lib.vorlume_append(db, c_name, c_labels, c_ts, c_value) != 0:
                raise VorlumeError(self._lib.last_error())

    def ingest_snapshot(self, doc, timestamp_ms=0):
        """Ingests a snapshot document; returns the number of samples stored.

        doc: a JSON text (str or bytes), or a dict or list that is sent as
        JSON. ``timestamp_ms`` stamps every sample without a timestamp of
        its own. Appends that fail inside the document are skipped, not
        counted and not raised (see last_error()); a document that is not
        JSON raises VorlumeError.
        """
        if isinstance(doc, (Mapping, list, tuple)):
            c_doc = _json_text(dict(doc) if isinstance(doc, Mapping) else list(doc)).encode("utf-8")
        else:
            c_doc = _c_text(doc, "doc")
        c_ts = _timestamp(timestamp_ms, "timestamp_ms")
        with LOCK:
            db = self._live()
            stored = self._lib.vorlume_ingest_snapshot_json(db, c_doc, c_ts)
            if stored < 0:
                raise VorlumeError(self._lib.last_error())
        return stored

    # -------------------------------------------------------------- answers
    #
    # An answer lives in the handle's response buffer only until the next
    # call that answers, so it is copied out under the lock. The ..._text
    # methods return it decoded with errors="surrogateescape": answers are
    # UTF-8, and text.encode("utf-8", "surrogateescape") gives back the
    # library's bytes exactly even if one were not.

    def _answer(self, call):
        with LOCK:
            db = self._live()
            address = call(self._lib, db)
            raw = ctypes.string_at(address)
            error_text = self._lib.last_error()
        return raw.decode("utf-8", "surrogateescape"), error_text

    @staticmethod
    def _parsed(operation, text, error_text):
        try:
            answer = json.loads(text)
        except ValueError:
            # Only an answer that could not be kept whole is cut short: the
            # response buffer could not grow and the text went to the
            # library's smaller fallback buffer.
            raise VorlumeError(f"{operation}: the answer was cut short ({error_text})") from None
        if not answer:
            raise VorlumeError(f"{operation}: the library could not build the answer")
        if isinstance(answer, dict) and answer.get("status") == "error":
            raise VorlumeQueryError(answer.get("errorType"), answer.get("error"), answer)
        return answer

    def query_text(self, query, time_ms=0):
        """The instant answer to ``query`` at ``time_ms``, as the library's text."""
        c_query = _c_text(query, "query", allow_none=True)
        c_time = _timestamp(time_ms, "time_ms")
        return self._answer(lambda lib, db: lib.vorlume_query(db, c_query, c_time))[0]

    def query(self, query, time_ms=0):
        """The instant ("vector") answer to ``query`` at ``time_ms``, parsed.

        Raises VorlumeQueryError for an error body, e.g. error_type
        "bad_data" with error "parse error: invalid PromQL".
        """
        c_query = _c_text(query, "query", allow_none=True)
        c_time = _timestamp(time_ms, "time_ms")
        text, error_text = self._answer(lambda lib, db: lib.vorlume_query(db, c_query, c_time))
        return self._parsed("vorlume_query", text, error_text)

    def _range(self, query, start_ms, end_ms, step_ms):
        c_query = _c_text(query, "query", allow_none=True)
        c_start = _timestamp(start_ms, "start_ms")
        c_end = _timestamp(end_ms, "end_ms")
        c_step = _timestamp(step_ms, "step_ms")
        return self._answer(
            lambda lib, db: lib.vorlume_query_range(db, c_query, c_start, c_end, c_step))

    def query_range_text(self, query, start_ms=0, end_ms=0, step_ms=0):
        """The range answer to ``query``, as the library's text."""
        return self._range(query, start_ms, end_ms, step_ms)[0]

    def query_range(self, query, start_ms=0, end_ms=0, step_ms=0):
        """The range ("matrix") answer to ``query`` from start to end every step, parsed.

        end 0 means now, start 0 means end - 15 minutes, step 0 means 15 s.
        Raises VorlumeQueryError for an error body.
        """
        text, error_text = self._range(query, start_ms, end_ms, step_ms)
        return self._parsed("vorlume_query_range", text, error_text)

    def label_names_text(self):
        """The label-names answer, as the library's text."""
        return self._answer(lambda lib, db: lib.vorlume_get_label_names(db))[0]

    def label_names(self):
        """The label-names answer, parsed: "data" lists "__name__" and every label key."""
        text, error_text = self._answer(lambda lib, db: lib.vorlume_get_label_names(db))
        return self._parsed("vorlume_get_label_names", text, error_text)

    def label_values_text(self, name):
        """The label-values answer for label ``name``, as the library's text."""
        c_name = _c_text(name, "name", allow_none=True)
        return self._answer(lambda lib, db: lib.vorlume_get_label_values(db, c_name))[0]

    def label_values(self, name):
        """The label-values answer for label ``name``, parsed ("__name__" lists metric names)."""
        c_name = _c_text(name, "name", allow_none=True)
        text, error_text = self._answer(lambda lib, db: lib.vorlume_get_label_values(db, c_name))
        return self._parsed("vorlume_get_label_values", text, error_text)
