// Browser test of the graph page: Debian's chromium, driven by playwright-core,
// against a vorlume-server loaded with the sample documents (an hour of
// large.json at 15 s intervals, plus small.json before it).
//
//   VORLUME_SERVER        the vorlume-server binary (required)
//   VORLUME_NODE_MODULES  the node_modules folder holding playwright-core
//   VORLUME_WEB_OUT       where screenshots and the timing file go
//   VORLUME_EXAMPLES      the folder of small.json and large.json
//
// Exits 77 (skipped, for ctest) when chromium is not on PATH.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const serverBin = process.env.VORLUME_SERVER;
const nodeModules = process.env.VORLUME_NODE_MODULES || path.join(here, '..', 'node_modules');
const outDir = process.env.VORLUME_WEB_OUT || fs.mkdtempSync(path.join(os.tmpdir(), 'vorlume-web-'));
const examples = process.env.VORLUME_EXAMPLES || path.join(here, '..', '..', 'examples', 'data');

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const p = path.join(dir || '.', name);
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
  }
  return null;
}

const chromiumPath = onPath('chromium');
if (!chromiumPath) {
  console.log('SKIP: chromium is not on PATH (scripts/install-deps --server installs it)');
  process.exit(77);
}
if (!serverBin) {
  console.error('VORLUME_SERVER must name the vorlume-server binary');
  process.exit(2);
}
const { chromium } = createRequire(path.join(nodeModules, 'index.js'))('playwright-core');

const HOUR = 3600;
const STEP = 15;
const CORES = 32;
const MODES = ['user', 'system', 'idle', 'interrupt', 'dpc'];

let server;
let base;
let context;
let userDataDir;
let lastCommitted;
let lateFirst; // the time of late_series' first sample, in seconds
const pageErrors = [];

// ------------------------------------------------------------------ server

async function startServer(extra = []) {
  const child = spawn(serverBin, ['--listen', '127.0.0.1:0', '--collect', '0', ...extra],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const first = await Promise.race([
    once(lines, 'line').then(([l]) => l),
    once(child, 'exit').then(([code]) => { throw new Error(`vorlume-server exited with ${code}`); }),
    // A generous bound (a sanitized server under load starts slowly), not a measure of speed.
    new Promise((_, reject) => setTimeout(() => reject(new Error('vorlume-server printed no address')), 60000)),
  ]);
  const m = /(\d+\.\d+\.\d+\.\d+):(\d+)/.exec(first);
  if (!m) throw new Error(`unexpected first line from vorlume-server: ${first}`);
  lines.on('line', () => {}); // keep draining
  return { child, base: `http://${m[1]}:${m[2]}/` };
}

async function stopServer() {
  if (!server || server.child.exitCode !== null) return;
  const exited = once(server.child, 'exit');
  server.child.kill('SIGTERM');
  const timer = setTimeout(() => server.child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
}

async function postSnapshot(doc, tsMs) {
  const r = await fetch(`${base}api/v1/snapshot?ts=${tsMs}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(doc),
  });
  const body = await r.json();
  assert.equal(r.status, 200, JSON.stringify(body));
  return body.data.samples;
}

// An hour of large.json: counters advance with a load that swings per core,
// so rates have shape; gauges drift.
async function loadSamples(nowSec) {
  const small = JSON.parse(fs.readFileSync(path.join(examples, 'small.json'), 'utf8'));
  const large = JSON.parse(fs.readFileSync(path.join(examples, 'large.json'), 'utf8'));
  assert.equal(large.cpu.cores.length, CORES);
  await postSnapshot(small, (nowSec - 2 * HOUR) * 1000);
  const doc = structuredClone(large);
  const first = nowSec - HOUR;
  for (let t = first; t <= nowSec; t += STEP) {
    const k = (t - first) / STEP;
    doc.cpu.cores.forEach((core, i) => {
      const busy = 0.25 + 0.2 * Math.sin(k / 18 + i / 3) + 0.05 * Math.sin(k / 3 + i);
      core.user_seconds += STEP * busy * 0.62;
      core.system_seconds += STEP * busy * 0.3;
      core.interrupt_seconds += STEP * busy * 0.05;
      core.dpc_seconds += STEP * busy * 0.03;
      core.idle_seconds += STEP * (1 - busy);
      core.usage_percent = 100 * busy;
    });
    doc.memory.committed_bytes = large.memory.committed_bytes + Math.round(2e9 * Math.sin(k / 40));
    lastCommitted = doc.memory.committed_bytes;
    await postSnapshot(doc, t * 1000);
  }
  // A series that begins half-way through the hour, and one with values
  // at and below zero, for the log scale.
  const late = [];
  for (let t = nowSec - HOUR / 2; t <= nowSec; t += STEP) {
    late.push({ name: 'late_series', labels: { k: 'v' }, value: 10 + (t % 7), timestamp_ms: t * 1000 });
    late.push({ name: 'signed_series', labels: { s: 'a' }, value: ((t / STEP) % 5) - 1, timestamp_ms: t * 1000 });
    late.push({ name: 'signed_series', labels: { s: 'b' }, value: 100, timestamp_ms: t * 1000 });
  }
  await postSnapshot(late, 0);
}

// ------------------------------------------------------------------ page helpers

async function openPage(url = base) {
  const page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(url);
  await page.waitForFunction(() => window.vorlume && document.body.dataset.state !== 'loading');
  return page;
}

// Puts a query into the editor, as typing or pasting would.
async function setQuery(page, query) {
  await page.fill('#query-editor .cm-content', query);
}

// Types a query, picks mode and range, runs it and waits for the answer.
async function runQuery(page, query, { mode = 'graph', range = '1h', step = '' } = {}) {
  await page.check(`input[name="mode"][value="${mode}"]`);
  await page.selectOption('#range', range);
  await page.fill('#step', step);
  await setQuery(page, query);
  await page.evaluate(() => { document.body.dataset.state = 'loading'; });
  await page.click('#run');
  await page.waitForFunction(() => ['done', 'error'].includes(document.body.dataset.state));
}

function legendLabels(page) {
  return page.$$eval('.u-legend .u-series:not(:first-child) .u-label', (ns) => ns.map((n) => n.textContent));
}

async function apiJson(p) {
  const r = await fetch(base + p);
  return r.json();
}

function seriesText(metric) {
  const { __name__: name, ...rest } = metric;
  const pairs = Object.entries(rest).map(([k, v]) => `${k}="${v}"`);
  return pairs.length ? `${name ?? ''}{${pairs.join(', ')}}` : name;
}

// ------------------------------------------------------------------ set-up

before(async () => {
  server = await startServer();
  base = server.base;
  lateFirst = Math.floor(Date.now() / 1000) - HOUR / 2;
  await loadSamples(lateFirst + HOUR / 2);
  userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlume-chromium-'));
  // playwright-core adds --no-sandbox itself; the rest keeps a headless
  // browser quiet and off the network.
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 900 },
  });
});

after(async () => {
  if (context) await context.close();
  await stopServer();
  if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
  assert.deepEqual(pageErrors, [], 'uncaught errors in the page');
});

// ------------------------------------------------------------------ tests

test('the page loads with its assets and fills the browser', async () => {
  const consoleErrors = [];
  const page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const resp = await page.goto(base);
  assert.equal(resp.status(), 200);
  assert.match(resp.headers()['content-type'], /^text\/html/);
  assert.equal(await page.title(), 'vorlume');
  assert.equal(await page.evaluate(() => typeof window.uPlot), 'function');
  await page.waitForSelector('#metric-list button:text-is("windows_cpu_time_total")');
  const labels = await page.$$eval('#label-list button', (bs) => bs.map((b) => b.textContent));
  for (const l of ['core', 'mode']) assert.ok(labels.includes(l), `label ${l} listed`);
  assert.equal(await page.isVisible('#query-editor .cm-content'), true, 'the query editor is there');
  assert.equal(await page.isChecked('#refresh'), false, 'auto-refresh is off by default');
  assert.deepEqual(consoleErrors, []);
  await page.close();
});

test('a range query draws one line per series with the labels in the legend', async () => {
  const page = await openPage();
  const q = 'windows_cpu_time_total{core="0"}';
  await runQuery(page, q);
  assert.equal(await page.isVisible('#graph-box'), true);
  const expected = MODES.map((m) => `windows_cpu_time_total{core="0", mode="${m}"}`);
  assert.deepEqual((await legendLabels(page)).sort(), expected.slice().sort());
  const info = await page.evaluate(() => ({
    lines: window.vorlume.plot.series.length - 1,
    columns: window.vorlume.plot.data.length - 1,
    width: window.vorlume.plot.width,
    last: window.vorlume.lastRender,
  }));
  assert.equal(info.lines, MODES.length);
  assert.equal(info.columns, MODES.length);
  // The step follows the chart's width: about one point per pixel.
  assert.ok(info.last.points <= info.width + 1, `${info.last.points} points on ${info.width} px`);
  assert.ok(info.last.points > info.width / 3, `${info.last.points} points on ${info.width} px`);

  // The chart shows what the API answers for the same request.
  assert.equal(new URL(page.url()).searchParams.get('start'), null,
    'a relative range keeps no times in the address');
  const step = Number(info.last.step);
  const first = await page.evaluate(() => window.vorlume.plot.data[0][0]);
  const api = await apiJson(`api/v1/query_range?query=${encodeURIComponent(q)}&start=${first}` +
    `&end=${first + 10 * step}&step=${step}`);
  const plotted = await page.evaluate(() => window.vorlume.plot.data.map((c) => c.slice(0, 11)));
  const legend = await legendLabels(page);
  assert.equal(api.data.result.length, MODES.length);
  api.data.result.forEach((s, i) => {
    assert.equal(legend[i], seriesText(s.metric));
    assert.deepEqual(plotted[i + 1], s.values.map((p) => Number(p[1])));
  });
  await page.close();
});

test('hovering the chart shows the time and the values under the cursor', async () => {
  const page = await openPage();
  await runQuery(page, 'rate(windows_cpu_time_total{core="1"}[1m])');
  const box = await page.locator('#chart .u-over').boundingBox();
  await page.mouse.move(box.x + box.width * 0.6, box.y + box.height * 0.5);
  await page.waitForSelector('#tooltip:not([hidden])');
  const tip = await page.textContent('#tooltip .tt-time');
  assert.match(tip, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  const legendTime = await page.textContent('.u-legend .u-series:first-child .u-value');
  assert.equal(legendTime, tip, 'legend and tooltip name the same time');
  const values = await page.$$eval('.u-legend .u-series:not(:first-child) .u-value', (ns) => ns.map((n) => n.textContent));
  assert.equal(values.length, MODES.length);
  for (const v of values) assert.ok(Number.isFinite(Number(v)), `legend value ${v}`);
  // rate() drops the metric name, as Prometheus's does.
  assert.match(await page.textContent('#tooltip .tt-series'), /^\{core="1", mode="\w+"\}: \d/);
  await page.close();
});

test('NaN and missing points are gaps in the lines', async () => {
  const page = await openPage();
  const t0 = Math.floor(Date.now() / 1000) - 60;
  const answer = {
    status: 'success',
    data: {
      resultType: 'matrix',
      result: [
        { metric: { __name__: 'g', s: 'a' }, values: [[t0, '1'], [t0 + 15, '2'], [t0 + 30, 'NaN'], [t0 + 45, '4'], [t0 + 60, '+Inf']] },
        { metric: { __name__: 'g', s: 'b' }, values: [[t0, '5'], [t0 + 30, '6'], [t0 + 45, '7'], [t0 + 60, '8']] },
      ],
    },
  };
  await page.route('**/api/v1/query_range', (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify(answer),
  }));
  await runQuery(page, 'g');
  const data = await page.evaluate(() => window.vorlume.plot.data.map((c) => Array.from(c)));
  assert.deepEqual(data, [
    [t0, t0 + 15, t0 + 30, t0 + 45, t0 + 60],
    [1, 2, null, 4, null],
    [5, null, 6, 7, 8],
  ]);
  const spanGaps = await page.evaluate(() => window.vorlume.plot.series.slice(1).map((s) => s.spanGaps));
  assert.deepEqual(spanGaps, [false, false]);
  await page.close();
});

test('an instant query shows a table of labels and values', async () => {
  const page = await openPage();
  await runQuery(page, 'windows_memory_committed_bytes', { mode: 'table' });
  assert.equal(await page.isVisible('#result-table'), true);
  assert.equal(await page.isVisible('#graph-box'), false);
  const rows = await page.$$eval('#result-table tbody tr', (trs) => trs.map((tr) =>
    Array.from(tr.cells, (c) => c.textContent)));
  assert.equal(rows.length, 1);
  assert.equal(rows[0][0], 'windows_memory_committed_bytes');
  assert.equal(rows[0][1], String(lastCommitted));
  // An instant vector's time is the evaluation time, to the millisecond.
  assert.match(rows[0][2], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3})?$/);

  await runQuery(page, 'windows_cpu_time_total', { mode: 'table' });
  const names = await page.$$eval('#result-table tbody tr td:first-child', (tds) => tds.map((td) => td.textContent));
  assert.equal(names.length, CORES * MODES.length);
  assert.ok(names.includes('windows_cpu_time_total{core="31", mode="dpc"}'));
  await page.close();
});

test('Prometheus\'s /graph address, as alerts link to it, opens the query on the page', async () => {
  // An alert's generatorURL: the rule's expression and the table tab.
  const q = 'windows_memory_committed_bytes > 0';
  const page = await openPage(`${base}graph?g0.expr=${encodeURIComponent(q).replace(/%20/g, '+')}&g0.tab=1`);
  await page.waitForFunction(() => ['done', 'error'].includes(document.body.dataset.state));
  assert.equal(await page.inputValue('#query'), q);
  assert.equal(await page.isChecked('input[name="mode"][value="table"]'), true);
  const rows = await page.$$eval('#result-table tbody tr', (trs) => trs.map((tr) => tr.cells[1].textContent));
  assert.deepEqual(rows, [String(lastCommitted)]);
  await page.close();
  // g0.tab=0 is the graph, over the range asked for.
  const graph = await openPage(`${base}graph?g0.expr=${encodeURIComponent(q)}&g0.tab=0&g0.range_input=15m`);
  await graph.waitForFunction(() => ['done', 'error'].includes(document.body.dataset.state));
  assert.equal(await graph.isChecked('input[name="mode"][value="graph"]'), true);
  assert.equal(await graph.inputValue('#range'), '15m');
  assert.equal(await graph.isVisible('#graph-box'), true);
  await graph.close();
});

test('the automatic step keeps within the server\'s --max-points, read from its flags', async () => {
  const page = await openPage();
  await runQuery(page, 'windows_memory_committed_bytes');
  const flags = await (await fetch(new URL('api/v1/status/flags', base))).json();
  const maxPoints = Number(flags.data['max-points']);
  // 110,000 s over a 20,000-pixel chart: one point a pixel would be 20,000
  // points, so the server's limit sets the step.
  const step = await page.evaluate(() => window.vorlume.autoStep(110000, 20000));
  assert.equal(step, Math.ceil(110000 / (maxPoints - 1)));
  assert.ok(110000 / step + 1 <= maxPoints);
  await page.close();
});

test('the API\'s error text is shown as it comes, never a blank chart', async () => {
  const page = await openPage();
  const cases = [
    // Prometheus's texts: a range query's parse error as it is, an instant
    // query's as an invalid parameter.
    { query: 'up{job=~"a("}', mode: 'graph', text: '1:4: parse error: error parsing regexp: missing closing ): `^(?:a()$`' },
    { query: 'up{job=~"a("}', mode: 'table', text: 'invalid parameter "query": 1:4: parse error: error parsing regexp: missing closing ): `^(?:a()$`' },
    { query: 'windows_memory_load_percent +', mode: 'graph', text: '1:30: parse error: unexpected end of input' },
    {
      query: 'windows_cpu_time_total', mode: 'graph', range: '6h', step: '0.5',
      text: 'exceeded maximum resolution of 11,000 points per timeseries. Try decreasing the query resolution (?step=XX)',
    },
  ];
  for (const c of cases) {
    await runQuery(page, 'windows_memory_committed_bytes', { mode: c.mode });
    await runQuery(page, c.query, c);
    assert.equal(await page.evaluate(() => document.body.dataset.state), 'error', c.query);
    assert.equal(await page.textContent('#error .error-text'), c.text);
    assert.equal(await page.textContent('#error .error-type'), 'bad_data');
    assert.equal(await page.isVisible('#graph-box'), false, 'no stale chart under the error');
    assert.equal(await page.isVisible('#result-table'), false, 'no stale table under the error');
  }
  // A query that selects nothing says so instead of drawing an empty frame.
  await runQuery(page, 'no_such_metric');
  assert.equal(await page.isVisible('#graph-box'), false);
  assert.match(await page.textContent('#empty'), /No series/);
  await page.close();
});

test('the browser picks a metric and a label value into the query', async () => {
  const page = await openPage();
  await setQuery(page, '');
  await page.fill('#metric-filter', 'committed');
  const shown = await page.$$eval('#metric-list button', (bs) => bs.map((b) => b.textContent));
  assert.deepEqual(shown, ['windows_memory_committed_bytes']);
  await page.click('#metric-list button');
  assert.equal(await page.inputValue('#query'), 'windows_memory_committed_bytes');

  await setQuery(page, 'rate(windows_cpu_time_total[1m])');
  await page.click('#label-list button:text-is("mode")');
  await page.click('#label-values button:text-is("idle")');
  assert.equal(await page.inputValue('#query'), 'rate(windows_cpu_time_total{mode="idle"}[1m])');
  await page.click('#label-list button:text-is("core")');
  await page.click('#label-values button:text-is("7")');
  assert.equal(await page.inputValue('#query'), 'rate(windows_cpu_time_total{mode="idle", core="7"}[1m])');
  await page.evaluate(() => { document.body.dataset.state = 'loading'; });
  await page.click('#run');
  await page.waitForFunction(() => document.body.dataset.state === 'done');
  assert.deepEqual(await legendLabels(page), ['{core="7", mode="idle"}']);  // rate() drops the name
  await page.close();
});

test('query, range and mode round-trip through the address, and history is kept', async () => {
  const page = await openPage();
  const q = 'sum(rate(windows_cpu_time_total{mode="idle"}[1m]))';
  await runQuery(page, q, { mode: 'graph', range: '15m' });
  const shared = page.url();
  const p = new URL(shared).searchParams;
  assert.equal(p.get('query'), q);
  assert.equal(p.get('mode'), 'graph');
  assert.equal(p.get('range'), '15m');

  const other = await openPage(shared);
  assert.equal(await other.inputValue('#query'), q);
  assert.equal(await other.inputValue('#range'), '15m');
  assert.equal(await other.isChecked('input[name="mode"][value="graph"]'), true);
  await other.waitForFunction(() => document.body.dataset.state === 'done');
  assert.deepEqual(await legendLabels(other), ['{}']);

  // A custom range keeps its times; table mode is kept too.
  const end = Math.floor(Date.now() / 1000) - 600;
  const url = `${base}?query=${encodeURIComponent('windows_memory_cache_bytes')}&mode=table&range=custom&start=${end - 1200}&end=${end}`;
  const third = await openPage(url);
  assert.equal(await third.inputValue('#range'), 'custom');
  assert.equal(await third.isChecked('input[name="mode"][value="table"]'), true);
  await third.waitForFunction(() => document.body.dataset.state === 'done');
  assert.equal(new URL(third.url()).searchParams.get('start'), String(end - 1200));
  assert.equal(new URL(third.url()).searchParams.get('end'), String(end));
  // The instant query ran at the end of the custom range.
  const time = await third.textContent('#result-table tbody td:nth-child(3)');
  const at = await third.evaluate((t) => new Date(t.replace(' ', 'T')).getTime() / 1000, time);
  assert.ok(at <= end && at > end - STEP, `sample at ${time} for an end of ${end}`);

  // The history holds what was executed, newest first, once each; a query
  // that came in an address was not typed here and is not in it.
  const hist = await third.$$eval('#history button', (bs) => bs.map((b) => b.textContent));
  assert.equal(hist[0], q);
  assert.ok(!hist.includes('windows_memory_cache_bytes'));
  assert.equal(new Set(hist).size, hist.length, 'no repeats in the history');
  assert.ok(hist.length >= 2);
  await third.evaluate(() => { document.body.dataset.state = 'loading'; });
  await third.click('#history li:nth-child(2) button');
  await third.waitForFunction(() => document.body.dataset.state === 'done');
  assert.equal(await third.inputValue('#query'), hist[1]);
  assert.equal(await third.textContent('#history li:first-child button'), hist[1], 'a re-run moves to the front');
  await Promise.all([page.close(), other.close(), third.close()]);
});

test('auto-refresh runs the query again every few seconds once turned on', async () => {
  const page = await openPage();
  await runQuery(page, 'windows_cpu_time_total{core="2"}');
  // A line hidden from the legend stays hidden through the refreshes.
  await page.click('.u-legend .u-series:nth-child(2)');
  assert.equal(await page.evaluate(() => window.vorlume.plot.series[1].show), false);
  let requests = 0;
  page.on('request', (r) => { if (r.url().includes('/api/v1/query_range')) requests++; });
  await page.waitForTimeout(1500);
  assert.equal(requests, 0, 'no refresh while it is off');
  await page.selectOption('#refresh-every', '5');
  // The first refresh is awaited (a generous bound, however busy the machine).
  const refreshed = page.waitForRequest((r) => r.url().includes('/api/v1/query_range'), { timeout: 60000 });
  await page.check('#refresh');
  await refreshed;
  await page.uncheck('#refresh');
  assert.ok(requests >= 1, `${requests} refreshes`);
  await page.waitForFunction(() => document.body.dataset.state === 'done');
  assert.deepEqual(await page.evaluate(() => window.vorlume.plot.series.slice(1).map((x) => x.show)),
    [false, true, true, true, true]);
  assert.equal(await page.evaluate(() => window.vorlume.lastRender.series), MODES.length);
  await page.close();
});


test('the editor completes metric names from the server and marks refusals', async () => {
  const page = await openPage();
  await setQuery(page, '');
  await page.click('#query-editor .cm-content');
  await page.keyboard.type('windows_memory_committed_b');
  const option = page.locator('.cm-tooltip-autocomplete li', { hasText: 'windows_memory_committed_bytes' });
  await option.first().waitFor();
  // The option carries its help text from /api/v1/metadata. The editor
  // ignores Tab for 75 ms after the list last changed (its interaction
  // delay), so the last answer is awaited, then that delay.
  await page.locator('.cm-completionInfo', { hasText: 'Memory committed by programs, in bytes.' }).waitFor();
  await page.waitForTimeout(150);
  await page.keyboard.press('Tab');
  assert.equal(await page.inputValue('#query'), 'windows_memory_committed_bytes');
  // Highlighting: functions and numbers are tokens of their own.
  await setQuery(page, 'sum(rate(windows_cpu_time_total[5m]))');
  assert.ok(await page.locator('#query-editor .cm-line span').count() >= 2);

  await runQuery(page, 'up{job=~"a("}');
  assert.equal(await page.textContent('#error .error-text'), '1:4: parse error: error parsing regexp: missing closing ): `^(?:a()$`');
  await page.locator('#query-editor .cm-lintRange-error').first().waitFor();
  await runQuery(page, 'windows_memory_committed_bytes');
  assert.equal(await page.locator('#query-editor .cm-lintRange-error').count(), 0, 'the mark goes with the error');
  await page.close();
});

test('the label browser lists the labels and values of the metric in the query', async () => {
  const page = await openPage();
  const labels = () => page.$$eval('#label-list button', (bs) => bs.map((b) => b.textContent));
  await setQuery(page, 'late_series');
  await page.waitForFunction(() => document.getElementById('label-scope').textContent === 'of late_series');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#label-list button'), (b) => b.textContent).join() === 'k');
  await page.click('#label-list button:text-is("k")');
  await page.waitForSelector('#label-values button');
  assert.deepEqual(await page.$$eval('#label-values button', (bs) => bs.map((b) => b.textContent)), ['v']);

  await setQuery(page, 'rate(windows_cpu_time_total{core="1"}[1m])');
  await page.waitForFunction(() => document.getElementById('label-scope').textContent === 'of windows_cpu_time_total');
  await page.waitForFunction(() => !Array.from(document.querySelectorAll('#label-list button'), (b) => b.textContent).includes('k'));
  const cpu = await labels();
  for (const l of ['core', 'mode']) assert.ok(cpu.includes(l), l);
  await page.click('#label-list button:text-is("mode")');
  await page.waitForFunction(() => document.querySelectorAll('#label-values button').length === 5);
  assert.deepEqual((await page.$$eval('#label-values button', (bs) => bs.map((b) => b.textContent))).sort(),
    MODES.slice().sort());
  await page.close();
});

test('points before a series\' first sample are a gap, not the oldest value drawn back', async () => {
  const page = await openPage();
  // Beside a series that spans the whole hour, so the time axis begins
  // before late_series does.
  const q = 'late_series or windows_memory_committed_bytes';
  await runQuery(page, q);
  const { xs, cols, names } = await page.evaluate(() => ({
    xs: window.vorlume.plot.data[0],
    cols: window.vorlume.plot.data.slice(1),
    names: window.vorlume.plot.series.slice(1).map((s) => s.label),
  }));
  const ys = cols[names.findIndex((n) => n.startsWith('late_series'))];
  const api = await apiJson(`api/v1/query_range?query=${encodeURIComponent(q)}&start=${xs[0]}&end=${xs[xs.length - 1]}&step=${xs[1] - xs[0]}`);
  const late = api.data.result.find((s) => s.metric.__name__ === 'late_series');
  // The answer itself begins at the first sample, as Prometheus's does, and
  // the page draws what it answers.
  const values = new Map(late.values.map(([t, v]) => [t, Number(v)]));
  assert.ok(xs[0] < lateFirst && lateFirst < xs[xs.length - 1], 'the series begins inside the range');
  xs.forEach((t, i) => {
    if (t < lateFirst || !values.has(t)) assert.equal(ys[i], null, `a gap at ${t}`);
    else assert.equal(ys[i], values.get(t), `the answer's value at ${t}`);
  });
  assert.ok(Math.min(...values.keys()) >= lateFirst - 1, 'no value before the first sample');
  // An aggregation begins where its earliest series does.
  await runQuery(page, 'sum(late_series) or windows_memory_committed_bytes');
  const sum = await page.evaluate(() => window.vorlume.plot.data[1]);
  assert.equal(sum[0], null);
  assert.notEqual(sum[sum.length - 1], null);
  await page.close();
});

test('axis controls: bounds, log scale and stacking, kept in the address', async () => {
  const page = await openPage();
  await runQuery(page, 'signed_series');
  const own = await page.evaluate(() => window.vorlume.plot.data.map((c) => Array.from(c)));
  let asked = 0;
  page.on('request', (r) => { if (r.url().includes('/api/v1/query')) asked++; });
  await page.fill('#ymin', '-5');
  await page.fill('#ymax', '250');
  await page.press('#ymax', 'Enter');
  await page.waitForFunction(() => window.vorlume.plot && window.vorlume.plot.scales.y.max === 250);
  assert.equal(await page.evaluate(() => window.vorlume.plot.scales.y.min), -5);

  await page.fill('#ymin', '');
  await page.check('#ylog');
  await page.waitForFunction(() => window.vorlume.plot && window.vorlume.plot.scales.y.distr === 3);
  const logged = await page.evaluate(() => window.vorlume.plot.data[1]);
  logged.forEach((v, i) => assert.equal(v, own[1][i] > 0 ? own[1][i] : null, 'only positive values on a log scale'));
  await page.screenshot({ path: path.join(outDir, 'graph-log.png') });

  await page.uncheck('#ylog');
  await page.check('#ystack');
  await page.waitForFunction(() => window.vorlume.plot && window.vorlume.plot.bands && window.vorlume.plot.bands.length === 1);
  const stacked = await page.evaluate(() => window.vorlume.plot.data.map((c) => Array.from(c)));
  stacked[2].forEach((v, i) => {
    if (own[2][i] != null) assert.equal(v, own[2][i] + (own[1][i] ?? 0), 'the upper line is the sum');
  });
  assert.equal(asked, 0, 'the axis controls redraw the answer without asking again');
  const p = new URL(page.url()).searchParams;
  assert.deepEqual([p.get('ymax'), p.get('stack'), p.get('log'), p.get('ymin')], ['250', '1', null, null]);
  const again = await openPage(page.url());
  await again.waitForFunction(() => document.body.dataset.state === 'done');
  assert.equal(await again.isChecked('#ystack'), true);
  assert.equal(await again.inputValue('#ymax'), '250');
  await Promise.all([page.close(), again.close()]);
});

test('a narrow screen puts the query first and nothing runs off the side', async () => {
  const page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  for (const width of [360, 420]) {
    await page.setViewportSize({ width, height: 800 });
    await page.goto(`${base}?query=${encodeURIComponent('rate(windows_cpu_time_total{core="3"}[1m])')}&range=1h`);
    await page.waitForFunction(() => document.body.dataset.state === 'done');
    const [form, aside] = await Promise.all([page.locator('#query-form').boundingBox(),
      page.locator('#browser').boundingBox()]);
    assert.ok(form.y < aside.y, `the query comes before the browser at ${width} px`);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${overflow} px run off the side at ${width} px`);
    await page.screenshot({ path: path.join(outDir, `graph-${width}px.png`), fullPage: true });
  }
  await page.close();
});

test('drawing every windows_cpu_time_total series over one hour (timed), and the screenshots', async () => {
  const page = await openPage();
  const runs = [];
  for (let i = 0; i < 5; i++) {
    // Another query first, so that every timed run builds its chart anew.
    await runQuery(page, 'windows_memory_committed_bytes', { range: '1h' });
    await runQuery(page, 'windows_cpu_time_total', { range: '1h' });
    const r = await page.evaluate(() => window.vorlume.lastRender);
    assert.equal(r.series, CORES * MODES.length);
    runs.push(r);
  }
  const median = (k) => runs.map((r) => r[k]).sort((a, b) => a - b)[Math.floor(runs.length / 2)];
  const timing = {
    query: 'windows_cpu_time_total', range: '1h', series: runs[0].series, points: runs[0].points,
    step: runs[0].step, runs: runs.length,
    answer_bytes: runs[0].bytes,
    median_answer_ms: +median('answerMs').toFixed(1),
    median_parse_ms: +median('parseMs').toFixed(1),
    median_fetch_ms: +median('fetchMs').toFixed(1),
    median_draw_ms: +median('drawMs').toFixed(1),
    median_total_ms: +median('totalMs').toFixed(1),
  };
  fs.mkdirSync(outDir, { recursive: true });
  fs.writeFileSync(path.join(outDir, 'graph-timing.json'), JSON.stringify(timing, null, 2) + '\n');
  console.log(`# timing: ${JSON.stringify(timing)}`);

  // The screenshot's history: a few queries an operator would run, not the
  // error cases above.
  await page.evaluate(() => localStorage.clear());
  await runQuery(page, 'sum(rate(windows_cpu_time_total{mode="idle"}[1m]))', { range: '1h' });
  await runQuery(page, 'windows_memory_committed_bytes', { range: '1h' });
  await runQuery(page, 'rate(windows_cpu_time_total{core="3"}[1m])', { range: '1h' });
  await page.locator('#chart').screenshot({ path: path.join(outDir, 'graph-chart.png') });
  const box = await page.locator('#chart .u-over').boundingBox();
  await page.mouse.move(box.x + box.width * 0.7, box.y + box.height * 0.3);
  await page.waitForSelector('#tooltip:not([hidden])');
  await page.screenshot({ path: path.join(outDir, 'graph.png') });
  assert.ok(fs.statSync(path.join(outDir, 'graph.png')).size > 10000);
  console.log(`# screenshots in ${outDir}`);
  await page.close();
});

test('the Alerts and Rules views show the rules\' state, labels and annotations as text', async () => {
  const rules = path.join(outDir, 'views.rules.yml');
  fs.writeFileSync(rules, [
    'groups:',
    '- name: disks',
    '  rules:',
    '  - record: disk:free:sum',
    '    expr: sum(disk_free_bytes)',
    '  - alert: DiskFull',
    '    expr: disk_free_bytes',
    '    labels: {severity: page}',
    '    annotations: {summary: \'{{ $labels.mount }} has {{ $value | humanize1024 }}B left\'}',
    '  - alert: DiskSlow',
    '    expr: disk_free_bytes',
    '    for: 1h',
    '',
  ].join('\n'));
  const own = await startServer(['--rule-file', rules, '--rules.manual-evaluation']);
  try {
    const now = Math.floor(Date.now() / 1000);
    const doc = [{ name: 'disk_free_bytes', labels: { mount: '<img src=x onerror=alert(1)>' }, value: 1536,
      timestamp_ms: now * 1000 }];
    let r = await fetch(`${own.base}api/v1/snapshot`, { method: 'POST', body: JSON.stringify(doc) });
    assert.equal(r.status, 200);
    r = await fetch(`${own.base}-/rules/evaluate?time=${now}`, { method: 'POST' });
    assert.equal(r.status, 200);

    const page = await openPage(`${own.base}#alerts`);
    await page.waitForFunction(() => document.body.dataset.view === 'alerts');
    assert.equal(await page.isVisible('#graph-view'), false);
    const rows = await page.$$eval('#alerts-table tbody tr', (trs) => trs.map((tr) =>
      Array.from(tr.cells, (c) => c.textContent)));
    assert.equal(rows.length, 2);
    const full = rows.find((row) => row[0] === 'DiskFull');
    assert.deepEqual(full.slice(1, 4), ['firing', 'mount=<img src=x onerror=alert(1)>severity=page',
      'summary: <img src=x onerror=alert(1)> has 1.5kiB left']);
    assert.match(full[4], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+ s ago\)$/);
    assert.equal(rows.find((row) => row[0] === 'DiskSlow')[1], 'pending');
    assert.equal(await page.$$eval('#alerts-table img', (imgs) => imgs.length), 0);

    await page.click('#views a[data-view="rules"]');
    await page.waitForFunction(() => document.body.dataset.view === 'rules');
    assert.equal(await page.isVisible('#alerts-view'), false);
    assert.equal(await page.textContent('#rules-groups h3'), `disks${rules} · every 60 s · last ` +
      (await page.textContent('#rules-groups h3 .group-meta')).split(' · last ')[1]);
    const rules2 = await page.$$eval('#rules-groups tbody tr', (trs) => trs.map((tr) =>
      Array.from(tr.cells, (c) => c.textContent)));
    assert.deepEqual(rules2.map((row) => row.slice(0, 5)), [
      ['disk:free:sum', 'recording', 'sum(disk_free_bytes)', '', 'ok'],
      ['DiskFull', 'alerting', 'disk_free_bytes', 'firing (1)', 'ok'],
      ['DiskSlow', 'alerting', 'disk_free_bytes', 'pending (1)', 'ok'],
    ]);
    await page.click('#views a[data-view="graph"]');
    // The view changes on the address's hashchange, after the click.
    await page.waitForSelector('#graph-view', { state: 'visible' });
    assert.equal(await page.isVisible('#alerts-view') || await page.isVisible('#rules-view'), false);
    await page.close();
  } finally {
    const exited = once(own.child, 'exit');
    own.child.kill('SIGTERM');
    await exited;
  }
});
