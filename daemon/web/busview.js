// The bus view: every module of every bus with its live state (sampled slowly by a watch of its
// own, "bus"), what each has been through (exchanges, errors, time-outs) and who moved it last, the
// bus's state and counters, and the clients connected. Uses app.js's request, state and helpers.
'use strict';

window.busView = (() => {
  // The values the view shows, each at the rate it needs: the plots sample position and speed fast.
  const RATES = {pos: 2, speed: 2, reached: 1, home: 1, left: 1, right: 1, load: 1, current: 1, alarm: 1};
  const POLL_MS = 1000;
  const GONE_SHOWN = 4;
  const live = new Map();     // "bus:id" -> latest sampled values and the time of each
  const details = new Map();  // bus -> GET /api/buses/B
  const granted = new Map();  // bus -> rates granted to the view's watch
  let timer = null;
  let dirty = false;

  const esc = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
  const unit = (name) => (typeof statusUnit === 'function' ? statusUnit(name) : '');
  const ago = (t) => {
    if (!t) return '';
    const s = Math.max(0, Date.now() / 1000 - t);
    return s < 60 ? `${s.toFixed(0)} s ago` : s < 3600 ? `${(s / 60).toFixed(0)} min ago` : `${(s / 3600).toFixed(1)} h ago`;
  };

  function start() {
    for (const bus of state.buses) {
      const modules = bus.modules.filter((m) => !m.absent).map((m) => m.id);
      state.ws.send(JSON.stringify({op: 'watch', watch: 'bus', bus: bus.port, modules, rates: RATES}));
    }
    if (!timer) {
      timer = setInterval(poll, POLL_MS);
      setInterval(() => { if (dirty) { dirty = false; render(); } }, 250);
    }
    poll();
  }

  async function poll() {
    if (document.hidden || !state.ws || state.ws.readyState !== WebSocket.OPEN) return;
    for (const bus of state.buses) {
      const reply = await request('GET', `/api/buses/${bus.port}`);
      if (reply.status === 200) details.set(bus.port, reply.body);
    }
    $('busview-time').textContent = `counters read ${clockText(Date.now())}`;
    dirty = true;
  }

  function onSample(m) {
    const key = `${m.bus}:${m.module}`;
    const values = live.get(key) || {};
    for (const name of Object.keys(RATES)) {
      if (name in m) values[name] = {value: m[name], t: m.t};
    }
    live.set(key, values);
    dirty = true;
  }

  function onWatching(m) {
    granted.set(m.bus, m.rates);
    dirty = true;
  }

  function cell(values, name, cls = '') {
    const v = values[name];
    if (!v) return `<td class="num ${cls}" data-field="${name}">—</td>`;
    const title = `${name}: read ${clockText(v.t * 1000)}`;
    return `<td class="num ${cls}" data-field="${name}" title="${esc(title)}">${v.value === null ? '?' : esc(fmt(v.value))}</td>`;
  }

  function flag(values, name, on, off = '') {
    const v = values[name];
    if (!v || v.value === null) return `<td data-field="${name}">—</td>`;
    return `<td data-field="${name}" class="${v.value ? 'on' : ''}">${v.value ? on : off}</td>`;
  }

  function lastMotion(m) {
    if (!m || !m.lastMotion) return '<td class="who">—</td>';
    const l = m.lastMotion;
    // A stop carries no value worth showing; a move its target, a rotation its speed.
    const what = l.command === 'Stop' ? l.command : `${l.command} ${fmt(l.value)}`;
    return `<td class="who" title="${esc(`${what} by ${l.client}, ${clockText(l.t * 1000)}`)}">${esc(what)}` +
      `<br><small>${esc(l.client)} · ${esc(ago(l.t))}</small></td>`;
  }

  function busHtml(bus) {
    const d = details.get(bus.port) || {};
    const st = d.stats || {};
    const g = granted.get(bus.port);
    const counters = [['exchanges', st.exchanges], ['stops', st.stops], ['refused', st.refusedExchanges],
      ['stray replies', st.strayReplies], ['late replies', st.lateReplies], ['bad checksums', st.badChecksum],
      ['reopened', st.reopened], ['longest exchange', st.maxExchangeMs === undefined ? undefined : `${st.maxExchangeMs.toFixed(1)} ms`]]
      .filter(([, v]) => v !== undefined).map(([k, v]) => `<span>${esc(k)} <b>${esc(typeof v === 'number' ? fmt(v) : v)}</b></span>`).join('');
    const stateName = d.state || bus.state || '?';
    let html = `<div class="bv-bus" data-port="${bus.port}"><div class="bv-head"><b>COM${bus.port}</b> ` +
      `<span class="bv-state bv-${esc(stateName)}">${esc(stateName)}</span> ${esc(bus.device || '')} · ${esc(fmt(bus.baud))} baud` +
      `${bus.framePort ? ' · frames on tcp:' + bus.framePort : ''}<span class="bv-counters">${counters}</span></div>`;
    const byId = new Map((d.modules || []).map((m) => [m.id, m]));
    html += '<table class="bv-modules"><thead><tr><th>Module</th>' +
      `<th>Position<br><small>${esc(unit('pos'))}</small></th><th>Speed<br><small>${esc(unit('speed'))}</small></th>` +
      '<th>Moving</th><th>Reached</th><th>Home</th><th>Left</th><th>Right</th>' +
      `<th>Load</th><th>Current<br><small>${esc(unit('current'))}</small></th><th>Alarm</th>` +
      '<th>Exch.</th><th>Errors</th><th>Time-outs</th><th>Moved last by</th></tr></thead><tbody>';
    for (const m of bus.modules) {
      const key = `${bus.port}:${m.id}`;
      const values = live.get(key) || {};
      const a = byId.get(m.id) || {};
      const speed = values.speed;
      const moving = speed && speed.value !== null ? (speed.value !== 0 ? '<td class="on" data-field="moving">moving</td>' : '<td data-field="moving">still</td>') : '<td data-field="moving">—</td>';
      const alarm = values.alarm && values.alarm.value ? ' alarm' : '';
      html += `<tr data-key="${key}" class="${state.selected === key ? 'selected' : ''}${m.absent ? ' absent' : ''}${alarm}">` +
        `<td><b>${m.id}</b> <small>${esc(m.version || '')}${m.absent ? ' · missed the last scan' : ''}</small></td>` +
        cell(values, 'pos') + cell(values, 'speed') + moving +
        flag(values, 'reached', 'yes', 'no') + flag(values, 'home', 'on') + flag(values, 'left', 'on') + flag(values, 'right', 'on') +
        cell(values, 'load') + cell(values, 'current') + cell(values, 'alarm', alarm ? 'bad' : '') +
        `<td class="num">${esc(fmt(a.exchanges || 0))}</td><td class="num ${a.errors ? 'bad' : ''}">${esc(fmt(a.errors || 0))}</td>` +
        `<td class="num ${a.timeouts ? 'bad' : ''}">${esc(fmt(a.timeouts || 0))}</td>` + lastMotion(a) + '</tr>';
    }
    html += '</tbody></table>';
    if (g) html += `<div class="read-time">sampled at ${Object.entries(g).map(([k, v]) => `${esc(k)} ${+v.toFixed(2)} Hz`).join(', ')}</div>`;
    // Every client connected, and the few gone most lately (a frame client per connection adds up).
    const all = d.clients || [];
    const gone = all.filter((c) => !c.connected);
    const clients = all.filter((c) => c.connected).concat(gone.slice(0, GONE_SHOWN));
    html += '<table class="bv-clients"><thead><tr><th>Client</th><th>Address</th><th></th><th>Exch.</th><th>Last sent</th></tr></thead><tbody>';
    for (const c of clients) {
      const l = c.last;
      const last = l ? `${esc(l.command)} → module ${l.module} value ${esc(fmt(l.value))} · result ${l.result} · ${esc(ago(l.t))}` : '—';
      html += `<tr class="${c.connected ? '' : 'gone'}" title="${esc(c.name)}"><td>${esc(c.kind)}</td><td>${esc(c.address)}</td>` +
        `<td>${c.connected ? 'connected' : 'gone'}</td><td class="num">${esc(fmt(c.exchanges))}</td><td>${last}</td></tr>`;
    }
    if (gone.length > GONE_SHOWN) html += `<tr class="gone"><td colspan="5">and ${gone.length - GONE_SHOWN} more gone</td></tr>`;
    if (!clients.length) html += '<tr><td colspan="5">no client yet</td></tr>';
    html += '</tbody></table></div>';
    return html;
  }

  function render() {
    const root = $('busview');
    root.innerHTML = state.buses.map(busHtml).join('');
    for (const tr of root.querySelectorAll('.bv-modules tr[data-key]')) tr.onclick = () => select(tr.dataset.key);
  }

  return {start, onSample, onWatching, render};
})();
