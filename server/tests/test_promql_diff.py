"""The bounded run of promql_diff.py: a real Prometheus 2.42 and
vorlume-server take the same samples through remote write and must answer a
few thousand generated expressions alike, as instant and as range queries.
promql_diff.py's docstring says how to run it long, by hand."""
import io
import json
import os
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import Server, die_with_parent, free_port, require_tool

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import promql_diff as diff  # noqa: E402

SEED = 1
# A few seconds on a loaded machine, the sanitizer build's included.
COUNT = 2500


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    """Prometheus and vorlume-server, both fed the dataset."""
    work = tmp_path_factory.mktemp("promql-diff")
    config = str(work / "prometheus.yml")
    diff.write_config(config)
    port = free_port()
    command = diff.prometheus_command(str(work / "data"), config, port)
    command[0] = require_tool("prometheus")
    log = open(work / "prometheus.log", "wb")
    prom = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
    vorl = Server(work, "--collect", "0")
    try:
        base = "http://127.0.0.1:%d" % port
        diff.wait_ready(base, prom)
        dataset = diff.build_dataset()
        bodies = diff.write_batches(dataset)
        diff.feed(base, bodies)
        diff.feed(vorl.url, bodies)
        yield diff.Client(base), diff.Client(vorl.url), diff.expected_counts(dataset)
    finally:
        prom.terminate()
        try:
            prom.wait(60)
        except subprocess.TimeoutExpired:
            prom.kill()
            prom.wait()
        log.close()
        rc = vorl.stop()
        assert rc == 0, f"vorlume-server exited with {rc}:\n" + vorl.log_text()
        shutil.rmtree(work / "data", ignore_errors=True)


def test_both_hold_the_same_samples(servers):
    prom, vorl, expected = servers
    assert diff.held_counts(prom) == expected, "Prometheus did not take every sample"
    if not diff.engine_answers(prom, vorl):
        pytest.skip("vorlume-server has no PromQL engine yet")
    assert diff.held_counts(vorl) == expected


def test_generated_expressions_answer_as_prometheus_does(servers):
    prom, vorl, _ = servers
    if not diff.engine_answers(prom, vorl):
        pytest.skip("vorlume-server has no PromQL engine yet")
    cases = diff.make_cases(SEED, COUNT)
    t0 = time.monotonic()
    outcomes = diff.run(cases, prom, vorl, threads=8, shrink_first=20)
    unknown = [o for o in outcomes if not diff.known(o.case, o.diff)]
    text = io.StringIO()
    diff.report(outcomes, cases, SEED, time.monotonic() - t0, text, limit=40)
    assert not unknown, "%d of %d cases differ from Prometheus (the first 40 below; rerun one with " \
        "promql_diff.py --seed %d --case N):\n%s" % (len(unknown), len(cases), SEED, text.getvalue())


# What the bounded run must ask at least once: every function, aggregation,
# operator and modifier of the language on floats.
CONSTRUCTS = (
    [f + "(" for f in diff.MATH1 + diff.DATE + diff.RANGE1 + diff.AGGS] +
    [f + "(" for f in ("round", "clamp", "clamp_min", "clamp_max", "timestamp", "absent", "sort",
                       "sort_desc", "label_replace", "label_join", "histogram_quantile", "vector",
                       "scalar", "time", "pi", "quantile_over_time", "predict_linear", "holt_winters",
                       "topk", "bottomk", "quantile", "count_values")] +
    [" %s " % op for op in diff.ARITH + diff.COMPARE + diff.SETOPS] +
    ["bool", "on(", "ignoring(", "group_left", "group_right", "by (", "without (", "offset -", "offset ",
     "@ start()", "@ end()", "@ 1", ":]", ":1m]", "=~", "!~", "!=", "`", "'", "0x", "e-", "Inf", "NaN",
     "# ", "SUM", "{__name__"])


def test_the_generator_covers_the_language():
    texts = [c.node.text for c in diff.make_cases(SEED, COUNT)[::2]]
    missing = [c for c in CONSTRUCTS if not any(c in t for t in texts)]
    assert not missing, "the bounded run never asks " + ", ".join(missing)


def test_generated_expressions_print_as_prometheus_prints_them(servers):
    """/api/v1/format_query of every generated expression: the same text as
    Prometheus's (or the same refusal), and printing that text again gives
    it back. Prometheus's printing does not read back as itself in one
    place, a literal Inf before `^` ("Inf ^ x" prints "+Inf ^ x", which reads
    as +(Inf ^ x)): there the second printing is compared with its own."""
    prom, vorl, _ = servers
    texts = sorted({c.node.text for c in diff.make_cases(SEED, COUNT)})

    def printed(client, text):
        status, body = client.post("/api/v1/format_query", {"query": text})
        answer = json.loads(body)
        return status, answer.get("data", answer.get("errorType"))

    def one(text):
        theirs, ours = printed(prom, text), printed(vorl, text)
        if ours != theirs:
            return "%r\n  Prometheus: %r\n  vorlume:    %r" % (text, theirs, ours)
        if ours[0] != 200:
            return None
        again = printed(vorl, ours[1])
        if again != ours and again != printed(prom, theirs[1]):
            return "%r printed %r, which prints as %r" % (text, ours[1], again[1])
        return None

    with ThreadPoolExecutor(8) as pool:
        wrong = [w for w in pool.map(one, texts) if w]
    assert not wrong, "%d of %d expressions print otherwise:\n%s" % (len(wrong), len(texts), "\n".join(wrong[:20]))
