// The orvod dashboard: everything goes through the daemon's WebSocket; a command goes out only when
// the daemon has accepted the token (or needs none).
'use strict';

const state = {
  ws: null, nextId: 1, pending: new Map(), canCommand: false, tokenRequired: false,
  buses: [], params: [], selected: null, watched: new Set(), series: new Map(),
  trafficLines: [], trafficDirty: false, plotDirty: false,
};
const WINDOW_S = 20;  // seconds of motion kept in the plot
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
  ws.onclose = () => { setMode(false, 'disconnected'); setTimeout(connect, 1000); };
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
  } else if (m.type === 'frame') {
    addTraffic(m);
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
  const buses = await request('GET', '/api/buses');
  state.buses = buses.body || [];
  renderBuses();
  for (const bus of state.buses) if (!bus.modules.length) scan(bus.port);
}

async function scan(port) {
  const el = document.querySelector(`.bus[data-port="${port}"] .scan-state`);
  if (el) el.textContent = 'scanning…';
  const reply = await request('POST', `/api/buses/${port}/scan`, {max: 16});
  const bus = state.buses.find((b) => b.port === port);
  if (bus && reply.body.modules) bus.modules = reply.body.modules;
  renderBuses();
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
      '<td class="value"></td><td class="unit"></td><td class="actions"></td>';
    tr.querySelector('b').textContent = p.name;
    tr.querySelector('small').textContent = `${p.kind} ${p.number}`;
    tr.querySelector('.meaning').innerHTML = '<span></span> · <span class="range"></span>';
    tr.querySelector('.meaning span').textContent = p.meaning;
    tr.querySelector('.range').textContent = rangeText(p);
    tr.querySelector('.unit').textContent = p.unit;
    tr.title = `${p.name} (${p.kind} parameter ${p.number}, ${p.access}): ${p.meaning}; range ${rangeText(p)}`;
    const cell = tr.querySelector('.value');
    if (p.readOnly) {
      cell.textContent = p.value !== null ? fmt(p.value) : `— (result ${p.result})`;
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
      cell.appendChild(input);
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

function stopAll() { command('POST', '/api/stop'); }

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
  $('jog-right').onclick = () => command('POST', selectedPath() + '/rotate', {velocity: Math.abs(Number($('jog-speed').value))});
  $('jog-left').onclick = () => command('POST', selectedPath() + '/rotate', {velocity: -Math.abs(Number($('jog-speed').value))});
  $('stop-one').onclick = () => command('POST', selectedPath() + '/stop');
  $('home').onclick = () => command('POST', selectedPath() + '/home');
  $('rate').onchange = sendWatch;
  $('traffic-on').onchange = () => state.ws.send(JSON.stringify({op: 'traffic', on: $('traffic-on').checked}));
  // The stop key works wherever the focus is, except while typing a number.
  document.addEventListener('keydown', (event) => {
    const typing = event.target.tagName === 'INPUT' && event.key === ' ';
    if ((event.key === 'Escape' || event.key === ' ') && !typing) { event.preventDefault(); stopAll(); }
  });
  buildPlots();
  requestAnimationFrame(frame);
}

// ---- plots ----
function toggleWatch(key, on) {
  if (on) state.watched.add(key); else state.watched.delete(key);
  buildPlots();
  sendWatch();
}

function sendWatch() {
  // One watch per bus; this page watches the buses of the modules ticked.
  const byBus = new Map();
  for (const key of state.watched) {
    const [port, id] = key.split(':').map(Number);
    if (!byBus.has(port)) byBus.set(port, []);
    byBus.get(port).push(id);
  }
  const rate = Number($('rate').value);
  if (!byBus.size) state.ws.send(JSON.stringify({op: 'watch', bus: 0, modules: [], rate}));
  for (const [bus, modules] of byBus) state.ws.send(JSON.stringify({op: 'watch', bus, modules, rate}));
}

const COLOURS = ['#1f6feb', '#d1202f', '#2a7d3c', '#8a6d00', '#8e44ad', '#16a085'];
let plots = [];

function buildPlots() {
  for (const p of plots) p.destroy();
  plots = [];
  const keys = [...state.watched];
  for (const key of keys) if (!state.series.has(key)) state.series.set(key, {t: [], pos: [], speed: []});
  const width = Math.max(300, $('plot-panel').clientWidth - 30);
  for (const [target, field, label] of [['plot-pos', 'pos', 'position'], ['plot-speed', 'speed', 'speed']]) {
    const series = [{}].concat(keys.map((key, i) => ({label: `${key} ${label}`, stroke: COLOURS[i % COLOURS.length], spanGaps: true})));
    const plot = new uPlot({width, height: 200, title: label, series, scales: {x: {time: true}}}, plotData(keys, field), $(target));
    plot.field = field;
    plots.push(plot);
  }
  $('readouts').textContent = '';
  for (const key of keys) {
    const span = document.createElement('span');
    span.id = 'readout-' + key.replace(':', '-');
    span.textContent = `${key}: —`;
    $('readouts').appendChild(span);
  }
}

// The modules' samples arrive separately: the plot's x is the union, each series with gaps.
function plotData(keys, field) {
  const times = [];
  for (const key of keys) for (const t of state.series.get(key).t) times.push(t);
  times.sort((a, b) => a - b);
  const columns = [times];
  for (const key of keys) {
    const s = state.series.get(key);
    const byTime = new Map(s.t.map((t, i) => [t, s[field][i]]));
    columns.push(times.map((t) => (byTime.has(t) ? byTime.get(t) : null)));
  }
  return columns;
}

function addSample(m) {
  const key = `${m.bus}:${m.module}`;
  const s = state.series.get(key);
  if (!s) return;
  s.t.push(m.t); s.pos.push(m.pos); s.speed.push(m.speed);
  while (s.t.length && s.t[0] < m.t - WINDOW_S) { s.t.shift(); s.pos.shift(); s.speed.shift(); }
  const readout = $('readout-' + key.replace(':', '-'));
  if (readout) {
    readout.textContent = `${key}: pos ${m.pos} speed ${m.speed}`;
    readout.dataset.pos = m.pos;
    readout.dataset.speed = m.speed;
  }
  state.plotDirty = true;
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
    const keys = [...state.watched];
    for (const p of plots) p.setData(plotData(keys, p.field));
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
