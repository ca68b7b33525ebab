"""Answers through the binding against the C interface's own, byte for byte.

The same script of requests runs through the binding and through
tests/answer_tool.c, a C program on the same library (its path comes in
$VORLUME_ANSWERS, set by ctest). Every answer text, count and error text
must be identical, and each parsed answer must be the parse of its text.
"""

import json
import math
import os
import pathlib
import subprocess

import pytest

import vorlume
from conftest import REPO_DIR

HERE = pathlib.Path(__file__).resolve().parent
ANSWERS = os.environ.get("VORLUME_ANSWERS")
T0 = 1_700_000_000_000
MINUTE = 60_000

needs_answers = pytest.mark.skipif(not ANSWERS, reason="VORLUME_ANSWERS is not set (run through ctest)")

FIXTURES = [
    HERE / "data" / "metrics.json",
    REPO_DIR / "examples" / "data" / "small.json",
    REPO_DIR / "examples" / "data" / "large.json",
]


# ------------------------------------------------------------------ runners

def through_binding(requests):
    out = []
    store = vorlume.Store()
    try:
        for cmd, *args in requests:
            if cmd == "create":
                store.close()
                store = vorlume.Store(*args)
            elif cmd == "append":
                name, labels, ts, value = args
                try:
                    store.append(name, labels, value, ts)
                    out.append(b"0")
                except vorlume.VorlumeError as exc:
                    out.append(b"-1\t" + str(exc).encode())
            elif cmd == "ingest":
                path, ts = args
                try:
                    out.append(str(store.ingest_snapshot(pathlib.Path(path).read_bytes(), ts)).encode())
                except vorlume.VorlumeError as exc:
                    out.append(b"-1\t" + str(exc).encode())
            elif cmd == "counts":
                out.append(f"{store.series_count} {store.total_samples}".encode())
            else:
                text = {
                    "query": lambda: store.query_text(args[0], args[1]),
                    "range": lambda: store.query_range_text(*args),
                    "names": store.label_names_text,
                    "values": lambda: store.label_values_text(args[0]),
                }[cmd]()
                check_parsed(store, cmd, args, text)
                out.append(text.encode("utf-8", "surrogateescape"))
    finally:
        store.close()
    return out


def check_parsed(store, cmd, args, text):
    """The parsed method gives the parse of the text, or raises for its error body."""
    parsed = {
        "query": lambda: store.query(*args),
        "range": lambda: store.query_range(*args),
        "names": store.label_names,
        "values": lambda: store.label_values(*args),
    }[cmd]
    body = json.loads(text)
    if body.get("status") == "error":
        with pytest.raises(vorlume.VorlumeQueryError) as err:
            parsed()
        assert (err.value.error_type, err.value.error) == (body["errorType"], body["error"])
    elif body == {}:
        with pytest.raises(vorlume.VorlumeError, match="could not build the answer"):
            parsed()
    else:
        assert parsed() == body


def c_field(value):
    if value is None:
        return "-"
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, dict):
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return str(value)


def through_c(requests):
    script = "".join("\t".join([cmd] + [c_field(a) for a in args]) + "\n" for cmd, *args in requests)
    result = subprocess.run([ANSWERS], input=script.encode(), capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.split(b"\0")[:-1]


def assert_same(requests):
    ours, theirs = through_binding(requests), through_c(requests)
    assert len(ours) == len(theirs)
    for request, a, b in zip((r for r in requests if r[0] != "create"), ours, theirs):
        assert a == b, f"{request}: binding and C interface differ"
    return ours


def metric_names(path):
    with vorlume.Store() as s:
        s.ingest_snapshot(path.read_bytes(), T0)
        return s.label_values("__name__")["data"], s.label_names()["data"]


# -------------------------------------------------------------------- tests

@needs_answers
@pytest.mark.parametrize("path", FIXTURES, ids=lambda p: p.name)
def test_snapshot_answers_match_the_c_interface(path):
    if not path.exists():
        pytest.skip(f"{path} is not there yet")
    names, label_names = metric_names(path)
    requests = [("ingest", str(path), T0), ("ingest", str(path), T0 + MINUTE), ("counts",),
                ("names",)]
    requests += [("values", label) for label in label_names]
    for name in names:
        for text in (name, f"rate({name}[5m])", f"irate({name}[2m])", f"sum({name})",
                     f"avg(rate({name}[5m]))", f"min({name})", f"max({name})", f"count({name})"):
            requests.append(("query", text, T0 + MINUTE))
        requests.append(("range", f"rate({name}[5m])", T0 - 5 * MINUTE, T0 + 2 * MINUTE, 15_000))
    requests.append(("range", f"{names[0]}", 0, T0, 0))  # default start and step
    assert_same(requests)


@needs_answers
def test_the_dict_form_of_a_document_gives_the_same_answers(tmp_path):
    for path in FIXTURES:
        if not path.exists():
            continue
        doc = json.loads(path.read_bytes())
        with vorlume.Store() as a, vorlume.Store() as b:
            assert a.ingest_snapshot(path.read_text(), T0) == b.ingest_snapshot(doc, T0)
            assert a.label_names_text() == b.label_names_text()
            for name in a.label_values("__name__")["data"]:
                assert a.query_text(name, T0) == b.query_text(name, T0)


@needs_answers
def test_appends_with_exact_values_and_64_bit_times():
    values = [0.1, 1 / 3, -0.0, 5e-324, 1.7976931348623157e308, math.nan, math.inf, -math.inf,
              1e14, 12345678901234.5, 2.0**53 + 1]
    requests = []
    for i, v in enumerate(values):
        requests.append(("append", "v", {"i": str(i)}, T0 + i, v))
        requests.append(("query", f'v{{i="{i}"}}', T0 + i))
    for ts in (2**31 + 1, 2**32 + 7, 2**63 - 1):
        requests += [("append", "t", None, ts, 1.5), ("query", "t", ts)]
    requests += [("range", "sum(v)", T0, T0 + 10, 1), ("counts",)]
    assert_same(requests)


@needs_answers
def test_error_answers_and_failures_match_the_c_interface():
    requests = [
        ("create", 2, 4),
        ("append", "a", {"k": "v"}, T0, 1.0),
        ("append", "b", None, T0, 1.0),
        ("append", "c", None, T0, 1.0),          # series table full
        ("append", "", None, T0, 1.0),           # invalid parameters
        ("query", "", T0), ("query", None, T0),  # missing query parameter
        ("query", "sum(", T0), ("query", "rate(a)", T0), ("range", "a{k=}", T0, T0, 1000),
        ("values", ""), ("values", None), ("values", "nobody"),
        ("ingest", str(HERE / "data" / "not_json.txt"), T0),
        ("counts",),
    ]
    ours = assert_same(requests)
    assert ours[2:4] == [b"-1\tseries table full", b"-1\tvorlume_append: invalid parameters"]
    assert ours[-2] == b"-1\tvorlume_ingest_snapshot_json: json parse failed"


@needs_answers
def test_answers_larger_than_the_response_buffer():
    requests = [("create", 6000, 2)]
    for i in range(6000):
        requests.append(("append", "big_metric_with_a_long_name",
                         {"instance": f"host-{i:05d}.example.org", "job": "node", "zone": "eu"}, T0, i))
    requests += [("query", "big_metric_with_a_long_name", T0), ("values", "instance"),
                 ("range", "big_metric_with_a_long_name", T0, T0 + 1000, 1000)]
    ours = assert_same(requests)
    assert len(ours[-3]) > 512 * 1024 and len(ours[-1]) > 2 * 512 * 1024


def test_error_bodies_raise_with_their_type_and_text(store):
    store.append("a", None, 1.0, T0)
    cases = [
        (lambda: store.query(""), "missing query parameter"),
        (lambda: store.query(None), "missing query parameter"),
        (lambda: store.query("sum("), "parse error: invalid PromQL"),
        (lambda: store.query_range("", T0, T0, 1000), "missing query parameter"),
        (lambda: store.query_range("{}", T0, T0, 1000), "parse error: invalid PromQL"),
    ]
    for call, text in cases:
        with pytest.raises(vorlume.VorlumeQueryError) as err:
            call()
        assert (err.value.error_type, err.value.error) == ("bad_data", text)
        assert err.value.answer == {"status": "error", "errorType": "bad_data", "error": text}
        assert str(err.value) == f"bad_data: {text}"
    # The text variants hand the body over as it is.
    assert store.query_text("sum(", T0) == \
        '{"status":"error","errorType":"bad_data","error":"parse error: invalid PromQL"}'


def test_ingest_failures_and_document_forms(store):
    for doc, text in [("", "vorlume_ingest_snapshot_json: empty or invalid json parameter"),
                      ("   ", "vorlume_ingest_snapshot_json: json parse failed"),
                      (b"[1,", "vorlume_ingest_snapshot_json: json parse failed")]:
        with pytest.raises(vorlume.VorlumeError) as err:
            store.ingest_snapshot(doc)
        assert str(err.value) == text
    with pytest.raises(ValueError):
        store.ingest_snapshot({"metrics": [{"name": "x", "value": math.nan}]})
    with pytest.raises(TypeError):
        store.ingest_snapshot(42)

    entries = [{"name": "x", "labels": {"k": "1"}, "value": 1.5, "timestamp_ms": T0},
               {"name": "", "value": 1.0}, "skipped"]
    assert store.ingest_snapshot(entries) == 1              # list
    assert store.ingest_snapshot(tuple(entries)) == 1       # tuple, sent as a list
    assert store.ingest_snapshot({"metrics": entries}) == 1
    assert vorlume.last_error() == "vorlume_append: invalid parameters"  # the skipped entry
    assert (store.series_count, store.total_samples) == (1, 3)


def test_an_answer_that_cannot_be_built(store):
    # A metric name that is not UTF-8 cannot be written into an answer.
    store.append(b"bad\xffname", None, 1.0, T0)
    assert store.label_values_text("__name__") == "{}"
    with pytest.raises(vorlume.VorlumeError, match="^vorlume_get_label_values: the library could not build the answer$"):
        store.label_values("__name__")
    assert store.query_text("up", T0) == \
        '{\n    "status": "success",\n    "data": {\n        "resultType": "vector",\n        "result": []\n    }\n}'


def test_unicode_round_trip(store):
    labels = {"city": "Zürich", "name": "東京 \"quoted\" \\ back"}
    store.append("ünïcode_metric", labels, 2.5, T0)
    assert store.label_values("city")["data"] == ["Zürich"]
    assert store.label_values("name")["data"] == ['東京 "quoted" \\ back']
    assert store.label_values("__name__")["data"] == ["ünïcode_metric"]
