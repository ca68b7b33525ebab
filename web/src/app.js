// The graph page: a query editor, a table of instant results, a chart of
// range results and a browser of metric and label names, all against the
// server's own Prometheus-style API. Plain script, no build step of its own;
// uPlot is loaded before it and draws the chart, and the bundled editor
// (static/editor.js), when it loaded, takes the place of the text box.
'use strict';

(function () {
  const HISTORY_KEY = 'vorlume.queryHistory';
  const HISTORY_MAX = 20;   // kept in storage
  const HISTORY_SHOWN = 8;  // offered under the query box
  const RANGES = { '5m': 300, '15m': 900, '1h': 3600, '6h': 21600 };
  const CHART_HEIGHT = 380;

  const $ = (id) => document.getElementById(id);
  const el = {
    form: $('query-form'), query: $('query'), range: $('range'),
    customRange: $('custom-range'), start: $('start'), end: $('end'),
    step: $('step'), refresh: $('refresh'), refreshEvery: $('refresh-every'),
    history: $('history'), status: $('status'), error: $('error'),
    warnings: $('warnings'), empty: $('empty'), graphBox: $('graph-box'),
    chart: $('chart'), tooltip: $('tooltip'), table: $('result-table'),
    metricFilter: $('metric-filter'), metricList: $('metric-list'),
    labelList: $('label-list'), labelValuesBox: $('label-values-box'),
    labelValuesName: $('label-values-name'), labelValues: $('label-values'),
    browserError: $('browser-error'), browserReload: $('browser-reload'),
    labelScope: $('label-scope'),
    ymin: $('ymin'), ymax: $('ymax'), ylog: $('ylog'), ystack: $('ystack'),
  };

  // What the tests (and a curious operator's console) can look at.
  const page = { plot: null, lastRender: null, metrics: [], labelMetric: '' };
  window.vorlume = page;

  // The editor, when its bundle loaded; the text box holds its text either way.
  const editor = window.vorlumeEditor ? window.vorlumeEditor.create({
    textarea: el.query,
    baseUrl: new URL('.', location.href).href.replace(/\/$/, ''),
    onSubmit: () => run({ remember: true }),
  }) : null;
  page.editor = editor;

  function setQuery(text) {
    el.query.value = text;
    if (editor) editor.setText(text);
    autosize();
    queryChanged();
  }

  let requestSeq = 0;
  let drawResolve = null; // resolves with the time of the next chart draw
  let inFlight = false;
  let refreshTimer = null;

  // ------------------------------------------------------------ formatting

  function escapeLabelValue(v) {
    return v.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n');
  }

  // Inside a query's quotes a backslash keeps the next character as it is
  // (so a backslash before n is the letter n): only \ and " need one.
  function quoteForQuery(v) {
    return v.replace(/[\\"]/g, '\\$&');
  }

  // metric{a="1", b="2"} as Prometheus writes a series.
  function seriesName(metric) {
    let name = '';
    const pairs = [];
    for (const [k, v] of Object.entries(metric || {})) {
      if (k === '__name__' && name === '') name = v;
      else pairs.push(`${k}="${escapeLabelValue(String(v))}"`);
    }
    return pairs.length || name === '' ? `${name}{${pairs.join(', ')}}` : name;
  }

  function pad(n, w = 2) { return String(n).padStart(w, '0'); }

  function formatTime(sec) {
    if (sec == null || !isFinite(sec)) return '—';
    const d = new Date(sec * 1000);
    const ms = d.getMilliseconds();
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
      `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}` +
      (ms ? `.${pad(ms, 3)}` : '');
  }

  // For datetime-local inputs, which read and write local time.
  function toLocalInput(sec) {
    return formatTime(Math.floor(sec)).replace(' ', 'T');
  }
  function fromLocalInput(text) {
    const t = new Date(text).getTime();
    return isFinite(t) ? t / 1000 : NaN;
  }

  function formatValue(v) {
    if (v == null) return '—';
    if (!isFinite(v)) return String(v);
    const a = Math.abs(v);
    if (a !== 0 && (a >= 1e15 || a < 1e-4)) return v.toExponential(6).replace(/\.?0+e/, 'e');
    return String(+v.toPrecision(15));
  }

  // Time axis ticks in 24-hour local time; the date under the first tick
  // and wherever the day changes.
  function timeTicks(u, splits, axisIdx, space, incr) {
    let prevDay = null;
    return splits.map((s) => {
      const d = new Date(s * 1000);
      const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}` + (incr < 60 ? `:${pad(d.getSeconds())}` : '');
      const day = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
      const text = day !== prevDay ? `${hm}\n${day}` : hm;
      prevDay = day;
      return text;
    });
  }

  const SI = [[1e12, 'T'], [1e9, 'G'], [1e6, 'M'], [1e3, 'k']];
  function formatAxis(v) {
    if (v == null) return '';
    const a = Math.abs(v);
    for (const [f, s] of SI) if (a >= f) return +(v / f).toPrecision(4) + s;
    if (a !== 0 && a < 1e-3) return v.toExponential(1);
    return String(+v.toPrecision(4));
  }

  function color(i) {
    // Golden-angle hues: neighbouring series stay apart, any count works.
    return `hsl(${(i * 137.508 + 210) % 360}, 70%, ${i % 2 ? 38 : 48}%)`;
  }

  // A value text of an answer as a number for the chart; NaN and the
  // infinities cannot be drawn and become gaps.
  function chartValue(text) {
    const v = Number(text);
    return Number.isFinite(v) ? v : null;
  }

  // Matrix result -> uPlot's columns: one shared, sorted time axis, and per
  // series a value (or null, a gap) at every time.
  function toColumns(result) {
    const times = new Set();
    for (const s of result) for (const p of s.values || []) times.add(Number(p[0]));
    const xs = Float64Array.from(times).sort();
    const index = new Map();
    xs.forEach((t, i) => index.set(t, i));
    const cols = [Array.from(xs)];
    for (const s of result) {
      const ys = new Array(xs.length).fill(null);
      for (const p of s.values || []) ys[index.get(Number(p[0]))] = chartValue(p[1]);
      cols.push(ys);
    }
    return cols;
  }

  // The y axis as the controls ask: bounds, log scale (where only positive
  // values can be drawn), and stacking (each line the sum of those below it;
  // hover and legend still show each series' own value).
  function axisNumber(input) {
    const t = input.value.trim();
    const v = t === '' ? NaN : Number(t);
    return Number.isFinite(v) ? v : null;
  }

  function shapeForAxis(cols) {
    const log = el.ylog.checked;
    const own = cols.map((c) => c.slice());
    if (log) for (let i = 1; i < own.length; i++) own[i] = own[i].map((v) => (v != null && v > 0 ? v : null));
    if (!el.ystack.checked) return { drawn: own, own };
    const drawn = [own[0]];
    const sum = new Array(own[0].length).fill(0);
    for (let i = 1; i < own.length; i++) {
      drawn.push(own[i].map((v, k) => (v == null ? null : (sum[k] += v))));
    }
    return { drawn, own };
  }

  function yScale() {
    const min = axisNumber(el.ymin);
    const max = axisNumber(el.ymax);
    const log = el.ylog.checked;
    const scale = log ? { distr: 3, log: 10 } : {};
    if (min != null || max != null) {
      scale.range = (u, dmin, dmax) => {
        const auto = log ? uPlot.rangeLog(dmin || 1, dmax || 10, 10, true) : uPlot.rangeNum(dmin, dmax, 0.1, true);
        return [min != null && (!log || min > 0) ? min : auto[0], max != null ? max : auto[1]];
      };
    }
    return scale;
  }

  // ------------------------------------------------------------ the API

  class ApiError extends Error {
    constructor(message, type) { super(message); this.type = type || ''; }
  }

  // Every answer is read as text first, so whatever the server says, JSON
  // error body or not, reaches the page unchanged.
  let lastApiTiming = null; // {answerMs, parseMs} of the last answer read

  async function api(path, form) {
    let resp;
    const asked = performance.now();
    try {
      resp = await fetch(path, form
        ? { method: 'POST', body: new URLSearchParams(form) }
        : { method: 'GET' });
    } catch (e) {
      throw new ApiError(`cannot reach the server: ${e.message}`);
    }
    const text = await resp.text();
    const received = performance.now();
    let body;
    try { body = JSON.parse(text); } catch (e) {
      throw new ApiError(`HTTP ${resp.status}: ${text.trim() || resp.statusText}`);
    }
    lastApiTiming = { answerMs: received - asked, parseMs: performance.now() - received, bytes: text.length };
    if (body && body.status === 'error') {
      throw new ApiError(typeof body.error === 'string' ? body.error : text, body.errorType);
    }
    if (!body || body.status !== 'success') {
      throw new ApiError(`unexpected answer (HTTP ${resp.status}): ${text.slice(0, 300)}`);
    }
    return body;
  }

  // The server refuses a range query with more points per series than its
  // --max-points; the automatic step never asks for more. The page learns
  // the limit from the server's flags before its first query (with no
  // answer, the step is left to the chart's width and the server's word).
  let maxPoints = 0;
  const flagsRead = api('api/v1/status/flags').then((body) => {
    const n = Number(body.data && body.data['max-points']);
    if (Number.isInteger(n) && n > 1) maxPoints = n;
  }).catch(() => {});

  // ------------------------------------------------------------ view state

  function mode() {
    return document.querySelector('input[name="mode"]:checked').value;
  }
  function setMode(m) {
    const r = document.querySelector(`input[name="mode"][value="${m}"]`);
    if (r) r.checked = true;
  }

  // One point per pixel of the chart, never more points than the server
  // accepts, and never finer than a second.
  function autoStep(rangeSec, widthPx) {
    return Math.max(1, Math.ceil(rangeSec / Math.max(1, widthPx)),
      maxPoints > 1 ? Math.ceil(rangeSec / (maxPoints - 1)) : 1);
  }

  // The chart fills the graph box inside its border and padding; measured
  // on the box's parent so that a hidden box measures the same.
  function chartWidth() {
    const cs = getComputedStyle(el.graphBox);
    const frame = ['borderLeftWidth', 'borderRightWidth', 'paddingLeft', 'paddingRight']
      .reduce((sum, k) => sum + (parseFloat(cs[k]) || 0), 0);
    return Math.max(300, Math.floor(el.graphBox.parentElement.clientWidth - frame));
  }

  // The time range in Unix seconds, from the range picker.
  function timeRange() {
    if (el.range.value === 'custom') {
      const start = fromLocalInput(el.start.value);
      const end = fromLocalInput(el.end.value);
      if (!isFinite(start) || !isFinite(end)) throw new ApiError('custom range: give both a start and an end time');
      return { start, end };
    }
    const end = Math.floor(Date.now() / 1000);
    return { start: end - RANGES[el.range.value], end };
  }

  function showCustom() {
    const custom = el.range.value === 'custom';
    el.customRange.hidden = !custom;
    if (custom && (!el.start.value || !el.end.value)) {
      const end = Math.floor(Date.now() / 1000);
      el.start.value = toLocalInput(end - 3600);
      el.end.value = toLocalInput(end);
    }
  }

  // The address carries query, mode and range, so a view can be shared.
  function writeAddress() {
    const p = new URLSearchParams();
    p.set('query', el.query.value);
    p.set('mode', mode());
    p.set('range', el.range.value);
    if (el.range.value === 'custom') {
      const start = fromLocalInput(el.start.value);
      const end = fromLocalInput(el.end.value);
      if (isFinite(start)) p.set('start', String(start));
      if (isFinite(end)) p.set('end', String(end));
    }
    if (el.step.value.trim()) p.set('step', el.step.value.trim());
    if (el.ymin.value.trim()) p.set('ymin', el.ymin.value.trim());
    if (el.ymax.value.trim()) p.set('ymax', el.ymax.value.trim());
    if (el.ylog.checked) p.set('log', '1');
    if (el.ystack.checked) p.set('stack', '1');
    // The fragment names the view (#alerts, #rules) and stays as it is.
    const url = `${location.pathname}?${p}${location.hash}`;
    if (url !== location.pathname + location.search + location.hash) history.replaceState(null, '', url);
  }

  function readAddress() {
    const p = new URLSearchParams(location.search);
    // Prometheus's own parameters, as alerts' "Source" links (/graph?
    // g0.expr=...&g0.tab=1) carry them: the first panel's expression, its
    // tab (0 graph, 1 table) and its range.
    const g0 = { 'g0.expr': 'query', 'g0.range_input': 'range' };
    for (const [from, to] of Object.entries(g0)) if (p.has(from) && !p.has(to)) p.set(to, p.get(from));
    if (p.has('g0.tab') && !p.has('mode')) p.set('mode', p.get('g0.tab') === '1' ? 'table' : 'graph');
    if (p.has('query')) setQuery(p.get('query'));
    const m = p.get('mode');
    if (m === 'table' || m === 'graph') setMode(m);
    const r = p.get('range');
    if (r && (r in RANGES || r === 'custom')) el.range.value = r;
    if (r === 'custom') {
      const start = Number(p.get('start'));
      const end = Number(p.get('end'));
      if (p.get('start') && isFinite(start)) el.start.value = toLocalInput(start);
      if (p.get('end') && isFinite(end)) el.end.value = toLocalInput(end);
    }
    if (p.has('step')) el.step.value = p.get('step');
    if (p.has('ymin')) el.ymin.value = p.get('ymin');
    if (p.has('ymax')) el.ymax.value = p.get('ymax');
    el.ylog.checked = p.get('log') === '1';
    el.ystack.checked = p.get('stack') === '1';
    showCustom();
  }

  // ------------------------------------------------------------ history

  function loadHistory() {
    try {
      const h = JSON.parse(localStorage.getItem(HISTORY_KEY) || '[]');
      return Array.isArray(h) ? h.filter((q) => typeof q === 'string') : [];
    } catch (e) {
      return [];
    }
  }

  function remember(q) {
    const h = [q, ...loadHistory().filter((x) => x !== q)].slice(0, HISTORY_MAX);
    try { localStorage.setItem(HISTORY_KEY, JSON.stringify(h)); } catch (e) { /* storage off */ }
    drawHistory(h);
  }

  function drawHistory(h = loadHistory()) {
    el.history.replaceChildren(...h.slice(0, HISTORY_SHOWN).map((q) => {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = q;
      b.title = q;
      b.addEventListener('click', () => { setQuery(q); run({ remember: true }); });
      li.append(b);
      return li;
    }));
    $('history-box').hidden = h.length === 0;
  }

  // ------------------------------------------------------------ results

  function clearResults() {
    if (editor) editor.clearError();
    el.error.hidden = true;
    el.warnings.hidden = true;
    el.empty.hidden = true;
  }

  function showError(e) {
    el.error.replaceChildren();
    if (e.type) {
      const t = document.createElement('span');
      t.className = 'error-type';
      t.textContent = e.type;
      el.error.append(t, ' ');
    }
    const m = document.createElement('span');
    m.className = 'error-text';
    m.textContent = e.message;
    el.error.append(m);
    el.error.hidden = false;
    if (editor && e.type === 'bad_data') editor.showError(e.message);
    el.graphBox.hidden = true;
    el.table.hidden = true;
    el.status.textContent = '';
  }

  function showWarnings(body) {
    const w = Array.isArray(body.warnings) ? body.warnings : [];
    el.warnings.textContent = w.join('\n');
    el.warnings.hidden = w.length === 0;
  }

  function destroyPlot() {
    if (page.plot) { page.plot.destroy(); page.plot = null; }
  }

  function renderTable(data) {
    destroyPlot();
    el.graphBox.hidden = true;
    const tbody = el.table.tBodies[0];
    const rows = [];
    const result = Array.isArray(data.result) ? data.result : [];
    for (const s of result) {
      const pair = s.value || (s.values && s.values[s.values.length - 1]) || [];
      const tr = document.createElement('tr');
      for (const text of [seriesName(s.metric), pair[1] ?? '', formatTime(Number(pair[0]))]) {
        const td = document.createElement('td');
        td.textContent = text;
        tr.append(td);
      }
      rows.push(tr);
    }
    tbody.replaceChildren(...rows);
    el.table.hidden = rows.length === 0;
    if (rows.length === 0) {
      el.empty.textContent = 'No series: the query selected nothing at this time.';
      el.empty.hidden = false;
    }
    return rows.length;
  }

  // Tooltip: the time under the cursor and the series closest to it.
  function tooltipPlugin() {
    function update(u) {
      const idx = u.cursor.idx;
      if (idx == null || u.cursor.left < 0) { el.tooltip.hidden = true; return; }
      let best = -1;
      let bestDist = Infinity;
      for (let i = 1; i < u.series.length; i++) {
        const v = u.data[i][idx];
        if (v == null || !u.series[i].show) continue;
        const d = Math.abs(u.valToPos(v, 'y') - u.cursor.top);
        if (d < bestDist) { bestDist = d; best = i; }
      }
      el.tooltip.replaceChildren();
      const t = document.createElement('div');
      t.className = 'tt-time';
      t.textContent = formatTime(u.data[0][idx]);
      el.tooltip.append(t);
      if (best > 0) {
        const s = document.createElement('div');
        s.className = 'tt-series';
        s.style.borderLeftColor = u.series[best]._stroke || color(best - 1);
        s.textContent = `${u.series[best].label}: ${formatValue(page.ownValues[best][idx])}`;
        el.tooltip.append(s);
      }
      el.tooltip.hidden = false;
      const box = el.chart.querySelector('.u-over').getBoundingClientRect();
      const host = el.graphBox.getBoundingClientRect();
      let x = box.left - host.left + u.cursor.left + 12;
      const y = box.top - host.top + u.cursor.top + 12;
      if (x + el.tooltip.offsetWidth > host.width) x -= el.tooltip.offsetWidth + 24;
      el.tooltip.style.left = `${Math.max(0, x)}px`;
      el.tooltip.style.top = `${y}px`;
    }
    return { hooks: { setCursor: update } };
  }

  function renderGraph(data, started, fetched) {
    const result = Array.isArray(data.result) ? data.result : [];
    el.table.hidden = true;
    if (data.resultType !== 'matrix' || result.length === 0) {
      destroyPlot();
      el.graphBox.hidden = true;
      el.empty.textContent = result.length === 0
        ? 'No series: the query selected nothing in this range.'
        : `The answer is a ${data.resultType}, not a range of values.`;
      el.empty.hidden = false;
      return Promise.resolve(null);
    }
    const cols = toColumns(result);
    const { drawn: shaped, own } = shapeForAxis(cols);
    page.ownValues = own;
    const labels = result.map((s) => seriesName(s.metric));
    const axisKey = `${el.ymin.value}|${el.ymax.value}|${el.ylog.checked}|${el.ystack.checked}`;
    el.graphBox.hidden = false;
    const drawn = new Promise((resolve) => { drawResolve = resolve; });
    const plot = page.plot;
    if (plot && plot.series.length === labels.length + 1 && plot.vorlumeAxis === axisKey &&
        labels.every((l, i) => plot.series[i + 1].label === l)) {
      // The same series again (a refresh, say): new data, and the legend's
      // hidden lines and the cursor stay as they are.
      plot.setData(shaped);
    } else {
      destroyPlot();
      const opts = {
        width: chartWidth(),
        height: CHART_HEIGHT,
        scales: { x: { time: true }, y: yScale() },
        series: [
          { label: 'Time', value: (u, v) => formatTime(v) },
          ...labels.map((label, i) => ({
            label,
            stroke: color(i),
            width: 1.5,
            spanGaps: false,
            fill: el.ystack.checked ? color(i).replace('hsl', 'hsla').replace(')', ', 0.35)') : undefined,
            value: (u, v, si, idx) => formatValue(idx == null ? v : page.ownValues[si][idx]),
          })),
        ],
        bands: el.ystack.checked ? labels.slice(1).map((_, i) => ({ series: [i + 2, i + 1] })) : [],
        axes: [{ values: timeTicks, size: 56 }, { size: 64, values: (u, splits) => splits.map(formatAxis) }],
        cursor: { focus: { prox: 24 } },
        focus: { alpha: 0.35 },
        legend: { live: true },
        plugins: [tooltipPlugin()],
        hooks: {
          draw: [() => {
            const r = drawResolve;
            drawResolve = null;
            if (r) r(performance.now());
          }],
        },
      };
      page.plot = new uPlot(opts, shaped, el.chart);
      page.plot.vorlumeAxis = axisKey;
    }
    return drawn.then((drawnAt) => ({
      series: result.length,
      points: cols[0].length,
      fetchMs: fetched - started,
      drawMs: drawnAt - fetched,
      totalMs: drawnAt - started,
    }));
  }

  // ------------------------------------------------------------ running

  async function run(opts = {}) {
    if (editor) editor.closeCompletion();
    const q = el.query.value.trim();
    if (q || location.search) writeAddress();
    clearResults();
    if (!q) {
      destroyPlot();
      el.graphBox.hidden = true;
      el.table.hidden = true;
      el.status.textContent = 'Type an expression and press Execute.';
      document.body.dataset.state = 'idle';
      return;
    }
    // The history keeps what was run on purpose, not the re-runs that a new
    // range, mode or refresh brings.
    if (opts.remember) remember(q);
    await flagsRead;
    const seq = ++requestSeq;
    const started = performance.now();
    const m = mode();
    inFlight = true;
    document.body.dataset.state = 'loading';
    el.status.textContent = 'Loading…';
    try {
      let body;
      let step = null;
      let rangeTiming = null;
      if (m === 'table') {
        const form = { query: q };
        if (el.range.value === 'custom') form.time = String(timeRange().end);
        body = await api('api/v1/query', form);
      } else {
        const { start, end } = timeRange();
        const given = el.step.value.trim();
        step = given || String(autoStep(end - start, chartWidth()));
        body = await api('api/v1/query_range', { query: q, start: String(start), end: String(end), step });
        rangeTiming = lastApiTiming;
      }
      const timing = rangeTiming || lastApiTiming; // before the browser's lists can replace it
      if (seq !== requestSeq) return; // a newer request owns the view
      const fetched = performance.now();
      showWarnings(body);
      const data = body.data || {};
      let info;
      if (m === 'table') {
        const n = renderTable(data);
        info = { series: n, fetchMs: fetched - started, totalMs: performance.now() - started };
        el.status.textContent = `${n} series`;
      } else {
        info = await renderGraph(data, started, fetched);
        if (seq !== requestSeq) return;
        if (info) {
          info.step = step;
          el.status.textContent = `${info.series} series, ${info.points} points each, ` +
            `step ${/^[\d.]+$/.test(step) ? `${step} s` : step} — answered in ${Math.round(info.fetchMs)} ms, drawn in ${Math.round(info.drawMs)} ms`;
        } else {
          el.status.textContent = '';
        }
      }
      page.lastRender = Object.assign({ mode: m, query: q }, timing, info);
      page.lastData = m === 'graph' ? data : null;
      document.body.dataset.state = 'done';
    } catch (e) {
      if (seq !== requestSeq) return;
      if (!(e instanceof ApiError)) console.error(e);
      destroyPlot();
      showError(e instanceof ApiError ? e : new ApiError(String(e && e.message || e)));
      page.lastRender = { mode: m, query: q, error: e.message };
      document.body.dataset.state = 'error';
    } finally {
      if (seq === requestSeq) inFlight = false;
    }
  }

  function setRefresh() {
    clearInterval(refreshTimer);
    refreshTimer = null;
    if (el.refresh.checked) {
      refreshTimer = setInterval(() => {
        if (!inFlight && el.query.value.trim() && !document.hidden) run();
      }, Number(el.refreshEvery.value) * 1000);
    }
  }

  // ------------------------------------------------------------ browser

  function pickItem(text, onPick, title) {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = text === '' ? '(empty)' : text;
    b.title = title || text;
    b.addEventListener('click', onPick);
    li.append(b);
    return li;
  }

  function insertAtCursor(text) {
    if (editor) {
      editor.insert(text);
      return;
    }
    const ta = el.query;
    const start = ta.selectionStart ?? ta.value.length;
    const end = ta.selectionEnd ?? ta.value.length;
    ta.setRangeText(text, start, end, 'end');
    ta.focus();
    autosize();
  }

  // Adds name="value" to the query's selector, or gives the metric name a
  // selector when it has none.
  function insertMatcher(q, name, value) {
    const m = `${name}="${quoteForQuery(value)}"`;
    let open = -1;
    let close = -1;
    let quoted = false;
    for (let i = 0; i < q.length; i++) {
      const c = q[i];
      if (quoted) {
        if (c === '\\') i++;
        else if (c === '"') quoted = false;
      } else if (c === '"') {
        quoted = open >= 0;
      } else if (c === '{' && open < 0) {
        open = i;
      } else if (c === '}' && open >= 0) {
        close = i;
        break;
      }
    }
    if (open >= 0) {
      const end = close >= 0 ? close : q.length;
      const inner = q.slice(open + 1, end).trim();
      const sep = inner === '' || inner.endsWith(',') ? '' : ', ';
      return q.slice(0, open + 1) + (inner ? q.slice(open + 1, end).trimEnd() : '') + sep + m + '}' +
        (close >= 0 ? q.slice(close + 1) : '');
    }
    const head = /^(\s*(?:(?:sum|avg|min|max|count)\(\s*)?(?:i?rate\(\s*)?)([A-Za-z0-9_:]+)/.exec(q);
    if (head) {
      const at = head[0].length;
      return q.slice(0, at) + `{${m}}` + q.slice(at);
    }
    return q.trim() === '' ? `{${m}}` : q;
  }

  function drawMetrics() {
    const f = el.metricFilter.value.trim().toLowerCase();
    const shown = page.metrics.filter((n) => n.toLowerCase().includes(f));
    el.metricList.replaceChildren(...shown.map((n) =>
      pickItem(n, () => insertAtCursor(n), `Insert ${n} into the query`)));
  }

  // The metric the query names, whose labels the browser lists; '' for none.
  function metricOfQuery(q) {
    const named = /__name__\s*=\s*"((?:[^"\\]|\\.)*)"/.exec(q);
    if (named) return named[1];
    const known = new Set(page.metrics);
    for (const m of q.matchAll(/[A-Za-z_:][\w:]*/g)) {
      if (known.has(m[0])) return m[0];
    }
    return '';
  }

  function scoped(path) {
    return page.labelMetric ? `${path}?match[]=${encodeURIComponent(page.labelMetric)}` : path;
  }

  let scopeTimer = null;
  function queryChanged() {
    clearTimeout(scopeTimer);
    scopeTimer = setTimeout(() => {
      const m = metricOfQuery(el.query.value);
      if (m !== page.labelMetric) {
        page.labelMetric = m;
        loadLabels();
      }
    }, 250);
  }

  async function showLabelValues(name) {
    el.labelValuesName.textContent = name;
    el.labelValues.replaceChildren();
    el.labelValuesBox.hidden = false;
    try {
      const body = await api(scoped(`api/v1/label/${encodeURIComponent(name)}/values`));
      const values = (Array.isArray(body.data) ? body.data : []).slice().sort();
      el.labelValues.replaceChildren(...values.map((v) => pickItem(v, () => {
        setQuery(insertMatcher(el.query.value, name, v));
        if (editor) editor.focus(); else el.query.focus();
      }, `Add ${name}="${v}" to the query`)));
      el.browserError.hidden = true;
    } catch (e) {
      el.browserError.textContent = e.message;
      el.browserError.hidden = false;
    }
  }

  async function loadLabels() {
    try {
      const labels = await api(scoped('api/v1/labels'));
      const ls = (Array.isArray(labels.data) ? labels.data : []).filter((n) => n !== '__name__').sort();
      el.labelList.replaceChildren(...ls.map((n) =>
        pickItem(n, () => showLabelValues(n), `Show the values of ${n}`)));
      el.labelScope.textContent = page.labelMetric ? `of ${page.labelMetric}` : '';
      el.labelScope.title = page.labelMetric ? `The labels of the metric in the query` : '';
      const shown = el.labelValuesName.textContent;
      if (!el.labelValuesBox.hidden && shown) {
        if (ls.includes(shown)) showLabelValues(shown);
        else el.labelValuesBox.hidden = true;
      }
      el.browserError.hidden = true;
    } catch (e) {
      el.browserError.textContent = e.message;
      el.browserError.hidden = false;
    }
  }

  async function loadBrowser() {
    try {
      const names = await api('api/v1/label/__name__/values');
      page.metrics = (Array.isArray(names.data) ? names.data : []).slice().sort();
      drawMetrics();
      page.labelMetric = metricOfQuery(el.query.value);
      await loadLabels();
    } catch (e) {
      el.browserError.textContent = e.message;
      el.browserError.hidden = false;
    }
  }

  // ------------------------------------------------------------ wiring

  function autosize() {
    el.query.style.height = 'auto';
    el.query.style.height = `${el.query.scrollHeight + 2}px`;
  }

  el.form.addEventListener('submit', (e) => { e.preventDefault(); run({ remember: true }); });
  el.query.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); run({ remember: true }); }
  });
  el.query.addEventListener('input', () => { autosize(); queryChanged(); });
  for (const r of document.querySelectorAll('input[name="mode"]')) r.addEventListener('change', () => run());
  el.range.addEventListener('change', () => { showCustom(); run(); });
  el.start.addEventListener('change', () => run());
  el.end.addEventListener('change', () => run());
  el.step.addEventListener('change', () => run());
  // The axis controls redraw what was answered, without asking again.
  for (const c of [el.ymin, el.ymax]) {
    c.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); c.dispatchEvent(new Event('change')); }
    });
  }
  for (const c of [el.ymin, el.ymax, el.ylog, el.ystack]) {
    c.addEventListener('change', () => {
      writeAddress();
      if (page.lastData && mode() === 'graph') {
        destroyPlot();
        clearResults();
        renderGraph(page.lastData, performance.now(), performance.now());
      }
    });
  }
  el.refresh.addEventListener('change', setRefresh);
  el.refreshEvery.addEventListener('change', setRefresh);
  el.metricFilter.addEventListener('input', drawMetrics);
  el.browserReload.addEventListener('click', loadBrowser);

  let resizeTimer = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      if (page.plot) page.plot.setSize({ width: chartWidth(), height: CHART_HEIGHT });
    }, 100);
  });

  // ------------------------------------------------------------ alerts and rules

  // The views other than the graph, chosen by the address's fragment
  // (#alerts, #rules). Everything shown comes from the API as text, never
  // as markup: labels and annotations are whatever the rules wrote.
  const views = { graph: $('graph-view'), alerts: $('alerts-view'), rules: $('rules-view') };

  function node(tag, text, cls) {
    const n = document.createElement(tag);
    if (text !== undefined) n.textContent = text;
    if (cls) n.className = cls;
    return n;
  }

  function chips(obj, sep) {
    const td = node('td');
    for (const [k, v] of Object.entries(obj || {})) td.append(node('span', `${k}${sep}${v}`, 'chip'));
    return td;
  }

  function since(iso) {
    const t = Date.parse(iso);
    if (!t || t < 0) return 'never';
    const ago = Math.max(0, Math.round((Date.now() - t) / 1000));
    const rel = ago < 120 ? `${ago} s` : ago < 7200 ? `${Math.round(ago / 60)} min` : `${Math.round(ago / 3600)} h`;
    return `${formatTime(t / 1000)} (${rel} ago)`;
  }

  async function fetchData(p) {
    const r = await fetch(p);
    const body = await r.json();
    if (body.status !== 'success') throw new Error(body.error || `${r.status} ${r.statusText}`);
    return body.data;
  }

  async function showAlerts() {
    const err = $('alerts-error'), table = $('alerts-table'), empty = $('alerts-empty');
    document.body.dataset.view = 'loading';
    try {
      const { alerts } = await fetchData('api/v1/alerts');
      const tbody = table.tBodies[0];
      tbody.replaceChildren();
      for (const a of alerts) {
        const { alertname, ...labels } = a.labels;
        const tr = node('tr');
        tr.append(node('td', alertname), node('td', a.state, `state-${a.state}`), chips(labels, '='),
          chips(a.annotations, ': '), node('td', since(a.activeAt)), node('td', a.value));
        tbody.append(tr);
      }
      err.hidden = true;
      table.hidden = alerts.length === 0;
      empty.hidden = alerts.length !== 0;
    } catch (e) {
      err.textContent = String(e.message || e);
      err.hidden = false;
    }
    document.body.dataset.view = 'alerts';
  }

  async function showRules() {
    const err = $('rules-error'), box = $('rules-groups'), empty = $('rules-empty');
    document.body.dataset.view = 'loading';
    try {
      const { groups } = await fetchData('api/v1/rules');
      box.replaceChildren();
      for (const g of groups) {
        const h = node('h3', g.name);
        h.append(node('span', `${g.file} · every ${g.interval} s · last ${since(g.lastEvaluation)}`, 'group-meta'));
        const table = node('table');
        const head = node('tr');
        for (const c of ['Rule', 'Type', 'Query', 'State', 'Health', 'Last error', 'Last evaluation', 'Took'])
          head.append(node('th', c));
        table.append(node('thead'), node('tbody'));
        table.tHead.append(head);
        for (const r of g.rules) {
          const tr = node('tr');
          const state = r.type === 'alerting' ? `${r.state} (${r.alerts.length})` : '';
          tr.append(node('td', r.name), node('td', r.type), node('td', r.query, 'query'),
            node('td', state, r.type === 'alerting' ? `state-${r.state}` : ''),
            node('td', r.health, `health-${r.health}`), node('td', r.lastError || ''),
            node('td', since(r.lastEvaluation)), node('td', `${(r.evaluationTime * 1000).toFixed(3)} ms`));
          table.tBodies[0].append(tr);
        }
        box.append(h, table);
      }
      err.hidden = true;
      empty.hidden = groups.length !== 0;
    } catch (e) {
      err.textContent = String(e.message || e);
      err.hidden = false;
    }
    document.body.dataset.view = 'rules';
  }

  function showView() {
    const name = views[location.hash.slice(1)] ? location.hash.slice(1) : 'graph';
    for (const [k, v] of Object.entries(views)) v.hidden = k !== name;
    for (const a of document.querySelectorAll('#views a')) a.classList.toggle('active', a.dataset.view === name);
    if (name === 'alerts') showAlerts();
    if (name === 'rules') showRules();
  }
  window.addEventListener('hashchange', showView);
  $('alerts-reload').addEventListener('click', showAlerts);
  $('rules-reload').addEventListener('click', showRules);

  page.insertMatcher = insertMatcher;
  page.autoStep = autoStep;

  readAddress();
  drawHistory();
  autosize();
  loadBrowser();
  run();
  showView();
})();
