// The orvod dashboard: everything goes through the daemon's WebSocket; a command goes out only when
// the daemon has accepted the token (or needs none).
'use strict';

const state = {
  ws: null, nextId: 1, pending: new Map(), canCommand: false, tokenRequired: false,
  buses: [], params: [], selected: null, watched: new Set(), series: new Map(),
  merged: {t: [], cols: new Map()}, plotBuses: new Set(), granted: new Map(), statusValues: [],
  trafficLines: [], trafficDirty: false, plotDirty: false,
};
// The page's other parts (params-file.js, history.js) hear every sample here.
const sampleListeners = [];
const $ = (id) => document.getElementById(id);

function connect() {
  const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/api/ws`);
  state.ws = ws;
  ws.onopen = () => {
    const token = sessionStorage.getItem('orvod-token');
    if (token) ws.send(JSON.stringify({op: 'auth', token}));
    ws.send(JSON.stringify({op: 'traffic', on: $('traffic-on').checked}));
    start();
  };
  ws.onmessage = (event) => onMessage(JSON.parse(event.data));
  ws.onclose = () => { releaseJog(); setMode(false, 'disconnected'); setTimeout(connect, 1000); };
}

function onMessage(m) {
  if (m.type === 'hello' || m.type === 'auth') {
    setMode(m.authorized);
  } else if (m.type === 'response') {
    const done = state.pending.get(m.id);
    state.pending.delete(m.id);
    if (done) done(m);
  } else if (m.type === 'sample') {
    addSample(m);
    for (const listener of sampleListeners) listener(m);
  } else if (m.type === 'watching') {
    onWatching(m);
  } else if (m.type === 'frame') {
    addTraffic(m);
  } else if (m.type === 'jog') {
    onJog(m);
  } else if (m.type === 'error' && m.op === 'jog') {
    jogStatus(m.error);
  }
}

function request(method, path, body) {
  return new Promise((resolve) => {
    const id = state.nextId++;
    state.pending.set(id, resolve);
    state.ws.send(JSON.stringify({op: 'request', id, method, path, body: body || {}}));
  });
}

// Every command of the page passes here.
function command(method, path, body) {
  if (!state.canCommand) return Promise.resolve({status: 403, body: {error: 'read-only: no token'}});
  return request(method, path, body);
}

function setMode(authorized, text) {
  state.canCommand = !!authorized;
  const mode = $('mode');
  mode.textContent = text || (authorized ? 'commands enabled' : 'read-only');
  mode.className = 'mode ' + (authorized ? 'rw' : 'ro');
  $('token-form').hidden = !state.tokenRequired || !!authorized;
  for (const el of document.querySelectorAll('.command, #stop-all, #params button, #params input')) {
    el.disabled = !authorized;
  }
}

async function start() {
  const info = await request('GET', '/api/info');
  state.tokenRequired = !!(info.body && info.body.tokenRequired);
  $('token-form').hidden = !state.tokenRequired || state.canCommand;
  const params = await request('GET', '/api/parameters');
  state.params = params.body.parameters || [];
  state.statusValues = params.body.statusValues || [];
  buildPlots();
  const buses = await request('GET', '/api/buses');
  state.buses = buses.body || [];
  renderBuses();
  state.plotBuses = new Set();
  sendWatch();
  if (window.busView) busView.start();
  for (const bus of state.buses) if (!bus.modules.length) scan(bus.port);
}

async function scan(port) {
  const el = document.querySelector(`.bus[data-port="${port}"] .scan-state`);
  if (el) el.textContent = 'scanning…';
  const reply = await request('POST', `/api/buses/${port}/scan`, {max: 16});
  const bus = state.buses.find((b) => b.port === port);
  if (bus && reply.body.modules) bus.modules = reply.body.modules;
  renderBuses();
  if (window.busView) busView.start();
}

function renderBuses() {
  const root = $('buses');
  root.textContent = '';
  for (const bus of state.buses) {
    const div = document.createElement('div');
    div.className = 'bus';
    div.dataset.port = bus.port;
    const title = document.createElement('div');
    title.innerHTML = `<b>COM${bus.port}</b> ${bus.device || ''} ${bus.framePort ? 'tcp:' + bus.framePort : ''} `;
    const button = document.createElement('button');
    button.textContent = 'Scan';
    button.className = 'scan';
    button.onclick = () => scan(bus.port);
    title.appendChild(button);
    const status = document.createElement('span');
    status.className = 'scan-state';
    title.appendChild(status);
    div.appendChild(title);
    const list = document.createElement('ul');
    for (const module of bus.modules) {
      const key = `${bus.port}:${module.id}`;
      const li = document.createElement('li');
      li.dataset.id = module.id;
      li.dataset.key = key;
      if (state.selected === key) li.classList.add('selected');
      const watch = document.createElement('input');
      watch.type = 'checkbox';
      watch.title = 'plot this module';
      watch.checked = state.watched.has(key);
      watch.onclick = (event) => { event.stopPropagation(); toggleWatch(key, watch.checked); };
      li.appendChild(watch);
      li.appendChild(document.createTextNode(`module ${module.id} · ${module.version}`));
      li.onclick = () => select(key);
      list.appendChild(li);
    }
    div.appendChild(list);
    root.appendChild(div);
  }
  if (!state.selected) {
    const first = state.buses.find((b) => b.modules.length);
    if (first) { select(`${first.port}:${first.modules[0].id}`); toggleWatch(`${first.port}:${first.modules[0].id}`, true); renderBuses(); }
  }
}

function selectedPath() {
  const [port, id] = state.selected.split(':');
  return `/api/buses/${port}/modules/${id}`;
}

async function select(key) {
  state.selected = key;
  $('module-name').textContent = key.replace(':', ' · ');
  for (const li of document.querySelectorAll('.bus li')) li.classList.toggle('selected', li.dataset.key === key);
  await loadParameters();
}

// A number as the page shows it everywhere: grouped thousands, a minus sign that reads as one.
const fmt = (v) => (v === null || v === undefined ? '—' : Number(v).toLocaleString('en-US'));
const INT32_MIN = -2147483648, INT32_MAX = 2147483647;

function rangeText(p) {
  if (p.minimum === INT32_MIN && p.maximum === INT32_MAX) return 'any';
  return `${fmt(p.minimum)} … ${fmt(p.maximum)}`;
}

function clockText(ms) {
  const d = new Date(ms);
  return d.toLocaleTimeString('en-GB', {hour12: false}) + '.' + String(d.getMilliseconds()).padStart(3, '0');
}

// Each row from the daemon's one parameter table: its unit, meaning, range and access come with
// the value. A read-only value (computed by the module, or its id) is shown, never offered for a
// write; a state (the actual position) is written only after a confirmation.
async function loadParameters() {
  $('params-time').textContent = 'reading…';
  const reply = await request('GET', selectedPath() + '/parameters');
  const readAt = Date.now();
  const body = $('params').querySelector('tbody');
  body.textContent = '';
  for (const p of reply.body || []) {
    const tr = document.createElement('tr');
    tr.dataset.name = p.name;
    tr.dataset.access = p.access;
    tr.innerHTML = '<td class="pname"><b></b> <small></small><div class="meaning"></div></td>' +
      '<td class="value"></td><td class="actions"></td>';
    tr.querySelector('b').textContent = p.name;
    tr.querySelector('small').textContent = `${p.kind} ${p.number}`;
    tr.querySelector('.meaning').innerHTML = '<span></span> · <span class="range"></span>';
    tr.querySelector('.meaning span').textContent = p.meaning;
    tr.querySelector('.range').textContent = rangeText(p);
    tr.title = `${p.name} (${p.kind} parameter ${p.number}, ${p.access}): ${p.meaning}; range ${rangeText(p)}`;
    const cell = tr.querySelector('.value');
    const unit = document.createElement('span');
    unit.className = 'unit';
    unit.textContent = p.unit;
    if (p.readOnly) {
      cell.textContent = p.value !== null ? fmt(p.value) : `— (result ${p.result})`;
      cell.append(' ', unit);
      cell.classList.add('readonly');
      tr.querySelector('.actions').innerHTML = '<span class="badge">read-only</span>';
    } else {
      const input = document.createElement('input');
      input.type = 'number';
      input.value = p.value === null ? '' : p.value;
      input.min = p.minimum;
      input.max = p.maximum;
      input.dataset.name = p.name;
      input.onkeydown = (event) => { if (event.key === 'Enter') setParameter(p, input); };
      cell.append(input, ' ', unit);
      const actions = tr.querySelector('.actions');
      for (const [label, action] of [['Set', () => setParameter(p, input)], ['Store', () => storeParameter(p, 'store')],
        ['Restore', () => storeParameter(p, 'restore').then(loadParameters)]]) {
        const b = document.createElement('button');
        b.textContent = label;
        b.dataset.action = label.toLowerCase();
        b.onclick = action;
        actions.appendChild(b);
      }
    }
    body.appendChild(tr);
  }
  $('params-time').textContent = `read ${clockText(readAt)}`;
  $('params-time').dataset.readAt = readAt;
  setMode(state.canCommand);
}

// Asks in the page (not window.confirm, which would halt the samples and the stop key behind it).
function confirmWrite(text) {
  return new Promise((resolve) => {
    const dialog = $('confirm');
    $('confirm-text').textContent = text;
    dialog.onclose = () => resolve(dialog.returnValue === 'yes');
    dialog.returnValue = '';
    dialog.showModal();
    $('confirm-no').focus();
  });
}

async function setParameter(p, input) {
  const value = Number(input.value);
  if (input.value === '' || !Number.isInteger(value) || value < p.minimum || value > p.maximum) {
    input.style.outline = '2px solid #d1202f';
    input.title = `${p.name}: a whole number from ${rangeText(p)}`;
    return;
  }
  if (p.access === 'state' &&
      !(await confirmWrite(`Write ${p.name} (${p.meaning}) = ${fmt(value)} ${p.unit} on module ${state.selected}? ` +
        'This redefines where the module is; moves after it go from the new value.'))) return;
  const reply = await command('PUT', `${selectedPath()}/parameters/${p.name}?kind=${p.kind}`, {value});
  input.style.outline = reply.status === 200 ? '2px solid #2a7d3c' : '2px solid #d1202f';
  input.title = JSON.stringify(reply.body);
}

function storeParameter(p, action) {
  return command('POST', `${selectedPath()}/parameters/${p.name}/${action}?kind=${p.kind}`);
}

function stopAll() { releaseJog(); command('POST', '/api/stop'); }

// ---- hold-to-jog ----
// A jog turns the module only while its button or arrow key is held: the page renews it every
// JOG_RENEW_MS, and the daemon stops the module when the renewals stop for longer than its deadman
// bound (300 ms unless orvod says otherwise), the socket closes or the page is hidden. Release,
// leaving the button, losing the focus and hiding the page all stop it at once.
const JOG_RENEW_MS = 100;
const jog = {held: null, timer: null};

function jogMessage(speed) {
  const [bus, module] = jog.held.key.split(':').map(Number);
  return JSON.stringify({op: 'jog', bus, module, speed});
}

function holdJog(direction) {
  if (!state.canCommand || !state.selected || !state.ws || state.ws.readyState !== WebSocket.OPEN) return;
  if (jog.held) return;
  const speed = direction * Math.abs(Number($('jog-speed').value));
  if (!speed) return;
  jog.held = {key: state.selected, speed, direction};
  state.ws.send(jogMessage(speed));
  jog.timer = setInterval(() => {
    if (jog.held && state.ws.readyState === WebSocket.OPEN) state.ws.send(jogMessage(jog.held.speed));
  }, JOG_RENEW_MS);
  for (const id of ['jog-left', 'jog-right']) $(id).classList.toggle('held', id === (direction > 0 ? 'jog-right' : 'jog-left'));
  jogStatus('jogging: hold to keep moving');
}

function releaseJog() {
  clearInterval(jog.timer);
  jog.timer = null;
  if (!jog.held) return;
  if (state.ws && state.ws.readyState === WebSocket.OPEN) state.ws.send(jogMessage(0));
  jog.held = null;
  for (const id of ['jog-left', 'jog-right']) $(id).classList.remove('held');
}

function jogStatus(text) { $('jog-state').textContent = text; }

function onJog(m) {
  if (m.state === 'moving') return jogStatus(`jogging module ${m.module} at ${m.speed} steps/s`);
  if (m.state === 'failed') jogStatus(`jog refused: result ${m.result}`);
  else if (m.reason === 'deadman') jogStatus('jog stopped: the daemon heard no renewal in time (press again)');
  else jogStatus(`jog stopped (${m.reason})`);
  // Ended by the daemon: the hold is over until the next press, which clears its deadman.
  if (m.reason !== 'released') releaseJog();
}

function wireJog() {
  for (const [id, direction] of [['jog-left', -1], ['jog-right', 1]]) {
    const button = $(id);
    button.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      holdJog(direction);
    });
    for (const end of ['pointerup', 'pointercancel', 'pointerleave']) {
      button.addEventListener(end, releaseJog);
    }
    // A long touch would open the context menu and end the hold without a pointerup.
    button.addEventListener('contextmenu', (event) => event.preventDefault());
  }
  // The arrow keys jog the selected module while held, except while typing in a field.
  const arrows = {ArrowLeft: -1, ArrowRight: 1};
  document.addEventListener('keydown', (event) => {
    if (!(event.key in arrows) || event.target.tagName === 'INPUT' || event.target.tagName === 'SELECT') return;
    event.preventDefault();
    if (!event.repeat) holdJog(arrows[event.key]);
  });
  document.addEventListener('keyup', (event) => { if (event.key in arrows) releaseJog(); });
  window.addEventListener('blur', releaseJog);
  document.addEventListener('visibilitychange', () => {
    if (!state.ws || state.ws.readyState !== WebSocket.OPEN) return;
    state.ws.send(JSON.stringify({op: 'visibility', hidden: document.hidden}));
    if (document.hidden) releaseJog();
  });
}

function wire() {
  $('token-form').onsubmit = (event) => {
    event.preventDefault();
    const token = $('token').value;
    sessionStorage.setItem('orvod-token', token);
    $('token').value = '';
    state.ws.send(JSON.stringify({op: 'auth', token}));
  };
  $('stop-all').onclick = stopAll;
  $('params-refresh').onclick = () => state.selected && loadParameters();
  $('move-abs').onclick = () => command('POST', selectedPath() + '/move', {position: Number($('move-pos').value)});
  $('move-rel').onclick = () => command('POST', selectedPath() + '/move', {position: Number($('move-pos').value), relative: true});
  wireJog();
  $('stop-one').onclick = () => command('POST', selectedPath() + '/stop');
  $('home').onclick = () => command('POST', selectedPath() + '/home');
  $('rate').onchange = sendWatch;
  $('speed-rate').onchange = sendWatch;
  $('window').onchange = () => { state.plotDirty = true; };
  $('traffic-on').onchange = () => state.ws.send(JSON.stringify({op: 'traffic', on: $('traffic-on').checked}));
  // The stop key works wherever the focus is, except while typing a number.
  document.addEventListener('keydown', (event) => {
    const typing = event.target.tagName === 'INPUT' && event.key === ' ';
    if ((event.key === 'Escape' || event.key === ' ') && !typing) { event.preventDefault(); stopAll(); return; }
    shortcut(event);
  });
  $('keys-help').onclick = () => $('keys').showModal();
  // A page nobody looks at spends no exchanges: its watches end while it is hidden.
  document.addEventListener('visibilitychange', () => {
    if (!state.ws || state.ws.readyState !== WebSocket.OPEN) return;
    if (document.hidden) {
      for (const bus of state.buses) {
        for (const watch of ['plot', 'bus']) state.ws.send(JSON.stringify({op: 'watch', watch, bus: bus.port, modules: []}));
      }
      state.plotBuses = new Set();
    } else {
      sendWatch();
      if (window.busView) busView.start();
    }
  });
  renderShortcuts();
  buildPlots();
  requestAnimationFrame(frame);
}

// Keys beside the stop keys, never while typing or with a modifier held (the browser's own).
const SHORTCUTS = [
  ['r', 'read the parameters again', () => state.selected && loadParameters()],
  ['s', 'scan every bus', () => state.buses.forEach((b) => scan(b.port))],
  ['p', 'plot the module shown, or stop plotting it', () => state.selected && (toggleWatch(state.selected, !state.watched.has(state.selected)), renderBuses())],
  ['w', 'next plot window', () => { const w = $('window'); w.selectedIndex = (w.selectedIndex + 1) % w.options.length; state.plotDirty = true; }],
  ['t', 'traffic view on or off', () => { $('traffic-on').click(); }],
  ['1-9', 'show module 1 to 9 of the list', null],
  ['?', 'this list', () => $('keys').showModal()],
];

function shortcut(event) {
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  const tag = event.target.tagName;
  if (tag === 'INPUT' || tag === 'SELECT' || tag === 'TEXTAREA') return;
  if (/^[1-9]$/.test(event.key)) {
    const items = document.querySelectorAll('.bus li');
    const li = items[Number(event.key) - 1];
    if (li) select(li.dataset.key);
    return;
  }
  const found = SHORTCUTS.find(([key]) => key === event.key.toLowerCase());
  if (found && found[2]) { event.preventDefault(); found[2](); }
}

function renderShortcuts() {
  const list = $('keys-list');
  list.textContent = '';
  for (const [key, what] of [['Esc, Space', 'stop every module'], ...SHORTCUTS]) {
    const dt = document.createElement('dt');
    dt.textContent = key;
    const dd = document.createElement('dd');
    dd.textContent = what;
    list.append(dt, dd);
  }
}

// ---- plots ----
function toggleWatch(key, on) {
  if (on) state.watched.add(key); else state.watched.delete(key);
  buildPlots();
  sendWatch();
}

// The plot's watch, one per bus ("plot"): position and speed at the rates chosen. The daemon
// grants what the bus allows and says so; a bus with no module ticked any more is let go.
function sendWatch() {
  const byBus = new Map();
  for (const key of state.watched) {
    const [port, id] = key.split(':').map(Number);
    if (!byBus.has(port)) byBus.set(port, []);
    byBus.get(port).push(id);
  }
  const rates = {pos: Number($('rate').value), speed: Number($('speed-rate').value)};
  for (const bus of state.plotBuses) {
    if (!byBus.has(bus)) state.ws.send(JSON.stringify({op: 'watch', watch: 'plot', bus, modules: []}));
  }
  state.plotBuses = new Set(byBus.keys());
  for (const [bus, modules] of byBus) state.ws.send(JSON.stringify({op: 'watch', watch: 'plot', bus, modules, rates}));
}

function onWatching(m) {
  if (m.watch === 'plot') {
    state.granted.set(m.bus, m.rates);
    const text = [...state.granted].map(([bus, r]) =>
      `COM${bus}: position ${+r.pos.toFixed(1)} Hz, speed ${+r.speed.toFixed(1)} Hz`).join(' · ');
    $('granted').textContent = text ? `granted ${text}` : '';
  } else if (window.busView) {
    busView.onWatching(m);
  }
}

const COLOURS = ['#1f6feb', '#d1202f', '#2a7d3c', '#8a6d00', '#8e44ad', '#16a085'];
let plots = [];
const windowSeconds = () => Number($('window').value);

// A y axis as wide as its longest label, so that 71,000 and -10,000 are never cut at the left.
function axisSize(u, values, axisIdx, cycleNum) {
  const axis = u.axes[axisIdx];
  if (cycleNum > 1) return axis._size;
  let size = axis.ticks.size + axis.gap;
  const longest = (values || []).reduce((a, v) => (String(v).length > a.length ? String(v) : a), '');
  if (longest) {
    u.ctx.font = axis.font[0];
    size += u.ctx.measureText(longest).width / devicePixelRatio;
  }
  return Math.ceil(size) + 4;
}

function buildPlots() {
  for (const p of plots) p.destroy();
  plots = [];
  const keys = [...state.watched];
  for (const key of keys) {
    if (!state.series.has(key)) state.series.set(key, {t: [], pos: [], speed: []});
    if (!state.merged.cols.has(key)) state.merged.cols.set(key, {pos: state.merged.t.map(() => null), speed: state.merged.t.map(() => null)});
  }
  for (const key of [...state.merged.cols.keys()]) if (!state.watched.has(key)) state.merged.cols.delete(key);
  const width = Math.max(300, $('plot-panel').clientWidth - 30);
  for (const [target, field, label] of [['plot-pos', 'pos', 'position'], ['plot-speed', 'speed', 'speed']]) {
    const unit = statusUnit(field);
    const series = [{}].concat(keys.map((key, i) => ({label: `${key} ${label}`, stroke: COLOURS[i % COLOURS.length], spanGaps: true})));
    const opts = {
      width, height: 200, title: `${label} (${unit})`, series, legend: {show: false},
      scales: {x: {time: true, range: (u, min, max) => [max - windowSeconds(), max]}},
      axes: [{}, {size: axisSize}],
      hooks: {setCursor: [(u) => cursorReadout(u)]},
    };
    const plot = new uPlot(opts, plotData(keys, field), $(target));
    plot.field = field;
    plot.keys = keys;
    plot.readout = $(`cursor-${field}`);
    plots.push(plot);
    cursorReadout(plot);
  }
  $('readouts').textContent = '';
  for (const [i, key] of keys.entries()) {
    const span = document.createElement('span');
    span.id = 'readout-' + key.replace(':', '-');
    span.style.borderLeft = `4px solid ${COLOURS[i % COLOURS.length]}`;
    span.textContent = `${key}: —`;
    $('readouts').appendChild(span);
  }
}

function statusUnit(name) {
  const v = (state.statusValues || []).find((s) => s.name === name);
  return v ? v.unit : '';
}

// Under each plot: the time and every module's value at the cursor, or the latest when the cursor
// is off the plot.
function cursorReadout(u) {
  if (!u.readout) return;
  const times = u.data[0];
  let idx = u.cursor.idx;
  const live = idx === null || idx === undefined;
  if (live) idx = times.length - 1;
  if (idx < 0 || !times.length) { u.readout.textContent = 'no samples yet'; return; }
  const unit = statusUnit(u.field);
  const parts = [`${live ? 'latest' : 'cursor'} ${clockText(times[idx] * 1000)}`];
  u.keys.forEach((key, i) => {
    // The nearest value at or before the cursor: the modules' samples interleave.
    const column = u.data[i + 1];
    let j = idx;
    while (j >= 0 && column[j] === null) --j;
    parts.push(`${key} ${j >= 0 ? fmt(column[j]) : '—'} ${unit}`);
  });
  u.readout.textContent = parts.join(' · ');
  u.readout.dataset.time = times[idx];
}

function plotData(keys, field) {
  return [state.merged.t].concat(keys.map((key) => state.merged.cols.get(key)[field]));
}

// Samples of a round share their time: one row of the merged table per time, a column per module.
function addSample(m) {
  if (window.busView) busView.onSample(m);
  if (m.watch !== 'plot') return;
  const key = `${m.bus}:${m.module}`;
  const s = state.series.get(key);
  if (!s) return;
  const pos = m.pos === undefined ? null : m.pos, speed = m.speed === undefined ? null : m.speed;
  s.t.push(m.t); s.pos.push(pos); s.speed.push(speed);
  const merged = state.merged;
  const last = merged.t.length - 1;
  // Two buses' rounds may end in either order: the plot's times only rise.
  const t = last >= 0 ? Math.max(m.t, merged.t[last]) : m.t;
  if (last < 0 || merged.t[last] !== t) {
    merged.t.push(t);
    for (const col of merged.cols.values()) { col.pos.push(null); col.speed.push(null); }
  }
  const col = merged.cols.get(key);
  const row = merged.t.length - 1;
  col.pos[row] = pos;
  col.speed[row] = speed;
  const readout = $('readout-' + key.replace(':', '-'));
  if (readout) {
    if (pos !== null) readout.dataset.pos = pos;
    if (speed !== null) readout.dataset.speed = speed;
    readout.textContent = `${key}: ${fmt(readout.dataset.pos)} ${statusUnit('pos')} · ${fmt(readout.dataset.speed)} ${statusUnit('speed')}`;
  }
  state.plotDirty = true;
}

// Drops what has left the window, from the merged table and each module's series.
function trimToWindow() {
  const merged = state.merged;
  if (!merged.t.length) return;
  const from = merged.t[merged.t.length - 1] - windowSeconds();
  const cut = (t) => { let n = 0; while (n < t.length && t[n] < from) ++n; return n; };
  const n = cut(merged.t);
  if (n) {
    merged.t.splice(0, n);
    for (const col of merged.cols.values()) { col.pos.splice(0, n); col.speed.splice(0, n); }
  }
  for (const s of state.series.values()) {
    const k = cut(s.t);
    if (k) { s.t.splice(0, k); s.pos.splice(0, k); s.speed.splice(0, k); }
  }
}

// ---- traffic ----
function addTraffic(m) {
  const d = m.decoded;
  let line = `COM${m.bus} ${m.client.padEnd(24)} → ${m.command}  id ${d.id} cmd ${d.cmd} type ${d.type} value ${d.value}`;
  if (m.reply) {
    const r = m.replyDecoded;
    line += `\n${' '.repeat(30)}← ${m.reply}  id ${r.id} status ${r.status} value ${r.value}${r.checksum ? '' : ' BAD CHECKSUM'}`;
  } else {
    line += `  (result ${m.result})`;
  }
  state.trafficLines.push(line);
  if (state.trafficLines.length > 300) state.trafficLines.splice(0, state.trafficLines.length - 300);
  state.trafficDirty = true;
}

// Drawing at most once a frame keeps the page responsive whatever the sample rate.
function frame() {
  if (state.plotDirty) {
    state.plotDirty = false;
    trimToWindow();
    for (const p of plots) { p.setData(plotData(p.keys, p.field)); cursorReadout(p); }
  }
  if (state.trafficDirty) {
    state.trafficDirty = false;
    const pre = $('traffic');
    pre.textContent = state.trafficLines.join('\n');
    pre.scrollTop = pre.scrollHeight;
  }
  requestAnimationFrame(frame);
}

wire();
connect();
