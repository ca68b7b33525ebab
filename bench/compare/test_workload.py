#!/usr/bin/python3
"""Fast checks of the comparison workload and its model, without servers.

- The generator is deterministic, writes integer members as JSON integers
  and real members as JSON reals, and keeps its counters growing.
- The OpenMetrics text holds exactly what the store keeps from the
  documents: the documents are ingested into the library (through the
  Python binding, VORLUME_LIBRARY names the build's library) and every
  series and sample is read back and compared with the text.
- The model of vorlume's rules (answers.evaluate with no rule switched)
  gives the library's own answer to every query of the comparison list.
- promtool, when installed, turns the text into blocks holding every sample.
"""

import filecmp
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))

import answers  # noqa: E402
import workload  # noqa: E402

try:
    import vorlume
    vorlume.Store(1, 1).close()
except Exception as e:  # no library built, or not loadable here
    vorlume = None
    _why = str(e)

SAMPLES = 40
_LABEL_RE = re.compile(r'([A-Za-z_][A-Za-z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse_openmetrics(path):
    """{(name, labels...): [(ms, value)]} of an OpenMetrics text as this
    generator writes it."""
    out = {}
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    assert lines[-2] == "# EOF" and lines[-1] == "", lines[-3:]
    for line in lines[:-2]:
        if line.startswith("#"):
            continue
        if "{" in line:
            name, rest = line.split("{", 1)
            body, rest = rest.split("} ", 1)
            labels = {k: json.loads('"%s"' % v) for k, v in _LABEL_RE.findall(body)}
        else:
            name, rest = line.split(" ", 1)
            labels = {}
        value, ts = rest.split(" ")
        ms = int(round(float(ts) * 1000))
        out.setdefault(workload.series_key(name, labels), []).append((ms, float(value)))
    return out


# Series of the workload, each with one sample per document.
SERIES = 1081


class Workload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vorlume-workload-test-")
        cls.data = workload.generate(os.path.join(cls.dir, "a"), samples=SAMPLES)
        cls.om = parse_openmetrics(os.path.join(cls.dir, "a", "data.om"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def docs(self):
        with open(os.path.join(self.dir, "a", "snapshots.jsonl"), encoding="utf-8") as f:
            for line in f:
                ts, text = line.rstrip("\n").split("\t", 1)
                yield int(ts), text

    def test_same_seed_same_files(self):
        workload.generate(os.path.join(self.dir, "b"), samples=SAMPLES)
        for name in ("snapshots.jsonl", "data.om", "meta.json"):
            self.assertTrue(filecmp.cmp(os.path.join(self.dir, "a", name),
                                        os.path.join(self.dir, "b", name), shallow=False), name)

    def test_shape_and_member_kinds(self):
        self.assertEqual(len(self.data.order), SERIES)
        for ts, text in self.docs():
            doc = json.loads(text)
            self.assertEqual(len(doc["cpu"]["cores"]), 32)
            self.assertEqual(len(doc["disks"]), 4)
            self.assertEqual(len(doc["network"]), 3)
            # document_samples asserts every member's JSON kind against its rule
            self.assertEqual(len(workload.document_samples(doc)), SERIES)
            # a real written as 50 would be an integer to the store
            for core in doc["cpu"]["cores"]:
                self.assertIsInstance(core["core"], int)
                self.assertIsInstance(core["frequency_mhz"], int)
                for member, _ in workload.CPU_SECONDS:
                    self.assertIsInstance(core[member], float)
            self.assertIn('"total_usage_percent":%r' % doc["cpu"]["total_usage_percent"], text)

    def test_counters_only_grow(self):
        for key, s in self.data.series.items():
            name = key[0]
            if name.endswith(("_total", "_seconds_sum", "_seconds_count", "_bucket", "errors_in",
                              "errors_out", "up_time")):
                v = s["values"]
                self.assertTrue(all(b >= a for a, b in zip(v, v[1:])), key)

    def test_timestamps_are_seconds(self):
        self.assertEqual(workload.om_timestamp(1704067200000), "1704067200")
        self.assertEqual(workload.om_timestamp(1704067200123), "1704067200.123")
        self.assertEqual(workload.om_timestamp(1704067200005), "1704067200.005")
        self.assertEqual(sorted(self.om), sorted(self.data.series))
        for key, s in self.data.series.items():
            self.assertEqual(self.om[key], list(zip(s["ts"], s["values"])), key)

    @unittest.skipIf(vorlume is None, "the library is not loadable: %s" % (None if vorlume else _why))
    def test_store_keeps_what_the_text_says(self):
        with vorlume.Store(2048, 1440) as st:
            for ts, text in self.docs():
                self.assertEqual(st.ingest_snapshot(text, ts), SERIES)
            self.assertEqual(st.series_count, len(self.om))
            start, end = self.data.start_ms, self.data.end_ms
            got = answers.normalise(200, st.query_range_text('{__name__!=""}', start, end,
                                                             workload.STEP_MS).encode())
            self.assertEqual(len(got["series"]), len(self.om))
            for key, points in got["series"]:
                name = dict(key)["__name__"]
                labels = {k: v for k, v in key if k != "__name__"}
                # every value has at most 14 significant digits, so the
                # store's value texts read back exactly
                self.assertEqual(points, self.om[workload.series_key(name, labels)], key)

    @unittest.skipIf(vorlume is None, "the library is not loadable")
    def test_model_gives_the_library_answers(self):
        rows = answers.query_list(self.data.start_ms, self.data.end_ms)
        with vorlume.Store(2048, 1440) as st:
            for ts, text in self.docs():
                st.ingest_snapshot(text, ts)
            for row in rows:
                if row["kind"] == "instant":
                    text = st.query_text(row["query"], row["time"])
                elif row["kind"] == "range":
                    text = st.query_range_text(row["query"], row["start"], row["end"], row["step"])
                elif row["kind"] == "labels":
                    text = st.label_names_text()
                else:
                    text = st.label_values_text(row["label"])
                got = answers.normalise(200, text.encode())
                c = answers.compare(got, answers.evaluate(self.data, row))
                self.assertIn(c["status"], ("identical", "within"), "%s: %s" % (row["query"], c["why"]))

    @unittest.skipIf(shutil.which("promtool") is None, "promtool is not installed")
    def test_promtool_takes_every_sample(self):
        blocks = os.path.join(self.dir, "blocks")
        subprocess.run(["promtool", "tsdb", "create-blocks-from", "openmetrics",
                        "--max-block-duration=24h", os.path.join(self.dir, "a", "data.om"), blocks],
                       check=True, capture_output=True, timeout=60)
        n = 0
        for d in os.listdir(blocks):
            with open(os.path.join(blocks, d, "meta.json")) as f:
                n += json.load(f)["stats"]["numSamples"]
        self.assertEqual(n, SERIES * SAMPLES)


if __name__ == "__main__":
    unittest.main()
