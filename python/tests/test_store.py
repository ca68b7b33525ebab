"""Store lifecycle, counters, appends and their errors."""

import gc
import math

import pytest

import vorlume


def test_create_with_limits_and_its_refusals():
    with vorlume.Store(2, 3) as s:
        s.append("a", {"n": "1"}, 1.0, 1000)
        s.append("a", {"n": "2"}, 1.0, 1000)
        with pytest.raises(vorlume.VorlumeError) as err:
            s.append("a", {"n": "3"}, 1.0, 1000)
        assert str(err.value) == "series table full"
        for t in range(2000, 7000, 1000):
            s.append("a", {"n": "1"}, float(t), t)
        assert (s.series_count, s.total_samples) == (2, 7)

    with pytest.raises(vorlume.VorlumeError) as err:
        vorlume.Store(2**30 + 1)
    assert str(err.value) == "vorlume_create: series limit above 1073741824"

    # ctypes would wrap these silently into another limit.
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            vorlume.Store(bad)
        with pytest.raises(OverflowError):
            vorlume.Store(0, bad)
    with pytest.raises(TypeError):
        vorlume.Store(1.5)


def test_labels_as_dict_text_bytes_or_none_name_the_same_series(store):
    store.append("m", {"b": "2", "a": "1"}, 1.0, 1000)
    store.append("m", '{"a":"1","b":"2"}', 2.0, 2000)
    store.append("m", b'{"b":"2","a":"1"}', 3.0, 3000)
    assert store.series_count == 1
    store.append("m", None, 1.0, 1000)
    store.append("m", {}, 1.0, 1000)
    store.append("m", "not json", 1.0, 1000)
    assert store.series_count == 2
    # Non-string members go through JSON and are turned into text by the library.
    store.append("m", {"n": 1, "ok": True}, 1.0, 1000)
    store.append("m", '{"n":1,"ok":true}', 1.0, 1000)
    assert (store.series_count, store.total_samples) == (3, 8)


def test_append_values_and_timestamps(store):
    for value in (0, 7, -2.5, math.nan, math.inf, -math.inf, True):
        store.append("v", None, value, 1000)
    store.append("v", None, 1.0, 2**63 - 1)
    store.append("v", None, 1.0, -(2**63))  # 0 or less: now
    assert store.total_samples == 9


@pytest.mark.parametrize("call, exc", [
    (lambda s: s.append("a\0b"), ValueError),                 # C would see "a"
    (lambda s: s.append("a", '{"k":"v"}\0junk'), ValueError),
    (lambda s: s.append(None), TypeError),
    (lambda s: s.append(5), TypeError),
    (lambda s: s.append("a", ["k", "v"]), TypeError),
    (lambda s: s.append("a", None, "1.0"), TypeError),
    (lambda s: s.append("a", {"k": math.nan}), ValueError),   # not standard JSON
    (lambda s: s.append("a", None, 1.0, 2**63), OverflowError),
    (lambda s: s.append("a", None, 1.0, -(2**63) - 1), OverflowError),
    (lambda s: s.append("a", None, 1.0, 1000.0), TypeError),
    (lambda s: s.append("\ud800"), UnicodeEncodeError),
])
def test_append_arguments_refused_before_the_library(store, call, exc):
    with pytest.raises(exc):
        call(store)
    assert (store.series_count, store.total_samples) == (0, 0)


def test_append_failure_carries_the_library_text(store):
    with pytest.raises(vorlume.VorlumeError) as err:
        store.append("", {"k": "v"}, 1.0, 1000)
    assert str(err.value) == "vorlume_append: invalid parameters"
    assert vorlume.last_error() == "vorlume_append: invalid parameters"
    assert (store.series_count, store.total_samples) == (0, 0)


def test_clear_keeps_the_limits():
    with vorlume.Store(1, 2) as s:
        s.append("a", None, 1.0, 1000)
        s.clear()
        assert (s.series_count, s.total_samples) == (0, 0)
        s.append("b", None, 1.0, 1000)
        with pytest.raises(vorlume.VorlumeError, match="^series table full$"):
            s.append("c", None, 1.0, 1000)


@pytest.fixture
def frees(library, monkeypatch):
    """Records every vorlume_free the binding makes (and still frees)."""
    calls = []
    real = library.vorlume_free

    def spy(handle):
        calls.append(handle)
        real(handle)

    monkeypatch.setattr(library, "vorlume_free", spy)
    return calls


def test_context_manager_and_close_free_exactly_once(frees):
    with vorlume.Store() as s:
        handle = s._handle
        assert frees == []
    assert frees == [handle] and s.closed
    s.close()
    s.close()
    assert frees == [handle]

    with pytest.raises(RuntimeError):
        with vorlume.Store() as t:
            handle = t._handle
            raise RuntimeError("boom")
    assert frees == [frees[0], handle] and t.closed

    with pytest.raises(ValueError, match="closed"):
        with t:
            pass


def test_closed_store_refuses_every_operation(frees):
    s = vorlume.Store()
    s.close()
    operations = [
        lambda: s.series_count, lambda: s.total_samples, s.clear,
        lambda: s.append("a"), lambda: s.ingest_snapshot("[]"),
        lambda: s.query("up"), lambda: s.query_text("up"),
        lambda: s.query_range("up"), lambda: s.query_range_text("up"),
        s.label_names, s.label_names_text,
        lambda: s.label_values("a"), lambda: s.label_values_text("a"),
    ]
    for op in operations:
        with pytest.raises(ValueError, match="closed"):
            op()
    assert len(frees) == 1


def test_an_unreferenced_store_is_freed(frees):
    s = vorlume.Store()
    handle = s._handle
    del s
    gc.collect()
    assert frees == [handle]


def vm_size_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * 4096


def test_closing_returns_the_memory():
    # Each store takes about 70 MB of address space at creation; fifty of
    # them left unfreed would show as gigabytes.
    per_store = 100_000 * 700
    with vorlume.Store(100_000):
        pass
    before = vm_size_bytes()
    for _ in range(50):
        with vorlume.Store(100_000) as s:
            s.append("a", None, 1.0, 1000)
    assert vm_size_bytes() - before < 3 * per_store
