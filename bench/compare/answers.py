"""The answers of vorlume-server and Prometheus to one fixed list of queries,
compared semantically, and each difference accounted for.

Every query goes to both servers over HTTP (instant and range queries as
POST forms, listings as GET). Answers are compared as data: series matched
by their label sets, timestamps in milliseconds, values as numbers. A query
is then

  identical     same series, same timestamps, the same doubles;
  within 1e-9   values agree to 1e-9 relative (vorlume writes 14 significant
                digits; Prometheus the shortest text that reads back exactly);
  by design     the answers differ, and a model of vorlume's rules with only
                the named rules switched to Prometheus's behaviour gives
                Prometheus's answer, while the unchanged model gives vorlume's;
  DIFFERENT     anything else: a defect to fix or explain.

The model (evaluate) works from the generated samples, so it also checks
every vorlume answer against vorlume's own rules ("own rules" column), even
where Prometheus has nothing to compare with.
"""

import bisect
import http.client
import json
import math
import re
import urllib.parse

LOOKBACK_MS = 300000  # Prometheus's default --query.lookback-delta

# The rules in which vorlume's answers differ from Prometheus's by design.
RULES = {
    "no-extrapolation": "no extrapolation in rate",
    "no-reset-correction": "no counter-reset correction",
    "no-lookback": "no lookback limit",
    "oldest-fallback": "oldest-sample fall-back",
    "window-bounds": "window bounds",
    "sample-time": "sample timestamps",
    "keeps-name": "metric name kept",
    "empty-aggregation": "empty aggregation is 0",
    "no-grouping": "grouping ignored",
    "no-regex": "no regex matchers",
    "negated-only": "negated-only selectors accepted",
}
ORDER_RULE = "unsorted result order"
FORMAT_RULE = "number formatting"


# ------------------------------------------------------------ query list

def query_list(start, end):
    """The fixed list. start and end are the dataset's first and last sample
    times (ms); every time below is relative to them."""
    h = 3600000
    m = 60000
    rows = []

    def inst(q, t=end, rules=(), note=""):
        rows.append({"kind": "instant", "query": q, "time": t, "rules": list(rules), "note": note})

    def rng(q, s, e, step, rules=(), note=""):
        rows.append({"kind": "range", "query": q, "start": s, "end": e, "step": step,
                     "rules": list(rules), "note": note})

    def names():
        rows.append({"kind": "labels", "query": "labels", "rules": []})

    def values(label):
        rows.append({"kind": "values", "query": "label/%s/values" % label, "label": label, "rules": []})

    # plain selectors, each matcher kind, __name__ matchers
    inst("windows_cpu_total_usage_percent")
    inst("windows_memory_committed_bytes")
    inst("windows_cpu_time_total")
    inst('windows_cpu_time_total{mode="idle"}')
    inst('windows_cpu_time_total{mode!="idle"}')
    inst('windows_cpu_time_total{core="7",mode="user"}')
    inst('windows_logical_disk_free_bytes{volume!="C:"}')
    inst('windows_net_bytes_recv_sec{nic="vEthernet (WSL)"}')
    inst('windows_service_state{state="running",name!="svc_03"}')
    inst('{__name__="windows_memory_committed_bytes"}')
    inst('{__name__="windows_cpu_time_total",mode="idle"}')
    inst('{__name__!="windows_cpu_time_total",mode="user"}')
    inst('{mode="idle"}')
    inst('windows_cpu_time_total{mode="steal"}', note="selects nothing")
    inst('windows_cpu_time_total{mode="idle"}', end - 7000, ["sample-time"])
    inst("windows_memory_committed_bytes", end + 10 * m, ["no-lookback"])
    inst("windows_memory_committed_bytes", start - h, ["oldest-fallback"])
    # rate and irate over several windows
    inst("rate(windows_cpu_time_total[1m])", rules=["keeps-name"])
    inst('rate(windows_cpu_time_total{mode="idle"}[5m])', rules=["keeps-name"])
    inst('rate(windows_cpu_time_total{mode="idle"}[30s])', rules=["keeps-name"])
    inst('rate(windows_cpu_time_total{core="0"}[1h])', rules=["keeps-name"])
    inst("rate(windows_net_bytes_received_total[5m])", rules=["keeps-name"])
    inst('rate(http_requests_total{code!="200",method="GET"}[2m])', rules=["keeps-name"])
    inst('rate(windows_cpu_time_total{mode="idle"}[5m])', end - 7000, ["keeps-name", "sample-time"])
    inst('rate(windows_cpu_time_total{mode="idle"}[5m])', end + m,
         ["no-extrapolation", "keeps-name", "sample-time"])
    inst('rate(windows_cpu_time_total{core="3"}[10s])', rules=["window-bounds"])
    inst('irate(windows_cpu_time_total{mode="user"}[1m])', rules=["keeps-name"])
    inst("irate(windows_net_bytes_received_total[5m])", rules=["keeps-name"])
    inst('irate(windows_cpu_time_total{core="3"}[10s])', rules=["window-bounds"])
    reset = start + 3 * h  # app_worker_jobs_total starts again from 0 here
    inst("rate(app_worker_jobs_total[5m])", reset + 2 * m,
         ["no-reset-correction", "keeps-name", "sample-time"])
    inst("irate(app_worker_jobs_total[1m])", reset, ["no-reset-correction", "keeps-name"])
    # each aggregation
    inst('sum(rate(windows_cpu_time_total{mode="idle"}[5m]))')
    inst('avg(rate(windows_cpu_time_total{mode="user"}[1m]))')
    inst("min(windows_cpu_usage_percent)")
    inst("max(windows_cpu_usage_percent)")
    inst("count(windows_cpu_time_total)")
    inst("sum(windows_logical_disk_free_bytes)")
    inst("avg(windows_memory_load_percent)")
    inst("max(irate(windows_net_bytes_received_total[1m]))")
    inst("min(rate(http_requests_total[5m]))")
    inst('count(windows_cpu_time_total{mode="steal"})', rules=["empty-aggregation"])
    inst("sum(rate(windows_cpu_time_total[5m])) by (mode)", rules=["no-grouping"])
    # outside the subset
    inst('windows_cpu_time_total{mode=~"idle|user"}', rules=["no-regex"])
    inst('{__name__!="windows_cpu_time_total"}', rules=["negated-only"])
    # range queries
    rng('windows_cpu_time_total{core="0"}', end - h, end, 15000)
    rng("windows_memory_committed_bytes", start, end, 15000, note="every sample")
    rng("rate(windows_cpu_time_total[1m])", end - h, end, 15000, ["keeps-name"])
    rng("irate(windows_net_bytes_received_total[1m])", end - h, end, 15000, ["keeps-name"])
    rng('sum(rate(windows_cpu_time_total{mode="idle"}[5m]))', start, end, 60000,
        ["window-bounds", "no-extrapolation", "empty-aggregation"])
    rng("avg(windows_cpu_usage_percent)", end - h, end, 15000)
    rng("max(windows_cpu_usage_percent)", end - h, end, 60000)
    rng('count(windows_service_state{state="running"})', end - h, end, 15000)
    rng("windows_cpu_total_usage_percent", end - h + 7000, end, 15000, note="steps between samples")
    rng('rate(windows_cpu_time_total{mode="idle",core="0"}[1m])', start - 10 * m, start + 10 * m,
        30000, ["window-bounds", "no-extrapolation", "keeps-name"])
    rng("windows_memory_committed_bytes", start - 10 * m, start + 5 * m, 15000, ["oldest-fallback"])
    rng("windows_memory_committed_bytes", end, end + 15 * m, 60000, ["no-lookback"])
    rng("rate(app_worker_jobs_total[5m])", reset - 10 * m, reset + 10 * m, 60000,
        ["no-reset-correction", "keeps-name"])
    # label names and values
    names()
    for label in ("mode", "__name__", "volume", "nic", "nonexistent"):
        values(label)
    for i, r in enumerate(rows):
        r["id"] = i + 1
    return rows


def when(ms, start, end):
    """A time relative to the dataset, for the table."""
    def rel(base, label):
        d = (ms - base) // 1000
        if d == 0:
            return label
        sign = "+" if d > 0 else "-"
        d = abs(d)
        parts = [(d // 3600, "h"), (d % 3600 // 60, "m"), (d % 60, "s")]
        return label + sign + "".join("%d%s" % (n, u) for n, u in parts if n)
    return rel(end, "end") if ms >= end - 2 * 3600000 else rel(start, "start")


def describe_time(row, start, end):
    if row["kind"] == "instant":
        return "@" + when(row["time"], start, end)
    if row["kind"] == "range":
        return "%s..%s /%ds" % (when(row["start"], start, end), when(row["end"], start, end),
                                row["step"] // 1000)
    return ""


# ------------------------------------------------------------------ HTTP

def seconds(ms):
    sign = "-" if ms < 0 else ""
    ms = abs(ms)
    return "%s%d.%03d" % (sign, ms // 1000, ms % 1000)


def request_of(row):
    """(method, path, form) of a row."""
    if row["kind"] == "instant":
        return "POST", "/api/v1/query", {"query": row["query"], "time": seconds(row["time"])}
    if row["kind"] == "range":
        return "POST", "/api/v1/query_range", {
            "query": row["query"], "start": seconds(row["start"]), "end": seconds(row["end"]),
            "step": str(row["step"] // 1000)}
    if row["kind"] == "labels":
        return "GET", "/api/v1/labels", {}
    return "GET", "/api/v1/label/%s/values" % urllib.parse.quote(row["label"], safe=""), {}


class Client:
    def __init__(self, base):
        u = urllib.parse.urlsplit(base)
        self.host, self.port = u.hostname, u.port
        self.conn = None

    def call(self, method, path, form):
        body = urllib.parse.urlencode(form)
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
            try:
                if method == "GET":
                    self.conn.request("GET", path + ("?" + body if body else ""))
                else:
                    self.conn.request("POST", path, body=body, headers={
                        "Content-Type": "application/x-www-form-urlencoded"})
                resp = self.conn.getresponse()
                return resp.status, resp.read()
            except (http.client.HTTPException, ConnectionError):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise

    def close(self):
        if self.conn:
            self.conn.close()


# --------------------------------------------------------- normal form

def normalise(status, body):
    """An answer as data: {"type": "error", "errorType"}, {"type": "list",
    "items"} or {"type": "vector"|"matrix", "series": [(key, points)]},
    keys being sorted (label, value) tuples, points (ms, float) pairs."""
    try:
        doc = json.loads(body)
    except ValueError:
        return {"type": "invalid", "text": body[:200].decode("utf-8", "replace"), "http": status}
    if doc.get("status") != "success":
        return {"type": "error", "errorType": doc.get("errorType"), "error": doc.get("error"),
                "http": status}
    data = doc["data"]
    if isinstance(data, list):
        return {"type": "list", "items": data}
    series = []
    for el in data["result"]:
        key = tuple(sorted(el["metric"].items()))
        if data["resultType"] == "vector":
            pts = [el["value"]]
        else:
            pts = el["values"]
        series.append((key, [(round(float(t) * 1000), float(v)) for t, v in pts]))
    return {"type": data["resultType"], "series": series}


def rel_diff(a, b):
    if a == b or (math.isnan(a) and math.isnan(b)):
        return 0.0
    if math.isinf(a) or math.isinf(b) or math.isnan(a) or math.isnan(b):
        return math.inf
    return abs(a - b) / max(abs(a), abs(b))


def compare(a, b):
    """{"status": identical|within|different, "why": text, "max_rel",
    "same_order"} for two normal forms."""
    out = {"status": "identical", "why": "", "max_rel": 0.0, "same_order": True}
    if a["type"] != b["type"]:
        def what(x):
            return "error %s" % x.get("errorType") if x["type"] == "error" else x["type"]
        out.update(status="different", why="%s vs %s" % (what(a), what(b)))
        return out
    if a["type"] == "error":
        if a["errorType"] != b["errorType"]:
            out.update(status="different", why="errorType %s vs %s" % (a["errorType"], b["errorType"]))
        return out
    if a["type"] == "invalid":
        out.update(status="different", why="invalid answer")
        return out
    if a["type"] == "list":
        sa, sb = set(a["items"]), set(b["items"])
        if sa != sb:
            out.update(status="different", why="%d only in first, %d only in second"
                       % (len(sa - sb), len(sb - sa)))
        else:
            out["same_order"] = a["items"] == b["items"]
        return out
    ka = [k for k, _ in a["series"]]
    kb = [k for k, _ in b["series"]]
    if set(ka) == set(kb):
        out["same_order"] = ka == kb
    da, db = dict(a["series"]), dict(b["series"])
    if len(da) != len(ka) or len(db) != len(kb):
        out.update(status="different", why="repeated label sets")
        return out
    if set(da) != set(db):
        only_a, only_b = set(da) - set(db), set(db) - set(da)
        out.update(status="different", why="series %d vs %d (%d only in first, %d only in second)"
                   % (len(da), len(db), len(only_a), len(only_b)))
        return out
    worst = 0.0
    for k, pa in da.items():
        pb = db[k]
        if [t for t, _ in pa] != [t for t, _ in pb]:
            ta, tb = [t for t, _ in pa], [t for t, _ in pb]
            if len(ta) != len(tb):
                why = "points %d vs %d" % (len(ta), len(tb))
            else:
                i = next(i for i in range(len(ta)) if ta[i] != tb[i])
                why = "timestamps differ (%d vs %d ms)" % (ta[i], tb[i])
            out.update(status="different", why=why)
            return out
        for (_, va), (_, vb) in zip(pa, pb):
            worst = max(worst, rel_diff(va, vb))
    out["max_rel"] = worst
    if worst > 1e-9:
        out.update(status="different", why="values differ (max relative %.3g)" % worst)
    elif worst > 0:
        out["status"] = "within"
    return out


# ----------------------------------------------------------------- model

_QUERY_RE = re.compile(r"""^\s*
    (?:(?P<agg>sum|avg|min|max|count)\s*\(\s*)?
    (?:(?P<func>rate|irate)\(\s*)?
    (?P<name>[A-Za-z_:][A-Za-z0-9_:]*)?\s*
    (?:\{(?P<sel>[^}]*)\})?\s*
    (?:\[(?P<num>\d+)(?P<unit>[smhd])\])?\s*
    \)?\s*\)?\s*
    (?:by\s*\((?P<by>[^)]*)\))?\s*$""", re.X)
_MATCHER_RE = re.compile(r'\s*([A-Za-z_][A-Za-z0-9_]*)\s*(=~|!~|!=|=)\s*"((?:[^"\\]|\\.)*)"\s*,?')
_UNITS = {"s": 1000, "m": 60000, "h": 3600000, "d": 86400000}


def parse(q):
    m = _QUERY_RE.match(q)
    if not m:
        raise ValueError("the model does not read %r" % q)
    matchers = []
    sel = m.group("sel") or ""
    pos = 0
    while pos < len(sel.strip()):
        mm = _MATCHER_RE.match(sel, pos)
        if not mm:
            raise ValueError("bad selector in %r" % q)
        matchers.append((mm.group(1), mm.group(2), mm.group(3)))
        pos = mm.end()
    if m.group("name"):
        matchers.insert(0, ("__name__", "=", m.group("name")))
    return {
        "agg": m.group("agg"), "func": m.group("func"), "matchers": matchers,
        "range_ms": int(m.group("num")) * _UNITS[m.group("unit")] if m.group("num") else 60000,
        "by": [x.strip() for x in m.group("by").split(",") if x.strip()] if m.group("by") is not None else None,
    }


def _matches(series, matchers):
    for label, op, value in matchers:
        have = series["name"] if label == "__name__" else series["labels"].get(label, "")
        if op == "=" and have != value:
            return False
        if op == "!=" and have == value:
            return False
        if op == "=~" and not re.fullmatch(value, have):
            return False
        if op == "!~" and re.fullmatch(value, have):
            return False
    return True


def _increase(vs, lo, e, resets):
    """The increase from sample lo to sample e: with reset correction as
    Prometheus counts it (every drop adds the value before it), otherwise
    a drop between the two ends gives 0."""
    inc = vs[e] - vs[lo]
    if resets:
        last = vs[lo]
        for i in range(lo + 1, e + 1):
            if vs[i] < last:
                inc += last
            last = vs[i]
        return inc
    return inc if inc >= 0 else 0.0


def _prom_extrapolated(inc, ts, vs, lo, hi, t, range_ms):
    """Prometheus's extrapolatedRate over samples lo..hi for the window
    [t - range, t], given the (reset-corrected) increase."""
    first_t, last_t = ts[lo], ts[hi]
    to_start = (first_t - (t - range_ms)) / 1000.0
    to_end = (t - last_t) / 1000.0
    sampled = (last_t - first_t) / 1000.0
    avg_between = sampled / (hi - lo)
    if inc > 0 and vs[lo] >= 0:
        to_zero = sampled * (vs[lo] / inc)
        if to_zero < to_start:
            to_start = to_zero
    threshold = avg_between * 1.1
    interval = sampled
    interval += to_start if to_start < threshold else avg_between / 2
    interval += to_end if to_end < threshold else avg_between / 2
    return inc * (interval / sampled) / (range_ms / 1000.0)


def _eval_series(s, p, t, prom):
    """(timestamp, value) of one series at t, or None for no value.
    prom is the set of rules switched to Prometheus's behaviour."""
    ts, vs = s["ts"], s["values"]
    if not ts:
        return None
    e = bisect.bisect_right(ts, t) - 1           # newest at or before t
    func = p["func"]
    if func is None:
        if e < 0:
            if "oldest-fallback" in prom:
                return None
            e = 0
        elif "no-lookback" in prom and ts[e] < t - LOOKBACK_MS:
            return None
        return ts[e], vs[e]
    r = p["range_ms"]
    if "window-bounds" in prom:
        # Only samples inside [t - range, t], and at least two of them.
        lo = bisect.bisect_left(ts, t - r)
        if e - lo < 1:
            return None
    else:
        # The end sample falls back to the oldest; the start to the sample
        # just before the end when the window holds no other.
        if e <= 0:
            return ts[0], 0.0
        lo = bisect.bisect_left(ts, t - r, 0, e)
        if lo >= e:
            lo = e - 1
    if func == "irate":
        lo = e - 1
    inc = _increase(vs, lo, e, "no-reset-correction" in prom)
    if func == "rate" and "no-extrapolation" in prom:
        return ts[e], _prom_extrapolated(inc, ts, vs, lo, e, t, r)
    secs = (ts[e] - ts[lo]) / 1000.0
    if not secs > 0.0001:
        return (ts[e], 0.0) if "window-bounds" not in prom else None
    return ts[e], inc / secs


def _aggregate(agg, values):
    if agg == "sum":
        return math.fsum(values)
    if agg == "avg":
        return math.fsum(values) / len(values)
    if agg == "min":
        return min([1e30] + [v for v in values if not math.isnan(v)])
    if agg == "max":
        return max([-1e30] + [v for v in values if not math.isnan(v)])
    return float(len(values))


def _select(dataset, p):
    """The selected series, in creation order (selection does not depend on
    time)."""
    return [dataset.series[k] for k in dataset.order if _matches(dataset.series[k], p["matchers"])]


def _instant(selected, p, t, prom, stamp_with_t):
    """[(key, (ts, value))] for every selected series with a value, or one
    element per group for an aggregation."""
    out = []
    for s in selected:
        r = _eval_series(s, p, t, prom)
        if r is None:
            continue
        labels = dict(s["labels"])
        if not (p["func"] and "keeps-name" in prom):
            labels["__name__"] = s["name"]
        out.append((tuple(sorted(labels.items())), (t if stamp_with_t else r[0], r[1])))
    if not p["agg"]:
        return out
    groups = {}
    for key, (_, v) in out:
        if p["by"] is not None and "no-grouping" in prom:
            gk = tuple((k, v2) for k, v2 in key if k in p["by"])
        else:
            gk = ()
        groups.setdefault(gk, []).append(v)
    if not groups and "empty-aggregation" not in prom:
        groups[()] = []
    return [(gk, (t, _aggregate(p["agg"], vals) if vals else 0.0)) for gk, vals in groups.items()]


def evaluate(dataset, row, prom=frozenset()):
    """The normal form of the answer to row under vorlume's rules, with the
    rules in prom switched to Prometheus's behaviour."""
    if row["kind"] == "labels":
        seen = {"__name__": None}
        for key in dataset.order:
            for k in dataset.series[key]["labels"]:
                seen.setdefault(k, None)
        return {"type": "list", "items": list(seen)}
    if row["kind"] == "values":
        seen = {}
        for key in dataset.order:
            s = dataset.series[key]
            v = s["name"] if row["label"] == "__name__" else s["labels"].get(row["label"])
            if v is not None:
                seen.setdefault(v, None)
        return {"type": "list", "items": list(seen)}
    p = parse(row["query"])
    if any(op in ("=~", "!~") for _, op, _ in p["matchers"]) and "no-regex" not in prom:
        return {"type": "error", "errorType": "bad_data"}
    if "negated-only" in prom and not any(
            not _matches({"name": "", "labels": {}}, [mt]) for mt in p["matchers"]):
        return {"type": "error", "errorType": "bad_data"}
    selected = _select(dataset, p)
    if row["kind"] == "instant":
        stamp = bool(p["agg"]) or "sample-time" in prom
        res = _instant(selected, p, row["time"], prom, stamp)
        return {"type": "vector", "series": [(k, [pt]) for k, pt in res]}
    series = {}
    order = []
    t = row["start"]
    while t <= row["end"]:
        for k, (_, v) in _instant(selected, p, t, prom, True):
            if k not in series:
                series[k] = []
                order.append(k)
            series[k].append((t, v))
        t += row["step"]
    return {"type": "matrix", "series": [(k, series[k]) for k in order]}


# ------------------------------------------------------------- the run

def _ok(c):
    return c["status"] in ("identical", "within")


def run(rows, vorlume_url, prom_url, dataset):
    """Asks both servers every row; returns the rows with their findings."""
    v, pr = Client(vorlume_url), Client(prom_url)
    all_rules = frozenset(RULES)
    try:
        for row in rows:
            method, path, form = request_of(row)
            row["vorlume"] = normalise(*v.call(method, path, form))
            row["prometheus"] = normalise(*pr.call(method, path, form))
            own = compare(row["vorlume"], evaluate(dataset, row))
            row["own_rules"] = "ok" if _ok(own) else "NO: " + own["why"]
            # The model with every rule switched must be Prometheus itself;
            # otherwise a by-design verdict would rest on a wrong model.
            full = compare(row["prometheus"], evaluate(dataset, row, all_rules))
            row["model_prometheus"] = "ok" if _ok(full) else "NO: " + full["why"]
            c = compare(row["vorlume"], row["prometheus"])
            notes = []
            if _ok(c):
                row["verdict"] = "identical" if c["status"] == "identical" else "within 1e-9"
                if c["status"] == "within":
                    notes.append("%s (max rel %.1e)" % (FORMAT_RULE, c["max_rel"]))
            else:
                explained = compare(row["prometheus"],
                                    evaluate(dataset, row, frozenset(row["rules"])))
                if row["rules"] and _ok(explained) and _ok(own):
                    row["verdict"] = "by design"
                    notes.append(", ".join(RULES[r] for r in row["rules"]))
                    if row["prometheus"]["type"] in ("vector", "matrix") and row["prometheus"]["series"]:
                        notes.append("otherwise %s" % (
                            "identical" if explained["status"] == "identical"
                            else "within %.1e" % explained["max_rel"]))
                else:
                    row["verdict"] = "DIFFERENT"
                    notes.append(c["why"])
            if not c["same_order"] and row["verdict"] != "DIFFERENT":
                notes.append(ORDER_RULE)
            row["notes"] = "; ".join(notes)
    finally:
        v.close()
        pr.close()
    return rows


def _count(ans):
    if ans["type"] in ("vector", "matrix"):
        return str(len(ans["series"]))
    if ans["type"] == "list":
        return str(len(ans["items"]))
    return "err"


def table(rows, start, end):
    """The answers table, Markdown."""
    # The model of the store's own rules checks the library (the workload's
    # tests); the server answers through its PromQL engine, so its column
    # is not shown here.
    out = ["| # | kind | query | time | series v/p | verdict | rule / note |",
           "|---|---|---|---|---|---|---|"]
    for r in rows:
        q = r["query"].replace("|", "\\|")
        out.append("| %d | %s | `%s` | %s | %s/%s | %s | %s |" % (
            r["id"], r["kind"], q, describe_time(r, start, end), _count(r["vorlume"]),
            _count(r["prometheus"]), r["verdict"], r["notes"]))
    return "\n".join(out)


def summary(rows):
    counts = {}
    for r in rows:
        counts[r["verdict"]] = counts.get(r["verdict"], 0) + 1
    model_bad = [r["id"] for r in rows if r["model_prometheus"] != "ok"]
    return counts, model_bad
