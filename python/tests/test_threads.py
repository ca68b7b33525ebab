"""Concurrent use from threads: every call sees its own results and texts."""

import threading

import pytest

import vorlume

THREADS = 8
ROUNDS = 2000


def run_threads(target, count=THREADS):
    errors = []
    start = threading.Barrier(count)

    def body(index):
        try:
            start.wait()
            target(index)
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def test_each_failure_reads_its_own_error_text():
    # Half the threads fail with one text, half with another; the text is
    # process-wide, so reading it outside the lock would pick up the other.
    expected = {0: "series table full", 1: "vorlume_append: invalid parameters"}
    stores = [vorlume.Store(1) for _ in range(THREADS)]
    for s in stores:
        s.append("full", None, 1.0, 1000)
    seen = [[] for _ in range(THREADS)]

    def work(i):
        s = stores[i]
        for n in range(ROUNDS):
            try:
                if i % 2 == 0:
                    s.append("new", {"n": str(n)}, 1.0, 1000)
                else:
                    s.append("", None, 1.0, 1000)
            except vorlume.VorlumeError as exc:
                seen[i].append(str(exc))

    run_threads(work)
    for i, texts in enumerate(seen):
        assert texts == [expected[i % 2]] * ROUNDS
    for s in stores:
        assert (s.series_count, s.total_samples) == (1, 1)
        s.close()


def test_one_store_shared_by_threads_counts_every_append():
    with vorlume.Store(THREADS, 16) as s:
        def work(i):
            for n in range(ROUNDS):
                s.append("shared", {"thread": str(i)}, float(n), 1000 + n)

        run_threads(work)
        assert (s.series_count, s.total_samples) == (THREADS, THREADS * ROUNDS)


def test_close_while_other_threads_use_the_store():
    s = vorlume.Store()
    outcomes = []

    def work(i):
        if i == 0:
            s.close()
            return
        for n in range(200):
            try:
                s.append("m", {"thread": str(i)}, 1.0, 1000 + n)
                outcomes.append("ok")
            except ValueError:
                outcomes.append("closed")
                return

    run_threads(work)
    assert s.closed
    assert set(outcomes) <= {"ok", "closed"}
    with pytest.raises(ValueError):
        s.append("m")


def test_threads_querying_one_store_each_get_their_own_answer():
    # One handle has one response buffer: each answer must be copied out
    # before another thread's call overwrites it.
    with vorlume.Store() as s:
        for i in range(THREADS):
            s.append("m", {"thread": str(i)}, float(i), 1000)

        def work(i):
            for _ in range(ROUNDS // 4):
                result = s.query(f'm{{thread="{i}"}}', 1000)["data"]["result"]
                assert [r["metric"]["thread"] for r in result] == [str(i)]
                assert result[0]["value"] == [1.0, str(i)]
                assert s.query_text(f'count(m{{thread!="{i}"}})', 1000).count(f'"{THREADS - 1}"') == 1
                assert s.label_values("thread")["data"] == [str(n) for n in range(THREADS)]

        run_threads(work)
