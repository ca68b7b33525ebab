#!/usr/bin/python3
"""vorlume-server's PromQL against a real Prometheus 2.42, expression by
expression.

Both servers take the same samples through remote write (counters with
resets and gaps, stale markers, NaN, ±Inf, huge and tiny values, classic
histogram buckets, many label sets, labels that need escaping), all in time
order, since Prometheus refuses a sample older than one it holds. A
grammar-driven generator then writes expressions of every kind the language
has (operators with their matching forms, functions, aggregations,
modifiers, subqueries, literals, comments) and sends each to both as an
instant and as a range query. Answers are compared as Prometheus's own
tests compare them: the same series set with exactly the same labels,
values within 1e-9 relative (1e-12 absolute near zero) or both NaN, order
only where the language defines one (a top-level `sort`/`sort_desc`);
errors compare as both failing, with the same error type and status.
Equal doubles must also read the same in both answers (Prometheus writes
the shortest text that reads back as the same double, never an exponent).

Every case is made from its own random generator, seeded by the run's seed
and the case's number, so one case is reproduced alone with
`--seed S --case N`. For each difference the report names the smallest
sub-expression that still differs, which is usually the bug.

By hand (a long run; everything runs on 127.0.0.1 and is stopped by PID):

    /usr/bin/python3 server/tests/promql_diff.py \\
        --server build/release/server/vorlume-server --seed 1 --count 20000 \\
        --report /tmp/promql-diff.md

The bounded run of the test command is test_promql_diff.py.
"""
import argparse
import http.client
import json
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

import remote_wire

# ---------------------------------------------------------------- the data

START_MS = 1_700_000_000_000     # 2023-11-14T22:13:20Z
STEP_MS = 15_000
STEPS = 480                      # two hours
END_MS = START_MS + (STEPS - 1) * STEP_MS
DATA_SEED = 42
STALE_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF0000000000002))[0]
NAN_BITS = struct.pack("<Q", 0x7FF8000000000001)  # a NaN that is not the stale marker

# Label names the generator picks from, and the values that exist.
INSTANCES = ["a:9100", "b:9100", "c:9100"]
JOBS = ["api", "db"]
CODES = ["200", "500"]
MODES = ["idle", "user", "system"]
LES = ["0.1", "0.5", "1", "5", "+Inf"]


class Series:
    def __init__(self, labels):
        self.labels = dict(labels)
        self.samples = []   # (ts_ms, value), ascending

    def key(self):
        return tuple(sorted(self.labels.items()))


def _jitter(rng, i):
    """Sample times are a 15 s grid moved by up to ±2 s, never equal to a
    neighbour's, so windows start and end between samples as well as on them."""
    if i == 0 or i == STEPS - 1:
        return START_MS + i * STEP_MS
    return START_MS + i * STEP_MS + int(rng.uniform(-2000, 2000))


def build_dataset(seed=DATA_SEED):
    rng = random.Random(seed)
    out = []

    def add(labels, values, every=1, times=None):
        """values: i -> value, or None for no sample at step i."""
        s = Series(labels)
        for i in range(STEPS):
            if i % every:
                continue
            v = values(i)
            if v is None:
                continue
            ts = times(i) if times else _jitter(rng, i)
            s.samples.append((ts, v))
        out.append(s)
        return s

    # Counters: steady growth, a reset or two in some, a gap longer than the
    # lookback in one, one that starts late.
    for job in JOBS:
        for inst in INSTANCES:
            for code in CODES:
                rate = rng.uniform(0.5, 20) * (0.05 if code == "500" else 1)
                resets = set(rng.sample(range(20, STEPS), rng.choice([0, 0, 1, 2])))
                gap = (200, 240) if (job, inst, code) == ("db", "b:9100", "200") else (0, 0)
                state = {"v": rng.uniform(0, 1000)}

                def counter(i, rate=rate, resets=resets, gap=gap, state=state):
                    if i in resets:
                        state["v"] = rng.uniform(0, 5)
                    else:
                        state["v"] += rate * 15 * rng.uniform(0.5, 1.5)
                    if gap[0] <= i < gap[1]:
                        return None
                    return round(state["v"], 3)
                add({"__name__": "dt_requests_total", "job": job, "instance": inst, "code": code}, counter)
    for inst in INSTANCES:
        for mode in MODES:
            state = {"v": rng.uniform(1e5, 1e6)}
            share = {"idle": 0.8, "user": 0.15, "system": 0.05}[mode]

            def cpu(i, state=state, share=share):
                state["v"] += 15 * 4 * share * rng.uniform(0.8, 1.2)
                return state["v"]
            add({"__name__": "dt_cpu_seconds_total", "instance": inst, "mode": mode}, cpu)

    # Gauges: random walks through zero.
    for inst in INSTANCES:
        for sensor in ("s1", "s2"):
            state = {"v": rng.uniform(-20, 60)}

            def gauge(i, state=state):
                state["v"] += rng.uniform(-3, 3)
                return round(state["v"], 2)
            add({"__name__": "dt_temp", "instance": inst, "sensor": sensor}, gauge)

    # Small integer levels: ties for topk, count_values and comparisons.
    for i_a in range(16):
        for b in ("x", "y"):
            add({"__name__": "dt_level", "a": str(i_a), "b": b},
                lambda i, k=i_a: float((i // 37 + k) % 4))

    # The special values, one series each.
    def special(kind, fn, **kw):
        add({"__name__": "dt_special", "kind": kind}, fn, **kw)
    special("nan", lambda i: float("nan") if i % 7 == 3 else float(i % 11))
    special("nanbits", lambda i: struct.unpack("<d", NAN_BITS)[0] if i % 9 == 0 else 2.5)
    special("inf", lambda i: math.inf if i % 5 == 0 else 1.0)
    special("neginf", lambda i: -math.inf if i % 6 == 1 else -1.0)
    special("huge", lambda i: 1.7e308 if i % 2 else 1.6e308)
    special("huge2", lambda i: 1.5e308)
    special("tiny", lambda i: 5e-324 if i % 3 else 2.2250738585072014e-308)
    special("small", lambda i: 1e-300 * (i % 4 + 1))
    special("zero", lambda i: -0.0 if i % 2 else 0.0)
    special("bigint", lambda i: float(2 ** 53 + 2 * i))
    special("negative", lambda i: -1e6 + i * 0.1)
    special("fraction", lambda i: i / 3.0)
    # Stale markers: the series ends at step 100, comes back at step 160,
    # and ends again for good at step 400.
    special("stale", lambda i: STALE_NAN if i in (100, 400) else (None if 100 < i < 160 or i > 400
                                                                  else float(i)))
    special("late", lambda i: None if i < 240 else float(i))
    special("early", lambda i: None if i > 120 else float(i))
    special("sparse", lambda i: float(i), every=16)           # one sample every 4 minutes
    special("sparser", lambda i: float(i), every=24)          # every 6 minutes: beyond the lookback
    special("onesample", lambda i: 7.0 if i == 300 else None)

    # Classic histograms: cumulative buckets, one well-formed per instance,
    # one with a non-monotonic bucket and no +Inf, one whose le texts are
    # written differently.
    for inst in INSTANCES[:2]:
        counts = {le: 0.0 for le in LES}
        total = {"sum": 0.0}

        s_buckets = {le: Series({"__name__": "dt_latency_seconds_bucket", "instance": inst, "le": le})
                     for le in LES}
        s_sum = Series({"__name__": "dt_latency_seconds_sum", "instance": inst})
        s_count = Series({"__name__": "dt_latency_seconds_count", "instance": inst})
        for i in range(STEPS):
            ts = _jitter(rng, i)
            for _ in range(rng.randint(0, 30)):
                x = rng.expovariate(1.5)
                total["sum"] += x
                for le in LES:
                    if le == "+Inf" or x <= float(le):
                        counts[le] += 1
            if inst == "b:9100" and i % 50 == 49:
                counts = {le: 0.0 for le in LES}   # a restart: every bucket resets
                total["sum"] = 0.0
            for le in LES:
                s_buckets[le].samples.append((ts, counts[le]))
            s_sum.samples.append((ts, round(total["sum"], 6)))
            s_count.samples.append((ts, counts["+Inf"]))
        out.extend(s_buckets.values())
        out.extend([s_sum, s_count])
    for le, mult in (("0.1", 3.0), ("1", 2.0), ("10", 5.0)):
        add({"__name__": "dt_badhist_bucket", "instance": "a:9100", "le": le}, lambda i, m=mult: m * i)
    for le, mult in (("0.25", 1.0), ("1.0", 3.0), ("+inf", 4.0)):
        add({"__name__": "dt_hist2_bucket", "le": le}, lambda i, m=mult: m * i)

    # An info metric for joins, with label values that need escaping.
    for n, inst in enumerate(INSTANCES):
        add({"__name__": "dt_info", "instance": inst, "version": "1.%d.0" % n, "path": "/srv/x y",
             "odd": 'q"b\\s', "uni": "grüße ✓"}, lambda i: 1.0)
    # Two series whose labels differ only in the name: dropping it collides.
    add({"__name__": "dt_dupe_a", "x": "1"}, lambda i: float(i))
    add({"__name__": "dt_dupe_b", "x": "1"}, lambda i: float(2 * i))
    # Duplicate join keys on both sides: many-to-many.
    for inst in INSTANCES:
        for k in ("1", "2"):
            add({"__name__": "dt_side", "instance": inst, "k": k}, lambda i, k=k: float(k) * 10 + i % 3)
    return out


def write_batches(dataset, window_ms=300_000, max_samples=5000):
    """remote-write bodies in time order: one per window of time, holding
    every series' samples of that window, so no sample is older than the
    newest a receiver holds by more than the window."""
    bodies = []
    t = START_MS
    while t <= END_MS:
        series = []
        count = 0
        for s in dataset:
            samples = [(ts, v) for ts, v in s.samples if t <= ts < t + window_ms]
            if samples:
                series.append((sorted(s.labels.items()), samples))
                count += len(samples)
            if count >= max_samples:
                bodies.append(remote_wire.snappy_compress(remote_wire.write_request(series)))
                series, count = [], 0
        if series:
            bodies.append(remote_wire.snappy_compress(remote_wire.write_request(series)))
        t += window_ms
    return bodies


# -------------------------------------------------------- the generator

class Node:
    """An expression: its text, its type (vector, scalar, matrix, string)
    and the sub-expressions it was made of, for shrinking."""

    def __init__(self, kind, text, kids=(), ordered=False):
        self.kind, self.text, self.kids, self.ordered = kind, text, list(kids), ordered
        # topk and bottomk choose among equal values freely, wherever they
        # are in the expression.
        self.topk = bool(re.search(r"(?i)\b(topk|bottomk)\b", text))

    def walk(self):
        yield self
        for k in self.kids:
            yield from k.walk()


# metric -> {label: values}; the generator writes matchers from these.
METRICS = {
    "dt_requests_total": {"job": JOBS, "instance": INSTANCES, "code": CODES},
    "dt_cpu_seconds_total": {"instance": INSTANCES, "mode": MODES},
    "dt_temp": {"instance": INSTANCES, "sensor": ["s1", "s2"]},
    "dt_level": {"a": [str(i) for i in range(16)], "b": ["x", "y"]},
    "dt_special": {"kind": ["nan", "nanbits", "inf", "neginf", "huge", "huge2", "tiny", "small", "zero",
                            "bigint", "negative", "fraction", "stale", "late", "early", "sparse",
                            "sparser", "onesample"]},
    "dt_latency_seconds_bucket": {"instance": INSTANCES[:2], "le": LES},
    "dt_latency_seconds_sum": {"instance": INSTANCES[:2]},
    "dt_latency_seconds_count": {"instance": INSTANCES[:2]},
    "dt_badhist_bucket": {"instance": ["a:9100"], "le": ["0.1", "1", "10"]},
    "dt_hist2_bucket": {"le": ["0.25", "1.0", "+inf"]},
    "dt_info": {"instance": INSTANCES, "version": ["1.0.0", "1.1.0", "1.2.0"], "path": ["/srv/x y"],
                "odd": ['q"b\\s'], "uni": ["grüße ✓"]},
    "dt_dupe_a": {"x": ["1"]},
    "dt_dupe_b": {"x": ["1"]},
    "dt_side": {"instance": INSTANCES, "k": ["1", "2"]},
}
# Metrics whose values a date function reads as a time without overflow.
SANE = ["dt_requests_total", "dt_cpu_seconds_total", "dt_temp", "dt_level", "dt_latency_seconds_sum"]
LABELS = sorted({l for m in METRICS.values() for l in m} | {"nothere"})
DURATIONS = ["1m", "2m", "5m", "90s", "10m", "1h", "30s", "1m30s", "15s", "20s", "300000ms", "3m", "7m",
             "2h", "1h30m", "45s", "4m59s999ms", "1d", "1w", "1y", "2d12h"]
SUB_STEPS = ["", "1m", "30s", "15s", "2m", "10s", "45s"]
OFFSETS = ["5m", "1m", "-5m", "1h", "30s", "-1h", "10m", "7s", "1d"]
MATH1 = ["abs", "ceil", "floor", "exp", "ln", "log2", "log10", "sqrt", "sgn", "acos", "acosh", "asin",
         "asinh", "atan", "atanh", "cos", "cosh", "sin", "sinh", "tan", "tanh", "deg", "rad"]
DATE = ["day_of_month", "day_of_week", "day_of_year", "days_in_month", "hour", "minute", "month", "year"]
RANGE1 = ["rate", "irate", "increase", "delta", "idelta", "deriv", "changes", "resets", "avg_over_time",
          "min_over_time", "max_over_time", "sum_over_time", "count_over_time", "stddev_over_time",
          "stdvar_over_time", "last_over_time", "present_over_time", "absent_over_time"]
AGGS = ["sum", "min", "max", "avg", "group", "stddev", "stdvar", "count"]
ARITH = ["+", "-", "*", "/", "%", "^", "atan2"]
COMPARE = ["==", "!=", ">", "<", ">=", "<="]
SETOPS = ["and", "or", "unless"]
NUMBERS = ["1", "2", "0", "0.5", "0755", "-1", "3", "10", "1e3", "2.5e-1", "0x1f", "Inf", "-Inf", "NaN", ".5", "5.",
           "1e-3", "0.25", "100", "1e308", "-0", "010", "1E2", "+2", "inf", "nan", "0X0A"]
QUANTILES = ["0.5", "0.9", "0.99", "0", "1", "-0.5", "1.5", "NaN", "0.25"]
KS = ["1", "2", "3", "0", "-1", "1.5", "100", "5"]


def go_quote(s, rng):
    """A PromQL string literal for s, in one of the three quotings."""
    style = rng.random()
    if style < 0.15 and "`" not in s:
        return "`" + s + "`"
    if style < 0.3 and "'" not in s:
        return "'" + s.replace("\\", "\\\\") + "'"
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Generator:
    """Expressions over the dataset, from one random generator."""

    def __init__(self, rng):
        self.r = rng

    def kw(self, word):
        """Keywords read in any case."""
        r = self.r.random()
        if r < 0.08:
            return word.upper()
        if r < 0.12:
            return word.capitalize()
        return word

    def pick(self, seq):
        return self.r.choice(seq)

    # -- selectors
    def matcher(self, metric):
        r = self.r
        labels = METRICS[metric]
        if r.random() < 0.1:
            name = "nothere"
            op, value = r.choice([("=", ""), ("!=", ""), ("=~", ".*"), ("=~", ".+"), ("!~", ".+")])
            return "%s%s%s" % (name, op, go_quote(value, r))
        name = r.choice(sorted(labels))
        values = labels[name]
        op = r.choice(["=", "=", "!=", "=~", "!~"])
        if op in ("=", "!="):
            value = r.choice(values + [""]) if r.random() < 0.1 else r.choice(values)
        else:
            pool = [re.escape(v) for v in values]
            k = r.randint(1, min(3, len(pool)))
            choice = r.random()
            if choice < 0.4:
                value = "|".join(r.sample(pool, k))
            elif choice < 0.6:
                value = pool[0][:1] + ".*"
            elif choice < 0.7:
                value = ".+"
            elif choice < 0.8:
                value = "(?i)" + values[0].upper()
            elif choice < 0.9:
                value = "[a-c].*|"
            else:
                value = r.choice(pool) + "|nomatch"
        return "%s%s%s" % (name, op, go_quote(value, r))

    def selector(self, metrics=None):
        r = self.r
        metric = r.choice(metrics or list(METRICS))
        n = r.choice([0, 0, 1, 1, 2])
        matchers = [self.matcher(metric) for _ in range(n)]
        if n == 2 and matchers[0].split("=")[0].rstrip("!") == matchers[1].split("=")[0].rstrip("!"):
            matchers.pop()
        form = r.random()
        if form < 0.08:
            text = "{%s}" % ", ".join(['__name__="%s"' % metric] + matchers)
        elif form < 0.10:
            text = '{__name__=~"dt_(dupe_.|temp)"%s}' % "".join(", " + m for m in matchers)
        elif form < 0.14:
            text = '{__name__=~"dt_special|dt_temp", %s}' % (matchers[0] if matchers else 'instance!=""')
        elif matchers or r.random() < 0.2:
            text = "%s{%s}" % (metric, ",".join(matchers))
        else:
            text = metric
        return text

    def modifiers(self, text):
        r = self.r
        mods = []
        if r.random() < 0.15:
            mods.append(self.kw("offset") + " " + r.choice(OFFSETS))
        if r.random() < 0.1:
            mods.append("@ " + r.choice(["start()", "end()", "%d" % ((START_MS + 3_600_000) // 1000),
                                         "%.3f" % ((START_MS + 1_234_567) / 1000), "%d" % (END_MS // 1000)]))
        r.shuffle(mods)
        return " ".join([text] + mods)

    def vsel(self, metrics=None):
        return Node("vector", self.modifiers(self.selector(metrics)))

    def msel(self, depth):
        """A range vector: a selector's range, or a subquery."""
        r = self.r
        if r.random() < 0.05:
            sub = "%s[%s:%s]" % (self.selector(), r.choice(DURATIONS[:8]), r.choice(SUB_STEPS))
            return Node("matrix", self.modifiers(sub))
        if depth > 0 and r.random() < 0.15:
            inner = self.vector(depth - 1)
            sub = "(%s)[%s:%s]" % (inner.text, r.choice(DURATIONS[:8]), r.choice(SUB_STEPS))
            return Node("matrix", self.modifiers(sub), [inner])
        sel = self.selector()
        return Node("matrix", self.modifiers("%s[%s]" % (sel, r.choice(DURATIONS))))

    # -- scalars
    def scalar(self, depth):
        r = self.r
        c = r.random()
        if depth <= 0 or c < 0.5:
            return Node("scalar", r.choice(NUMBERS))
        if c < 0.6:
            return Node("scalar", "time()")
        if c < 0.65:
            return Node("scalar", "pi()")
        if c < 0.78:
            v = self.vector(depth - 1)
            return Node("scalar", "scalar(%s)" % v.text, [v])
        if c < 0.84:
            # A chain without parentheses: precedence and associativity
            # decide how it reads.
            ops = ARITH + [o + " bool" for o in COMPARE]
            parts = [self.scalar(0) for _ in range(r.randint(3, 5))]
            text = parts[0].text
            for p in parts[1:]:
                text += " %s %s" % (r.choice(ops + ["^", "^", "*", "-"]), p.text)
            if r.random() < 0.3:
                text = "-" + text
            return Node("scalar", text, parts)
        if c < 0.9:
            a, b = self.scalar(depth - 1), self.scalar(depth - 1)
            op = r.choice(ARITH + [o + " bool" for o in COMPARE])
            return Node("scalar", self.paren("%s %s %s" % (a.text, op, b.text)), [a, b])
        a = self.scalar(depth - 1)
        return Node("scalar", "-(%s)" % a.text if r.random() < 0.5 else "(%s)" % a.text, [a])

    def paren(self, text):
        return text if self.r.random() < 0.3 else "(%s)" % text

    def grouping(self, pool=None):
        r = self.r
        labels = r.sample(pool or LABELS, r.randint(0, 2))
        return "%s (%s)" % (self.kw(r.choice(["by", "without"])), ", ".join(labels))

    # -- instant vectors
    def vector(self, depth):
        r = self.r
        if depth <= 0:
            return self.vsel()
        c = r.random()
        if c < 0.12:
            return self.vsel()
        if c < 0.30:
            return self.range_function(depth)
        if c < 0.48:
            return self.aggregation(depth)
        if c < 0.70:
            return self.binary(depth)
        if c < 0.90:
            return self.function(depth)
        if c < 0.95:
            v = self.vector(depth - 1)
            return Node("vector", r.choice(["-", "+", "- -"]) + ("(%s)" % v.text), [v])
        v = self.vector(depth - 1)
        return Node("vector", "(%s)" % v.text, [v])

    def range_function(self, depth):
        r = self.r
        c = r.random()
        m = self.msel(depth)
        if c < 0.8:
            f = r.choice(RANGE1)
            return Node("vector", "%s(%s)" % (f, m.text), [m])
        if c < 0.87:
            q = self.pick(QUANTILES)
            return Node("vector", "quantile_over_time(%s, %s)" % (q, m.text), [m])
        if c < 0.94:
            return Node("vector", "predict_linear(%s, %s)" % (m.text, r.choice(["60", "0", "-300", "3600", "0.5"])),
                        [m])
        return Node("vector", "holt_winters(%s, %s, %s)" % (m.text, r.choice(["0.5", "0.1", "0.9", "1", "0"]),
                                                              r.choice(["0.5", "0.1", "0.9", "1"])), [m])

    def aggregation(self, depth):
        r = self.r
        v = self.vector(depth - 1)
        c = r.random()
        if c < 0.7:
            op, param = r.choice(AGGS), None
        elif c < 0.8:
            op, param = "topk" if r.random() < 0.5 else "bottomk", self.pick(KS)
        elif c < 0.9:
            op, param = "quantile", self.pick(QUANTILES)
        else:
            op, param = "count_values", go_quote(r.choice(["value", "v", "instance", "le"]), r)
        args = v.text if param is None else "%s, %s" % (param, v.text)
        name = self.kw(op)
        g = self.grouping() if r.random() < 0.7 else ""
        if g and r.random() < 0.5:
            text = "%s %s (%s)" % (name, g, args)
        elif g:
            text = "%s(%s) %s" % (name, args, g)
        else:
            text = "%s(%s)" % (name, args)
        return Node("vector", text, [v])

    def matching(self, op):
        r = self.r
        if r.random() < 0.55:
            return ""
        kind = self.kw(r.choice(["on", "ignoring"]))
        labels = r.sample(LABELS, r.randint(0, 2))
        text = " %s(%s)" % (kind, ", ".join(labels))
        if op not in SETOPS and r.random() < 0.35:
            extra = r.sample(LABELS, r.randint(0, 2))
            text += " %s(%s)" % (self.kw(r.choice(["group_left", "group_right"])), ", ".join(extra))
            if r.random() < 0.2:
                text = text[:text.rindex("(")]     # group_left without a label list
        return text

    def binary(self, depth):
        r = self.r
        c = r.random()
        if c < 0.2:
            op = r.choice(SETOPS)
            a, b = self.vector(depth - 1), self.vector(depth - 1)
            text = "%s %s%s %s" % (a.text, self.kw(op), self.matching(op), b.text)
            return Node("vector", self.paren(text), [a, b])
        op = r.choice(ARITH + COMPARE)
        if op in COMPARE and r.random() < 0.4:
            op += " " + self.kw("bool")
        if op == "atan2":
            op = self.kw("atan2")
        shape = r.random()
        if shape < 0.5:
            a, b = self.vector(depth - 1), self.vector(depth - 1)
            text = "%s %s%s %s" % (a.text, op, self.matching(op), b.text)
        elif shape < 0.75:
            a, b = self.vector(depth - 1), self.scalar(depth - 1)
            text = "%s %s %s" % (a.text, op, b.text)
        else:
            a, b = self.scalar(depth - 1), self.vector(depth - 1)
            text = "%s %s %s" % (a.text, op, b.text)
        return Node("vector", self.paren(text), [a, b])

    def function(self, depth):
        r = self.r
        c = r.random()
        v = self.vector(depth - 1)
        if c < 0.25:
            f = r.choice(MATH1)
            return Node("vector", "%s(%s)" % (f, v.text), [v])
        if c < 0.33:
            f = r.choice(DATE)
            if r.random() < 0.2:
                return Node("vector", "%s()" % f)
            arg = r.choice([self.vsel(SANE), Node("vector", "timestamp(%s)" % self.selector()),
                            Node("vector", "vector(%s)" % r.choice(["0", "1700000000", "951782400", "-1",
                                                                    "time()", "1e10"]))])
            return Node("vector", "%s(%s)" % (f, arg.text), [arg])
        if c < 0.40:
            if r.random() < 0.5:
                return Node("vector", "round(%s)" % v.text, [v])
            return Node("vector", "round(%s, %s)" % (v.text, r.choice(["0.1", "5", "2", "0", "-1", "1/3"])), [v])
        if c < 0.50:
            f = r.choice(["clamp", "clamp_min", "clamp_max"])
            a, b = self.scalar(depth - 1), self.scalar(depth - 1)
            if f == "clamp":
                return Node("vector", "clamp(%s, %s, %s)" % (v.text, a.text, b.text), [v, a, b])
            return Node("vector", "%s(%s, %s)" % (f, v.text, a.text), [v, a])
        if c < 0.55:
            return Node("vector", "timestamp(%s)" % v.text, [v])
        if c < 0.60:
            return Node("vector", "absent(%s)" % v.text, [v])
        if c < 0.68:
            f = r.choice(["sort", "sort_desc"])
            return Node("vector", "%s(%s)" % (f, v.text), [v], ordered=True)
        if c < 0.78:
            dst = r.choice(["instance", "dst", "le", "__name__", "mode", "x"])
            src = r.choice(LABELS + ["__name__"])
            regex = r.choice(["(.*)", "(.*):(.*)", "a.*", "", "(.+)", "([a-z]+)", "(?P<n>.)(.*)", "x|y", "(.*"])
            repl = r.choice(["$1", "$2", "${1}x", "v-$1", "", "$n", "$$1", "dt_new"])
            return Node("vector", "label_replace(%s, %s, %s, %s, %s)" % (
                v.text, go_quote(dst, r), go_quote(repl, r), go_quote(src, r), go_quote(regex, r)), [v])
        if c < 0.84:
            dst = r.choice(["joined", "instance", "__name__", "x"])
            srcs = r.sample(LABELS + ["__name__"], r.randint(0, 3))
            return Node("vector", "label_join(%s, %s, %s%s)" % (
                v.text, go_quote(dst, r), go_quote(r.choice([",", "-", "", "::"]), r),
                "".join(", " + go_quote(s, r) for s in srcs)), [v])
        if c < 0.92:
            return self.histogram_quantile(depth)
        if c < 0.97:
            s = self.scalar(depth - 1)
            return Node("vector", "vector(%s)" % s.text, [s])
        return Node("vector", "%s" % self.vsel().text)

    def histogram_quantile(self, depth):
        r = self.r
        q = self.pick(QUANTILES)
        metric = r.choice(["dt_latency_seconds_bucket"] * 3 + ["dt_badhist_bucket", "dt_hist2_bucket"])
        inner = r.choice([
            "rate(%s[%s])" % (metric, r.choice(["5m", "1m", "10m", "30s"])),
            "sum by (le) (rate(%s[5m]))" % metric,
            "sum by (le, instance) (increase(%s[10m]))" % metric,
            metric,
            "%s{instance=\"a:9100\"}" % metric,
            "max without (instance) (%s)" % metric,
        ])
        return Node("vector", "histogram_quantile(%s, %s)" % (q, inner))

    # -- whole queries
    def query(self):
        r = self.r
        c = r.random()
        if c < 0.02:
            return Node("string", go_quote(r.choice(["hello", "a\nb", "ü", ""]), r))
        if c < 0.04:
            return self.msel(1)
        if c < 0.14:
            node = self.scalar(2)
        else:
            node = self.vector(r.choice([1, 2, 2, 3, 3, 4]))
        if r.random() < 0.03:
            node = Node(node.kind, node.text + " # a comment", node.kids, node.ordered)
        if r.random() < 0.02:
            node = Node(node.kind, "\n  " + node.text.replace(" ", "\n ", 1) + "\n", node.kids, node.ordered)
        if r.random() < 0.05:
            node = self.broken(node)
        return node

    def broken(self, node):
        """A mutation that is usually no longer valid PromQL."""
        r = self.r
        t = node.text
        c = r.random()
        if c < 0.3 and len(t) > 2:
            i = r.randrange(len(t))
            t = t[:i] + t[i + 1:]
        elif c < 0.5:
            t = t[:r.randrange(1, len(t) + 1)]
        elif c < 0.7:
            i = r.randrange(len(t) + 1)
            t = t[:i] + r.choice(["(", ")", "[5m]", "{", "}", ",", "offset", "@", "by", "\"", "1e400",
                                  "0xffffffffffffffff", "[0s]", "bool", "~"]) + t[i:]
        else:
            t = r.choice(["rate(dt_temp)", "dt_temp[5m][5m]", "nofunc(dt_temp)", "sum(dt_temp) by",
                          "1e400", "0xffffffffffffffff", "rate(dt_temp[0s])", "{}", '{nothere=""}',
                          "dt_temp offset", '"unterminated', "dt_temp{instance=~\"(\"}", "1 < 2",
                          "dt_temp and 1", "sum(1)", "dt_temp[5m:1m:1m]", "rate(dt_temp[5m] offset 1m @ 0)",
                          "time(1)", "dt_temp @ foo()", "topk(dt_temp)", "sum without(a) by(b) (dt_temp)",
                          "dt_temp + on(a) group_left(a) dt_temp", "dt_temp[5x]", "- \"s\"",
                          "histogram_quantile(0.5)", "label_replace(dt_temp, \"1a\", \"\", \"b\", \"\")",
                          "count_values(1, dt_temp)", "dt_temp{a=\"\\z\"}", "1 @ 10", "(dt_temp)[5m]",
                          "sum(rate(dt_temp[5m]) offset 5m)", "010e1", "1_000", "0b101", "dt_temp[1y1d]",
                          "dt_temp offset 1y2w3d4h5m6s7ms", "abs(dt_temp, 1)"])
        return Node(node.kind, t)


# ------------------------------------------------------------ the queries

def instant_time(rng):
    c = rng.random()
    if c < 0.45:
        return (START_MS + rng.randrange(0, END_MS - START_MS)) / 1000      # any millisecond
    if c < 0.65:
        return (START_MS + rng.randrange(0, STEPS) * STEP_MS) / 1000         # on the grid
    if c < 0.72:
        # The times a parameter can also be written as: RFC 3339, the
        # epoch, before it.
        return rng.choice([rfc3339(START_MS + 1_800_000), rfc3339(START_MS + 1_234_567), "0", "-100",
                           "1970-01-01T00:00:00Z", "%d" % (START_MS // 1000 + 600), "1.7e9"])
    return rng.choice([START_MS - 60_000, START_MS, END_MS, END_MS + 299_999, END_MS + 300_000,
                       END_MS + 300_001, END_MS + 3_600_000, START_MS + 3_600_000, START_MS + 1_500_000]) / 1000


def range_params(rng):
    step = rng.choice([15, 30, 60, 60, 45, 10, 120, 7.5, 300])
    length = rng.choice([5, 10, 20, 30, 60, 90]) * 60
    start_ms = START_MS + rng.randrange(-600_000, END_MS - START_MS)
    if rng.random() < 0.3:
        start_ms -= start_ms % (int(step * 1000))
    c = rng.random()
    if c < 0.05:
        return rfc3339(start_ms), rfc3339(start_ms + length * 1000), step
    if c < 0.1:
        # A step written as a duration.
        return start_ms / 1000, start_ms / 1000 + length, {15: "15s", 60: "1m", 120: "2m", 300: "5m"}.get(
            step, "30s")
    return start_ms / 1000, start_ms / 1000 + length, step


def rfc3339(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + (
        ".%03dZ" % (ms % 1000) if ms % 1000 else "Z")


def fmt_time(t):
    """A time parameter: seconds with milliseconds, or a text as given."""
    if isinstance(t, str):
        return t
    return "%.3f" % t


class Case:
    def __init__(self, number, node, kind, params):
        self.number, self.node, self.kind, self.params = number, node, kind, params

    def describe(self):
        if self.kind == "instant":
            return "instant time=%s" % fmt_time(self.params[0])
        return "range start=%s end=%s step=%s" % (fmt_time(self.params[0]), fmt_time(self.params[1]),
                                                  self.params[2])


def make_cases(seed, count, first=0):
    """count expressions from `first` on; each is asked as an instant and a
    range query, so 2 × count cases."""
    cases = []
    for n in range(first, first + count):
        rng = random.Random("%d:%d" % (seed, n))
        node = Generator(rng).query()
        cases.append(Case(n, node, "instant", (instant_time(rng),)))
        cases.append(Case(n, node, "range", range_params(rng)))
    return cases


class Client:
    """One keep-alive connection per thread to one server."""

    def __init__(self, base):
        u = urllib.parse.urlsplit(base)
        self.host, self.port = u.hostname, u.port
        self.local = threading.local()

    def post(self, path, form):
        body = urllib.parse.urlencode(form)
        for attempt in range(2):
            conn = getattr(self.local, "conn", None)
            if conn is None:
                conn = self.local.conn = http.client.HTTPConnection(self.host, self.port, timeout=120)
            try:
                conn.request("POST", path, body=body,
                             headers={"Content-Type": "application/x-www-form-urlencoded"})
                resp = conn.getresponse()
                return resp.status, resp.read()
            except (http.client.HTTPException, ConnectionError):
                conn.close()
                self.local.conn = None
                if attempt:
                    raise
        raise AssertionError

    def ask(self, case, text=None):
        text = case.node.text if text is None else text
        if case.kind == "instant":
            return self.post("/api/v1/query", {"query": text, "time": fmt_time(case.params[0])})
        start, end, step = case.params
        return self.post("/api/v1/query_range", {"query": text, "start": fmt_time(start),
                                                 "end": fmt_time(end), "step": str(step)})


# ------------------------------------------------------------ the comparison

def same_value(a, b):
    """Prometheus's tests' rule: both NaN, or within 1e-9 relative, or
    1e-12 absolute near zero."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if a == b:
        return True
    if math.isinf(a) or math.isinf(b):
        return False
    return abs(a - b) <= 1e-12 or abs(a - b) <= 1e-9 * max(abs(a), abs(b))


def parse_value(text):
    return float(text)  # "+Inf", "-Inf" and "NaN" read as Python reads them


class Difference(Exception):
    def __init__(self, category, detail):
        super().__init__(detail)
        self.category, self.detail = category, detail


def labels_text(metric):
    return "{" + ", ".join('%s=%s' % (k, json.dumps(v, ensure_ascii=False)) for k, v in sorted(metric.items())) + "}"


def compare_point(where, pv, vv):
    """pv, vv: [time, "value"] of Prometheus and vorlume."""
    if round(pv[0] * 1000) != round(vv[0] * 1000):
        raise Difference("timestamp", "%s: time %r against %r" % (where, pv[0], vv[0]))
    a, b = parse_value(pv[1]), parse_value(vv[1])
    if not same_value(a, b):
        raise Difference("value", "%s at %s: Prometheus %s, vorlume %s" % (where, pv[0], pv[1], vv[1]))
    # The same double (0 and -0 included, which Prometheus writes as "0"
    # and "-0") must be the same text.
    if (a == b or (math.isnan(a) and math.isnan(b))) and pv[1] != vv[1]:
        raise Difference("text", "%s at %s: Prometheus writes %s, vorlume %s" % (where, pv[0], pv[1], vv[1]))


def keyed(result):
    out = {}
    for item in result:
        out.setdefault(labels_text(item["metric"]), []).append(item)
    return out


def same_values_per_time(p, v):
    """topk and bottomk choose among equal values in an order the language
    leaves open: answers that hold the same values at every time are the
    same answer."""
    def per_time(result):
        out = {}
        for item in result:
            for t, value in item.get("values") or [item["value"]]:
                out.setdefault(round(t * 1000), []).append(parse_value(value))
        return {t: sorted(vs, key=lambda x: (math.isnan(x), x)) for t, vs in out.items()}
    a, b = per_time(p), per_time(v)
    return a.keys() == b.keys() and all(
        len(a[t]) == len(b[t]) and all(same_value(x, y) for x, y in zip(a[t], b[t])) for t in a)


def numeric_labels(result):
    """The label sets of an answer with every label value that reads as a
    number rounded to 12 digits: count_values writes values into labels,
    where one ulp of difference becomes another label."""
    def rounded(value):
        try:
            return "%.12g" % float(value)
        except ValueError:
            return value
    return sorted(labels_text({k: rounded(v) for k, v in item["metric"].items()}) for item in result)


def compare_series_sets(p, v, topk):
    pk, vk = keyed(p), keyed(v)
    for name, items in list(pk.items()) + list(vk.items()):
        if len(items) > 1:
            raise Difference("series-set", "the series %s appears %d times in one answer" % (name, len(items)))
    if set(pk) != set(vk):
        only_p = sorted(set(pk) - set(vk))
        only_v = sorted(set(vk) - set(pk))
        if topk and same_values_per_time(p, v):
            return None
        if numeric_labels(p) == numeric_labels(v):
            raise Difference("label-ulp", "only in the last digits of numbers in labels: %s against %s" % (
                only_p[0], only_v[0]))
        raise Difference("series-set", "only in Prometheus: %s; only in vorlume: %s" % (
            ", ".join(only_p[:3]) + (" …(%d)" % len(only_p) if len(only_p) > 3 else "") or "none",
            ", ".join(only_v[:3]) + (" …(%d)" % len(only_v) if len(only_v) > 3 else "") or "none"))
    return pk, vk


def compare_answers(case, pstatus, pbody, vstatus, vbody):
    """Raises Difference when the answers differ."""
    try:
        p = json.loads(pbody)
    except ValueError:
        raise Difference("prometheus", "Prometheus's answer is not JSON: %r" % pbody[:200])
    try:
        v = json.loads(vbody)
    except ValueError:
        raise Difference("not-json", "HTTP %d, not JSON: %r" % (vstatus, vbody[:200]))
    if p.get("status") == "error" or v.get("status") == "error":
        if p.get("status") != v.get("status"):
            if p.get("status") == "error":
                raise Difference("only-prometheus-errs", "Prometheus: %d %s: %s; vorlume answers %s" % (
                    pstatus, p.get("errorType"), p.get("error"), json.dumps(v.get("data"))[:200]))
            raise Difference("only-vorlume-errs", "vorlume: %d %s: %s" % (vstatus, v.get("errorType"),
                                                                          v.get("error")))
        if p.get("errorType") != v.get("errorType") or pstatus != vstatus:
            raise Difference("error-type", "Prometheus: %d %s: %s; vorlume: %d %s: %s" % (
                pstatus, p.get("errorType"), p.get("error"), vstatus, v.get("errorType"), v.get("error")))
        return
    pd, vd = p["data"], v["data"]
    if pd["resultType"] != vd.get("resultType"):
        raise Difference("result-type", "Prometheus %s, vorlume %s" % (pd["resultType"], vd.get("resultType")))
    kind = pd["resultType"]
    pr, vr = pd["result"], vd["result"]
    if kind in ("scalar", "string"):
        if kind == "string":
            if pr != vr:
                raise Difference("value", "Prometheus %r, vorlume %r" % (pr, vr))
            return
        compare_point("scalar", pr, vr)
        return
    sets = compare_series_sets(pr, vr, case.node.topk)
    if sets is None:
        return
    pk, vk = sets
    try:
        compare_series(kind, pk, vk)
    except Difference:
        if not (case.node.topk and same_values_per_time(pr, vr)):
            raise
    if kind == "vector" and case.node.ordered and case.kind == "instant":
        pv = [parse_value(x["value"][1]) for x in pr]
        vv = [parse_value(x["value"][1]) for x in vr]
        if not all(same_value(a, b) for a, b in zip(pv, vv)):
            raise Difference("order", "Prometheus's order %s, vorlume's %s" % (
                [x["value"][1] for x in pr][:6], [x["value"][1] for x in vr][:6]))


def compare_series(kind, pk, vk):
    for name in sorted(pk):
        pi, vi = pk[name][0], vk[name][0]
        if kind == "vector":
            compare_point(name, pi["value"], vi["value"])
            continue
        pp, vp = pi["values"], vi["values"]
        pt = [round(x[0] * 1000) for x in pp]
        vt = [round(x[0] * 1000) for x in vp]
        if pt != vt:
            missing = sorted(set(pt) - set(vt))
            extra = sorted(set(vt) - set(pt))
            raise Difference("timestamp", "%s: %d points against %d; only in Prometheus at %s; only in "
                             "vorlume at %s" % (name, len(pt), len(vt), [t / 1000 for t in missing[:3]],
                                                [t / 1000 for t in extra[:3]]))
        for a, b in zip(pp, vp):
            compare_point(name, a, b)


def _both_below(diff, bound):
    """Both answers' values of a value difference are below bound: for a
    logarithm, the argument was smaller than the least normal double."""
    m = re.search(r"Prometheus (\S+), vorlume (\S+)$", diff.detail)
    return bool(m) and all(float(x) < bound for x in m.groups())


# Deliberate differences: (categories, query kind or None for both,
# expression pattern, a test of the difference (a pattern of its detail or
# a function) or None, why).
# Only what vorlume answers otherwise on purpose goes here, never a bug.
KNOWN = [
    (("timestamp", "value", "series-set", "only-vorlume-errs", "only-prometheus-errs"), None,
     r"predict_linear\(.*@", None,
     "Prometheus 2.42 answers predict_linear over a range fixed by @ at the first step or two of a range "
     "query or subquery only, or with the first step's value (its step-invariant evaluation runs once, "
     "while predict_linear reads the step's time); vorlume answers every step with what Prometheus's "
     "instant query gives at that time"),
    (("value",), None, r"\b(ln|log10)\(", lambda d: _both_below(d, -307.6526555685888),
     "logarithms of subnormal numbers: Prometheus's Go runtime (amd64) reads a subnormal's exponent as "
     "-1022 or -1023 (ln 5e-324 = -709.09, log10 = -307.95); vorlume answers the logarithm of the number "
     "(-744.44, -323.31)"),
    (("label-ulp",), None, r"(?i)count_values", None,
     "count_values of computed values: atan2, asinh, log2, sinh and their kin may differ in the last bit "
     "between Go's math package and the C library, and count_values writes the value into a label, where "
     "the last digit makes another series; the same answers compared as values agree"),
    (("value",), None, r"\b(%s)\((.*\bdt_special\b|.*\b(NaN|Inf)\b|.*[0-9]e[0-9]{2})" % "|".join(DATE), None,
     "date functions of values beyond int64 seconds (NaN, ±Inf, huge): both read the time as the least "
     "int64, as Go does on amd64, but vorlume computes the calendar without Go's wrapping arithmetic"),
]


def known(case, diff):
    for categories, kind, pattern, detail, _ in KNOWN:
        if diff.category in categories and kind in (None, case.kind) and re.search(pattern, case.node.text) \
                and (detail is None or (detail(diff) if callable(detail) else re.search(detail, diff.detail))):
            return True
    return False


class Outcome:
    def __init__(self, case, diff, smallest=None):
        self.case, self.diff, self.smallest = case, diff, smallest


def check(case, prom, vorl, text=None):
    """None when both servers agree on the case (with this text), else the
    Difference."""
    ps, pb = prom.ask(case, text)
    vs, vb = vorl.ask(case, text)
    try:
        if text is not None:
            # A part asked alone: order only matters at the top.
            case = Case(case.number, Node("vector", text), case.kind, case.params)
        compare_answers(case, ps, pb, vs, vb)
    except Difference as d:
        return d
    return None


# Parts of an expression that can often go without changing what differs:
# modifiers, matchers, grouping and matching clauses, bool.
REMOVABLE = [
    r"\s+(?i:offset)\s+-?[0-9a-z]+", r"\s*@\s*(?:start\(\)|end\(\)|[0-9.]+)",
    r"(?<=[{,])\s*[a-zA-Z_]+\s*(?:=~|!~|!=|=)\s*(?:\"(?:[^\"\\\\]|\\\\.)*\"|'[^']*'|`[^`]*`)\s*,?",
    r"\s+(?i:by|without)\s*\([^()]*\)", r"\s+(?i:on|ignoring)\s*\([^()]*\)",
    r"\s+(?i:group_left|group_right)(?:\s*\([^()]*\))?", r"\s+(?i:bool)\b",
]


def shrink(case, prom, vorl, budget=60):
    """The shortest sub-expression that still differs (asked with the same
    times), then with every removable part taken out that can be while it
    still differs."""
    candidates = sorted({n.text for n in case.node.walk() if n.kind in ("vector", "scalar")
                         and n.text != case.node.text}, key=len)
    best = None
    tries = 0
    for text in candidates:
        if tries >= budget:
            break
        tries += 1
        d = check(case, prom, vorl, text)
        if d is not None and d.category != "prometheus":
            best = (text, d)
            break
    text, d = best if best else (case.node.text, None)
    changed = True
    while changed and tries < budget:
        changed = False
        for pattern in REMOVABLE:
            for m in reversed(list(re.finditer(pattern, text))):
                shorter = (text[:m.start()] + text[m.end():]).replace("{}", "").replace(",}", "}")
                if tries >= budget or shorter == text or not shorter.strip():
                    continue
                tries += 1
                d2 = check(case, prom, vorl, shorter)
                if d2 is not None and d2.category != "prometheus":
                    text, d, changed = shorter, d2, True
                    break
            if changed:
                break
    return (text, d) if d is not None else None


def run(cases, prom, vorl, threads=8, shrink_first=30):
    """Asks every case of both; returns the Outcomes that differ (known
    ones included, marked), and the number of cases asked."""
    results = [None] * len(cases)

    def one(i):
        results[i] = check(cases[i], prom, vorl)

    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(one, range(len(cases))))
    outcomes = [Outcome(c, d) for c, d in zip(cases, results) if d is not None]
    for o in outcomes[:shrink_first]:
        if not known(o.case, o.diff):
            o.smallest = shrink(o.case, prom, vorl)
    return outcomes


def construct(text):
    """The outermost construct of an expression, for the report's counts."""
    t = text.strip()
    m = re.match(r"^\(*\s*([A-Za-z_][A-Za-z0-9_]*)\s*\(", t)
    if m:
        return m.group(1).lower()
    for op in SETOPS + ["atan2"]:
        if re.search(r"\s%s\b" % op, t, re.I):
            return op
    for op in ["==", "!=", ">=", "<=", ">", "<", "+", "-", "*", "/", "%", "^"]:
        if op in t:
            return op
    return "selector"


def report(outcomes, cases, seed, elapsed, out=sys.stdout, limit=None):
    """A Markdown report: the counts, then each difference (the first
    `limit` of them) with its case, seed and smallest differing part."""
    unknown = [o for o in outcomes if not known(o.case, o.diff)]
    by_cat, by_construct = {}, {}
    for o in unknown:
        by_cat[o.diff.category] = by_cat.get(o.diff.category, 0) + 1
        c = construct(o.case.node.text)
        by_construct[c] = by_construct.get(c, 0) + 1
    w = out.write
    w("# PromQL against Prometheus 2.42\n\n")
    w("seed %d, %d expressions, %d cases (instant and range), %.1f s\n\n" % (
        seed, len({c.number for c in cases}), len(cases), elapsed))
    w("- agree: %d\n- differ: %d (%d of them deliberate, listed as known)\n\n" % (
        len(cases) - len(outcomes), len(outcomes), len(outcomes) - len(unknown)))
    if len(outcomes) > len(unknown):
        w("Deliberate differences met:\n\n")
        for categories, kind, pattern, detail, why in KNOWN:
            n = sum(1 for o in outcomes if known(o.case, o.diff) and o.diff.category in categories
                    and re.search(pattern, o.case.node.text))
            if n:
                w("- %d cases: %s\n" % (n, why))
        w("\n")
    if unknown:
        w("| category | cases |\n|---|---|\n")
        for k, n in sorted(by_cat.items(), key=lambda kv: -kv[1]):
            w("| %s | %d |\n" % (k, n))
        w("\n| outermost construct | differing cases |\n|---|---|\n")
        for k, n in sorted(by_construct.items(), key=lambda kv: -kv[1]):
            w("| `%s` | %d |\n" % (k, n))
        w("\n## Differences\n\n")
        for o in unknown[:limit]:
            c = o.case
            w("- case %d (`--seed %d --case %d`), %s, **%s**\n  - `%s`\n  - %s\n" % (
                c.number, seed, c.number, c.describe(), o.diff.category, c.node.text.replace("\n", " "),
                o.diff.detail))
            if o.smallest:
                text, d = o.smallest
                w("  - smallest differing part: `%s` (%s: %s)\n" % (text.replace("\n", " "), d.category, d.detail))


# ---------------------------------------------------------- the servers

def prometheus_command(data_dir, config, port):
    return ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + data_dir,
            "--web.listen-address=127.0.0.1:%d" % port, "--web.enable-remote-write-receiver",
            "--storage.tsdb.retention.time=100y", "--log.level=warn"]


def write_config(path):
    with open(path, "w") as f:
        f.write("# Nothing is scraped: the store holds only what remote write brings.\n"
                "global:\n  scrape_interval: 1m\n  evaluation_interval: 1m\n")


def wait_ready(base, proc, timeout=90):
    deadline = time.monotonic() + timeout
    u = urllib.parse.urlsplit(base)
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("prometheus exited with status %d" % proc.returncode)
        try:
            conn = http.client.HTTPConnection(u.hostname, u.port, timeout=2)
            conn.request("GET", "/-/ready")
            if conn.getresponse().status == 200:
                conn.close()
                return
            conn.close()
        except OSError:
            pass
        time.sleep(0.2)
    raise RuntimeError("prometheus not ready after %d s" % timeout)


def feed(base, bodies):
    """Posts every body; both receivers must take every sample."""
    u = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
    try:
        for body in bodies:
            conn.request("POST", "/api/v1/write", body=body, headers={
                "Content-Encoding": "snappy", "Content-Type": "application/x-protobuf",
                "X-Prometheus-Remote-Write-Version": "0.1.0"})
            resp = conn.getresponse()
            answer = resp.read()
            if resp.status != 204:
                raise RuntimeError("remote write to %s: HTTP %d %r" % (base, resp.status, answer[:300]))
    finally:
        conn.close()


def expected_counts(dataset):
    """metric -> (series, samples) of the dataset, stale markers left out as
    range selections leave them out."""
    out = {}
    for s in dataset:
        name = s.labels["__name__"]
        n = sum(1 for _, v in s.samples if struct.pack("<d", v) != struct.pack("<d", STALE_NAN))
        series, samples = out.get(name, (0, 0))
        out[name] = (series + 1, samples + n)
    return out


def held_counts(client):
    """metric -> (series, samples) a server holds, by queries any engine
    answers alike."""
    out = {}
    when = fmt_time(END_MS / 1000 + 1)
    for name in METRICS:
        got = []
        for expr in ("count(last_over_time(%s[3h]))" % name, "sum(count_over_time(%s[3h]))" % name):
            status, body = client.post("/api/v1/query", {"query": expr, "time": when})
            result = json.loads(body).get("data", {}).get("result") if status == 200 else None
            got.append(int(float(result[0]["value"][1])) if result else None)
        out[name] = tuple(got)
    return out


# A few expressions any PromQL engine answers; a server that answers none of
# them as Prometheus does has no engine yet.
PROBES = ["vector(1) + 1", 'label_replace(vector(1), "a", "b", "", "")', "time()",
          'sum by (instance) (dt_temp) > on (instance) group_left count(dt_info)']


def engine_answers(prom, vorl):
    case = Case(0, None, "instant", (END_MS / 1000,))
    bad = 0
    for text in PROBES:
        case.node = Node("vector", text)
        if check(case, prom, vorl) is not None:
            bad += 1
    return bad < len(PROBES)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True,
                    help="the vorlume-server binary; 'prometheus' puts a second Prometheus in its place, "
                         "which checks the harness itself: it must find no difference")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=2000, help="expressions (each asked as instant and range)")
    ap.add_argument("--case", type=int, help="ask only this case (with --seed), and print both answers")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--shrink", type=int, default=60, help="differences to shrink to their smallest part")
    ap.add_argument("--report", help="also write the report to this file")
    ap.add_argument("--query", help="ask this expression alone and print both answers: at the end of the "
                                    "data, or at --time, or as a range query with --range")
    ap.add_argument("--time", help="the time of --query (seconds or RFC 3339)")
    ap.add_argument("--range", metavar="START,END,STEP", help="ask --query as this range query")
    ap.add_argument("--full", action="store_true", help="print whole answers, not their first 3000 bytes")
    a = ap.parse_args(argv)

    work = tempfile.mkdtemp(prefix="vorlume-promql-diff-")
    procs = []
    vproc = None
    try:
        port = free_port()
        config = os.path.join(work, "prometheus.yml")
        write_config(config)
        plog = open(os.path.join(work, "prometheus.log"), "wb")
        pproc = subprocess.Popen(prometheus_command(os.path.join(work, "data"), config, port),
                                 stdout=plog, stderr=subprocess.STDOUT, start_new_session=True)
        procs.append(pproc)
        pbase = "http://127.0.0.1:%d" % port
        vlog = open(os.path.join(work, "vorlume.log"), "wb")
        if a.server == "prometheus":
            vport = free_port()
            vproc = subprocess.Popen(prometheus_command(os.path.join(work, "data2"), config, vport),
                                     stdout=vlog, stderr=subprocess.STDOUT, start_new_session=True)
            procs.append(vproc)
            vbase = "http://127.0.0.1:%d" % vport
            wait_ready(vbase, vproc)
        else:
            vproc = subprocess.Popen([a.server, "--listen", "127.0.0.1:0", "--collect", "0"],
                                     stdout=subprocess.PIPE, stderr=vlog, start_new_session=True)
            procs.append(vproc)
            vbase = "http://" + vproc.stdout.readline().decode().strip().split()[-1].split("://")[-1]
        wait_ready(pbase, pproc)
        prom, vorl = Client(pbase), Client(vbase)
        t0 = time.time()
        dataset = build_dataset()
        bodies = write_batches(dataset)
        feed(pbase, bodies)
        feed(vbase, bodies)
        print("fed %d series, %d samples in %d requests to both (%.1f s)" % (
            len(dataset), sum(len(s.samples) for s in dataset), len(bodies), time.time() - t0))
        expected = expected_counts(dataset)
        if held_counts(prom) != expected:
            raise RuntimeError("Prometheus holds %s, not %s" % (held_counts(prom), expected))
        if held_counts(vorl) != expected:
            print("vorlume-server holds (series, samples) %s, not %s" % (held_counts(vorl), expected))
        if a.query or a.case is not None:
            if a.query and a.range:
                start, end, step = a.range.split(",")
                cases = [Case(0, Node("vector", a.query), "range", (start, end, step))]
            elif a.query:
                cases = [Case(0, Node("vector", a.query), "instant", (a.time or END_MS / 1000,))]
            else:
                cases = make_cases(a.seed, 1, a.case)
            for c in cases:
                print("\n== %s\n%s" % (c.describe(), c.node.text))
                for name, cl in (("Prometheus", prom), ("vorlume", vorl)):
                    status, body = cl.ask(c)
                    text = body.decode(errors="replace")
                    print("-- %s: HTTP %d\n%s" % (name, status, text if a.full else text[:3000]))
                d = check(c, prom, vorl)
                print("-- %s" % ("agree" if d is None else "%s: %s" % (d.category, d.detail)))
            return 0
        if not engine_answers(prom, vorl):
            print("vorlume-server answers none of the probe expressions as Prometheus does: no engine yet")
        cases = make_cases(a.seed, a.count)
        t1 = time.time()
        outcomes = run(cases, prom, vorl, a.threads, a.shrink)
        report(outcomes, cases, a.seed, time.time() - t1)
        if a.report:
            with open(a.report, "w") as f:
                report(outcomes, cases, a.seed, time.time() - t1, f)
        return 1 if any(not known(o.case, o.diff) for o in outcomes) else 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(procs):
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if a.server != "prometheus" and vproc is not None and vproc.returncode != 0:
            # A sanitizer build reports a leak or an error as the exit status.
            vlog.close()
            with open(os.path.join(work, "vorlume.log"), errors="replace") as f:
                print("vorlume-server exited with %d; its log ends:\n%s" % (vproc.returncode, f.read()[-4000:]))
        shutil.rmtree(work, ignore_errors=True)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
