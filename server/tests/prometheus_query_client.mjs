// Calls vorlume-server through the npm package prometheus-query, as a
// JavaScript dashboard would, and prints what each call gave as one JSON
// document: {"call": result} or {"call": {"error": ...}}.
//   node prometheus_query_client.mjs BASE_URL START_S END_S
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.env.VORLUME_NODE_MODULES, 'x.js'));
const { PrometheusDriver } = require('prometheus-query');

const [base, start, end] = process.argv.slice(2);
const warnings = [];
const prom = new PrometheusDriver({ endpoint: base, warningHook: (w) => warnings.push(...w) });
const from = new Date(Number(start) * 1000);
const to = new Date(Number(end) * 1000);

const calls = {
  instant: () => prom.instantQuery('windows_cpu_time_total{core="0",mode="idle"}', to),
  instantScalar: () => prom.instantQuery('1+1', to),
  instantRefused: () => prom.instantQuery('windows_memory_load_percent * ', to),
  range: () => prom.rangeQuery('sum(rate(windows_cpu_time_total{mode="idle"}[1m]))', from, to, 15),
  series: () => prom.series('windows_cpu_time_total{core="0"}', from, to),
  labelNames: () => prom.labelNames('edge_requests_total'),
  labelValues: () => prom.labelValues('mode', 'windows_cpu_time_total'),
  metadata: () => prom.metadata('windows_cpu_time_total'),
  rules: () => prom.rules(),
  alerts: () => prom.alerts(),
  targets: () => prom.targets(),
  status: () => prom.status(),
  statusFlags: () => prom.statusFlags(),
  statusRuntimeInfo: () => prom.statusRuntimeInfo(),
  statusBuildinfo: () => prom.statusBuildinfo(),
  statusTSDB: () => prom.statusTSDB(),
};

const out = {};
for (const [name, call] of Object.entries(calls)) {
  try {
    out[name] = await call();
  } catch (e) {
    out[name] = { error: e.error ?? String(e), errorType: e.prometheus?.errorType ?? e.errorType, httpStatus: e.httpStatus };
  }
}
out.warnings = warnings;
process.stdout.write(JSON.stringify(out));
