// The recorder, a scope on the page: every sample of the watched modules as the WebSocket gives
// it (no window, no thinning), started and stopped by hand or armed to start when a module starts
// moving (and to stop when all are still again), plotted and exported as CSV (RFC 4180: CRLF,
// quoted where needed; time in ms and in ISO 8601; units in the header from the parameter table).
// Below it, the history view of the daemon's recorded samples and events.
'use strict';

const recorder = {
  state: 'idle',  // idle, armed, recording
  rows: [],       // {t, bus, module, pos, speed}: t in seconds since the epoch, as the sample has it
  lead: new Map(),  // each module's rows since it was last seen still, kept while armed: they open the take
  speeds: new Map(),  // each module's latest speed read in the take
  stillSince: null, autoStop: true, triggered: false, plot: null,
};

function recorderEl(tag, attributes = {}, text = '') {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) el.setAttribute(key, value);
  if (text) el.textContent = text;
  return el;
}

function buildRecorder() {
  const root = document.getElementById('recorder-panel');
  if (!root) return;
  root.textContent = '';
  root.appendChild(recorderEl('h2', {}, 'Recorder'));
  const bar = recorderEl('div', {class: 'recorder-bar'});
  const start = recorderEl('button', {id: 'rec-start'}, '● Record');
  start.onclick = () => recorderStart();
  const arm = recorderEl('button', {id: 'rec-arm', title: 'start when a watched module starts moving'}, 'Arm: on move');
  arm.onclick = () => recorderArm();
  const stop = recorderEl('button', {id: 'rec-stop'}, '■ Stop');
  stop.onclick = () => recorderStop();
  const autoLabel = recorderEl('label', {title: 'an armed take ends once every module is still again'}, ' stop when still');
  const auto = recorderEl('input', {id: 'rec-autostop', type: 'checkbox'});
  auto.checked = recorder.autoStop;
  auto.onchange = () => { recorder.autoStop = auto.checked; };
  autoLabel.prepend(auto);
  const exportButton = recorderEl('button', {id: 'rec-export'}, 'Export CSV');
  exportButton.onclick = () => recorderExport();
  const status = recorderEl('span', {id: 'rec-status', class: 'rec-status'}, 'idle');
  bar.append(start, arm, stop, autoLabel, exportButton, status);
  root.append(bar, recorderEl('div', {id: 'rec-plot'}));
  recorderShow();
}

function recorderShow() {
  const status = document.getElementById('rec-status');
  if (!status) return;
  const n = recorder.rows.length;
  const span = n > 1 ? ((recorder.rows[n - 1].t - recorder.rows[0].t)).toFixed(2) : '0';
  status.textContent = recorder.state === 'armed' ? 'armed: waiting for a move'
    : `${recorder.state === 'recording' ? 'recording' : 'stopped'}: ${n} samples, ${span} s`;
  status.dataset.state = recorder.state;
  status.dataset.rows = String(n);
  document.getElementById('rec-start').disabled = recorder.state === 'recording';
  document.getElementById('rec-arm').disabled = recorder.state !== 'idle';
  document.getElementById('rec-stop').disabled = recorder.state === 'idle';
  document.getElementById('rec-export').disabled = recorder.state === 'recording' || n === 0;
}

// first: the samples that set the trigger off; a take so started ends by itself (when still), one
// started by hand ends by hand.
function recorderStart(first = []) {
  recorder.rows = first.slice();
  recorder.triggered = first.length > 0;
  recorder.state = 'recording';
  recorder.stillSince = null;
  recorder.speeds.clear();
  for (const r of recorder.rows) if (r.speed !== null) recorder.speeds.set(`${r.bus}:${r.module}`, r.speed);
  recorderShow();
}

function recorderArm() {
  recorder.rows = [];
  recorder.lead.clear();
  recorder.state = 'armed';
  recorderShow();
}

function recorderStop() {
  recorder.state = recorder.rows.length ? 'stopped' : 'idle';
  recorderShow();
  recorderPlot();
}

const moving = (speed) => speed !== null && speed !== undefined && speed !== 0;
// A module's rows kept while armed, at most: a still module whose sample never reads both values.
const LEAD_ROWS = 50;

// A row per sample of the plots' watch (the bus view's slow watch of its own is none of the take's).
// Each value comes at its own rate, so a round may read the position without the speed or the
// reverse: the value it did not read is left empty, never made up from an older reading.
function recorderSample(m) {
  if (m.watch !== 'plot') return;
  const key = `${m.bus}:${m.module}`;
  const has = (name) => name in m && m[name] !== null;
  const row = {t: m.t, bus: m.bus, module: m.module, pos: has('pos') ? m.pos : null, speed: has('speed') ? m.speed : null};
  if (recorder.state === 'armed') {
    // The trigger: a module seen still reads a speed. The take opens with the rows since the
    // module was last seen still (at best a sample of both values), so none of the move is lost.
    let lead = recorder.lead.get(key);
    if (row.speed === 0) {
      const complete = row.pos !== null;
      if (!lead || complete || !lead.complete || lead.rows.length >= LEAD_ROWS) {
        recorder.lead.set(key, {complete, rows: [row]});
        return;
      }
    }
    if (!lead) return;
    lead.rows.push(row);
    if (moving(row.speed)) recorderStart(lead.rows);
    else if (lead.rows.length > LEAD_ROWS) recorder.lead.delete(key);
    return;
  }
  if (recorder.state !== 'recording') return;
  recorder.rows.push(row);
  if (row.speed !== null) recorder.speeds.set(key, row.speed);
  if (recorder.autoStop && recorder.triggered && row.speed !== null) {
    // Still: the latest speed read of every module in the take is none, twice in a row.
    const speeds = [...recorder.speeds.values()];
    recorder.stillSince = speeds.every((v) => !moving(v)) ? (recorder.stillSince || 0) + 1 : null;
    if (recorder.stillSince >= 2 * speeds.length) return recorderStop();
  }
  if (recorder.rows.length % 10 === 0) recorderShow();
}

function unitOf(name) {
  const p = (state.params || []).find((q) => q.kind === 'axis' && q.name === name);
  return p && p.unit ? p.unit : '';
}

// One CSV field as RFC 4180 has it: quoted when it holds a comma, a quote or a line break.
function csvField(value) {
  const text = value === null || value === undefined ? '' : String(value);
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

function csvText(header, rows) {
  return [header, ...rows].map((row) => row.map(csvField).join(',')).join('\r\n') + '\r\n';
}

function headerWithUnit(name, unit) {
  return unit ? `${name} (${unit})` : name;
}

function recorderCsv() {
  const header = ['time_ms', 'time', 'elapsed_ms', 'bus', 'module', headerWithUnit('position', unitOf('pos')),
    headerWithUnit('speed', unitOf('speed'))];
  const t0 = recorder.rows.length ? recorder.rows[0].t : 0;
  const rows = recorder.rows.map((r) => {
    const ms = Math.round(r.t * 1000);
    return [ms, new Date(ms).toISOString(), ((r.t - t0) * 1000).toFixed(1), r.bus, r.module, r.pos, r.speed];
  });
  return csvText(header, rows);
}

function saveText(text, type, name) {
  const link = recorderEl('a', {href: URL.createObjectURL(new Blob([text], {type})), download: name});
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

function fileStamp(seconds) {
  return new Date(seconds * 1000).toISOString().replace(/[-:]/g, '').replace(/\.\d+Z$/, 'Z');
}

function recorderExport() {
  if (!recorder.rows.length) return null;
  const text = recorderCsv();
  saveText(text, 'text/csv', `recording-${fileStamp(recorder.rows[0].t)}.csv`);
  return text;
}

function recorderPlot() {
  const target = document.getElementById('rec-plot');
  if (!target || typeof uPlot === 'undefined') return;
  if (recorder.plot) recorder.plot.destroy();
  recorder.plot = null;
  if (!recorder.rows.length) return;
  const keys = [...new Set(recorder.rows.map((r) => `${r.bus}:${r.module}`))];
  const times = [...new Set(recorder.rows.map((r) => r.t))].sort((a, b) => a - b);
  const columns = [times];
  for (const key of keys) {
    const byTime = new Map(recorder.rows.filter((r) => `${r.bus}:${r.module}` === key).map((r) => [r.t, r.pos]));
    columns.push(times.map((t) => (byTime.has(t) ? byTime.get(t) : null)));
  }
  const unit = unitOf('pos');
  const series = [{}].concat(keys.map((key, i) => ({label: `${key} position`, stroke: ['#1f6feb', '#d1202f', '#2a7d3c'][i % 3], spanGaps: true})));
  const width = Math.max(300, target.clientWidth || 600);
  recorder.plot = new uPlot({width, height: 180, title: `recorded position${unit ? ' (' + unit + ')' : ''}`, series,
    scales: {x: {time: true}}, axes: [{}, {size: 80}]}, columns, target);
}

sampleListeners.push(recorderSample);
buildRecorder();

// ---- the history view: the daemon's recorded samples and events ----
// A range is asked for with the plot's width as its point budget, so that a day comes back as fast
// as a minute: each bucket's min and max are drawn as a band. Zooming (drag across a plot, or a
// span button) asks again for the visible range; the events of the range are drawn as lines on
// the time axis and listed below.
const historyView = {
  from: 0, to: 0, follow: true, fields: ['pos', 'speed'], allFields: [], units: {}, data: null, events: [],
  plots: [], bucketMs: 0, points: 0, drawnEvents: 0, queries: 0, asked: 0,
};
const HISTORY_SPANS = [['1 min', 60e3], ['10 min', 600e3], ['1 h', 3600e3], ['1 day', 86400e3], ['7 days', 7 * 86400e3]];
const EVENT_COLOURS = {move: '#1f6feb', stop: '#d1202f', home: '#8e44ad', parameter_write: '#8a6d00', store: '#8a6d00'};

function historyModuleKey() {
  const select = document.getElementById('hist-module');
  return select && select.value ? select.value : state.selected;
}

function buildHistory() {
  const root = document.getElementById('history-panel');
  if (!root) return;
  root.textContent = '';
  root.appendChild(recorderEl('h2', {}, 'History'));
  const bar = recorderEl('div', {class: 'history-bar'});
  const module = recorderEl('select', {id: 'hist-module', 'aria-label': 'module'});
  module.onchange = () => historyRefresh();
  bar.appendChild(module);
  for (const [label, span] of HISTORY_SPANS) {
    const b = recorderEl('button', {'data-span': String(span)}, label);
    b.onclick = () => { historyView.follow = true; historySpan(span); };
    bar.appendChild(b);
  }
  const out = recorderEl('button', {id: 'hist-zoom-out', title: 'twice the span'}, 'Zoom out');
  out.onclick = () => {
    const middle = (historyView.from + historyView.to) / 2, span = historyView.to - historyView.from;
    historyZoom(middle - span, middle + span);
  };
  const refresh = recorderEl('button', {id: 'hist-refresh'}, 'Refresh');
  refresh.onclick = () => historyRefresh();
  const samplesCsv = recorderEl('button', {id: 'hist-csv'}, 'Samples CSV');
  samplesCsv.onclick = () => historyCsv('samples');
  const eventsCsv = recorderEl('button', {id: 'hist-events-csv'}, 'Events CSV');
  eventsCsv.onclick = () => historyCsv('events');
  const status = recorderEl('span', {id: 'hist-status', class: 'rec-status'});
  bar.append(out, refresh, samplesCsv, eventsCsv, status);
  root.append(bar, recorderEl('div', {id: 'hist-fields', class: 'history-bar'}), recorderEl('div', {id: 'hist-plots'}),
    recorderEl('table', {id: 'hist-events', class: 'hist-events'}));
  historyView.to = Date.now();
  historyView.from = historyView.to - HISTORY_SPANS[0][1];
}

// The modules of the scans, as the module list shows them.
function historyModules() {
  const select = document.getElementById('hist-module');
  if (!select) return;
  const keys = [];
  for (const bus of state.buses || []) for (const m of bus.modules || []) keys.push(`${bus.port}:${m.id}`);
  const current = select.value || state.selected;
  if ([...select.options].map((o) => o.value).join() === keys.join()) return;
  select.textContent = '';
  for (const key of keys) select.appendChild(recorderEl('option', {value: key}, `module ${key.replace(':', ' · ')}`));
  if (keys.includes(current)) select.value = current;
}

function historySpan(span) {
  const to = Date.now();
  historyZoom(to - span, to, true);
}

function historyZoom(from, to, follow = false) {
  historyView.from = Math.floor(from);
  historyView.to = Math.ceil(to);
  historyView.follow = follow;
  return historyRefresh();
}

function historyQuery(kind, format) {
  const key = historyModuleKey();
  if (!key) return null;
  const [bus, module] = key.split(':');
  if (historyView.follow) {
    const span = historyView.to - historyView.from;
    historyView.to = Date.now();
    historyView.from = historyView.to - span;
  }
  const range = `from=${historyView.from}&to=${historyView.to}`;
  const csv = format === 'csv' ? '&format=csv' : '';
  if (kind === 'events') return `/api/history/events?${range}&bus=${bus}&module=${module}${csv}`;
  const width = document.getElementById('hist-plots').clientWidth || 800;
  historyView.points = Math.max(50, Math.round(width - 60));
  return `/api/history/samples?bus=${bus}&module=${module}&fields=${historyView.fields.join(',')}&${range}` +
    `&points=${historyView.points}${csv}`;
}

// Whether this daemon keeps a history at all (/api/info says; asked once).
let historyKept = null;
async function historyOn() {
  if (historyKept === null) {
    const reply = await apiFetch('GET', '/api/info');
    const info = reply.ok ? await reply.json().catch(() => ({})) : {};
    historyKept = info.history !== false;
    if (!historyKept) {
      const status = document.getElementById('hist-status');
      status.textContent = 'this orvod keeps no history (--history off)';
      status.dataset.state = 'off';
    }
  }
  return historyKept;
}

async function historyRefresh() {
  historyModules();
  if (!(await historyOn())) return false;
  const samplesPath = historyQuery('samples');
  if (!samplesPath) return false;
  const eventsPath = historyQuery('events');
  const status = document.getElementById('hist-status');
  // Only the latest question's answer is drawn: an earlier one that comes late is dropped.
  const asked = ++historyView.asked;
  const [samples, events] = await Promise.all([apiFetch('GET', samplesPath), apiFetch('GET', eventsPath)]);
  const body = await samples.json().catch(() => ({error: `status ${samples.status}`}));
  const eventBody = await events.json().catch(() => ({events: []}));
  if (asked !== historyView.asked) return false;
  if (!samples.ok) {
    status.textContent = `history: ${body.error}`;
    status.dataset.state = 'error';
    return false;
  }
  historyView.queries += 1;
  historyView.data = body;
  historyView.bucketMs = body.bucketMs;
  historyView.events = eventBody.events || [];
  for (let i = 0; i < body.fields.length; ++i) historyView.units[body.fields[i]] = body.units[i] || '';
  const counted = body.buckets.reduce((n, b) => n + b.count, 0);
  status.textContent = `${new Date(historyView.from).toISOString()} to ${new Date(historyView.to).toISOString()}: ` +
    `${counted} samples in ${body.buckets.length} buckets of ${body.bucketMs} ms, ${historyView.events.length} events`;
  status.dataset.state = 'ok';
  historyFieldChoices();
  historyDraw();
  historyEventList();
  return true;
}

// Which fields are plotted: the daemon names every field it records; position and speed to begin.
async function historyFieldChoices() {
  const root = document.getElementById('hist-fields');
  if (!historyView.allFields.length) {
    const key = historyModuleKey();
    const [bus, module] = key.split(':');
    const reply = await apiFetch('GET', `/api/history/samples?bus=${bus}&module=${module}&points=1&from=0&to=1`);
    if (!reply.ok) return;
    const all = await reply.json();
    historyView.allFields = all.fields;
    for (let i = 0; i < all.fields.length; ++i) historyView.units[all.fields[i]] = all.units[i] || '';
  }
  if (root.childElementCount) return;
  for (const field of historyView.allFields) {
    const label = recorderEl('label', {}, ` ${field}`);
    const box = recorderEl('input', {type: 'checkbox', 'data-field': field});
    box.checked = historyView.fields.includes(field);
    box.onchange = () => {
      historyView.fields = historyView.allFields.filter((f) =>
        root.querySelector(`input[data-field="${f}"]`).checked);
      if (historyView.fields.length) historyRefresh();
    };
    label.prepend(box);
    root.appendChild(label);
  }
}

function eventsPlugin() {
  return {hooks: {draw: [(u) => {
    const ctx = u.ctx;
    let drawn = 0;
    for (const event of historyView.events) {
      const x = u.valToPos(event.t / 1000, 'x', true);
      if (x < u.bbox.left || x > u.bbox.left + u.bbox.width) continue;
      ctx.save();
      ctx.strokeStyle = EVENT_COLOURS[event.kind] || '#889';
      ctx.lineWidth = 1.5 * devicePixelRatio;
      ctx.setLineDash([4 * devicePixelRatio, 3 * devicePixelRatio]);
      ctx.beginPath();
      ctx.moveTo(x, u.bbox.top);
      ctx.lineTo(x, u.bbox.top + u.bbox.height);
      ctx.stroke();
      ctx.fillStyle = ctx.strokeStyle;
      ctx.font = `${10 * devicePixelRatio}px sans-serif`;
      ctx.fillText(event.kind, x + 3 * devicePixelRatio, u.bbox.top + 10 * devicePixelRatio);
      ctx.restore();
      ++drawn;
    }
    historyView.drawnEvents = drawn;
  }]}};
}

function historyDraw() {
  const root = document.getElementById('hist-plots');
  for (const p of historyView.plots) p.destroy();
  historyView.plots = [];
  root.textContent = '';
  const body = historyView.data;
  if (!body || typeof uPlot === 'undefined') return;
  const times = body.buckets.map((b) => (b.first + b.last) / 2000);
  const width = Math.max(300, root.clientWidth || 800);
  body.fields.forEach((field, i) => {
    const unit = body.units[i] ? ` (${body.units[i]})` : '';
    const min = body.buckets.map((b) => b.min[i]);
    const max = body.buckets.map((b) => b.max[i]);
    const holder = recorderEl('div', {class: 'hist-plot', 'data-field': field});
    root.appendChild(holder);
    const plot = new uPlot({
      width, height: 160, title: `${field}${unit}`,
      series: [{}, {label: `min ${field}`, stroke: '#1f6feb', spanGaps: false},
        {label: `max ${field}`, stroke: '#1f6feb', spanGaps: false}],
      bands: [{series: [2, 1], fill: '#1f6feb33'}],
      scales: {x: {time: true, min: historyView.from / 1000, max: historyView.to / 1000}},
      axes: [{}, {label: body.units[i] || '', size: 80}],
      plugins: [eventsPlugin()],
      hooks: {setSelect: [(u) => {
        if (u.select.width < 5) return;
        const from = u.posToVal(u.select.left, 'x') * 1000, to = u.posToVal(u.select.left + u.select.width, 'x') * 1000;
        u.setSelect({left: 0, width: 0, top: 0, height: 0}, false);
        historyZoom(from, to);
      }]},
      cursor: {drag: {x: true, y: false, setScale: false}},
    }, [times, min, max], holder);
    plot.field = field;
    historyView.plots.push(plot);
  });
}

function historyEventList() {
  const table = document.getElementById('hist-events');
  table.textContent = '';
  if (!historyView.events.length) return;
  const head = recorderEl('tr');
  for (const title of ['Time', 'Kind', 'Who', 'Parameter', 'Old', 'New', 'Result', 'Detail']) head.appendChild(recorderEl('th', {}, title));
  table.appendChild(head);
  for (const e of historyView.events) {
    const tr = recorderEl('tr', {'data-kind': e.kind});
    for (const value of [new Date(e.t).toISOString(), e.kind, e.who, e.parameter, e.old, e.new, e.result, e.detail]) {
      tr.appendChild(recorderEl('td', {}, value === null || value === undefined ? '' : String(value)));
    }
    table.appendChild(tr);
  }
}

async function historyCsv(kind) {
  const path = historyQuery(kind, 'csv');
  if (!path) return null;
  const reply = await apiFetch('GET', path);
  const text = await reply.text();
  if (!reply.ok) return null;
  const key = historyModuleKey().replace(':', '-');
  saveText(text, 'text/csv', `history-${kind}-${key}-${fileStamp(historyView.from / 1000)}.csv`);
  return text;
}

buildHistory();
// The scans fill the module list after the page starts: the view follows them.
setInterval(() => { historyModules(); if (historyView.follow && historyModuleKey()) historyRefresh(); }, 5000);
