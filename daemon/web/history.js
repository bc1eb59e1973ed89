// The recorder, a scope on the page: every sample of the watched modules as the WebSocket gives
// it (no window, no thinning), started and stopped by hand or armed to start when a module starts
// moving (and to stop when all are still again), plotted and exported as CSV (RFC 4180: CRLF,
// quoted where needed; time in ms and in ISO 8601; units in the header from the parameter table).
// Below it, the history view of the daemon's recorded samples and events.
'use strict';

const recorder = {
  state: 'idle',  // idle, armed, recording
  rows: [],       // {t, bus, module, pos, speed}: t in seconds since the epoch, as the sample has it
  last: new Map(),  // the latest sample of each module, kept while armed: the take starts with it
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
  recorderShow();
}

function recorderArm() {
  recorder.rows = [];
  recorder.last.clear();
  recorder.state = 'armed';
  recorderShow();
}

function recorderStop() {
  recorder.state = recorder.rows.length ? 'stopped' : 'idle';
  recorderShow();
  recorderPlot();
}

const moving = (sample) => sample.speed !== null && sample.speed !== undefined && sample.speed !== 0;

function recorderSample(m) {
  const row = {t: m.t, bus: m.bus, module: m.module, pos: m.pos, speed: m.speed};
  const key = `${m.bus}:${m.module}`;
  if (recorder.state === 'armed') {
    const before = recorder.last.get(key);
    recorder.last.set(key, row);
    // The trigger: a module that was still is moving. The still sample before it opens the take.
    if (before && !moving(before) && moving(row)) recorderStart([before, row]);
    return;
  }
  if (recorder.state !== 'recording') return;
  recorder.rows.push(row);
  if (recorder.autoStop && recorder.triggered) {
    // Still: the latest sample of every module in the take shows no speed, twice in a row.
    const latest = new Map();
    for (const r of recorder.rows) latest.set(`${r.bus}:${r.module}`, r);
    const still = [...latest.values()].every((r) => !moving(r));
    recorder.stillSince = still ? (recorder.stillSince || 0) + 1 : null;
    if (recorder.stillSince >= 2 * latest.size) return recorderStop();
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
    scales: {x: {time: true}}}, columns, target);
}

sampleListeners.push(recorderSample);
buildRecorder();
