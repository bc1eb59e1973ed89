// The plant page in the system's headless Chromium: a real mosquitto, a real orvod with
// --mqtt-plant on the real simulator, and made-up machines published with mosquitto_pub. Checks
// modules in numeric order (1/2 before 1/10), machines with problems first, a machine whose
// heartbeat stopped marked stale within a few seconds while the live one is not, units, and the
// search.
// Usage: node plant.test.mjs ORVOD ORVO_SIM MOSQUITTO MOSQUITTO_PUB
import {execFileSync} from 'node:child_process';
import net from 'node:net';
import assert from 'node:assert/strict';
import {mkdtempSync, writeFileSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {CHROMIUM, DEADLINE_MS, children, loadPuppeteer, start, untilTrue} from './harness.mjs';

const [orvodPath, simPath, mosquittoPath, pubPath] = process.argv.slice(2);
const puppeteer = await loadPuppeteer();

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

function accepting(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.end(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'orvo-plant-'));
  const brokerPort = await freePort();
  writeFileSync(join(dir, 'mosquitto.conf'), `listener ${brokerPort} 127.0.0.1\nallow_anonymous true\n`);
  start(mosquittoPath, ['-c', join(dir, 'mosquitto.conf')]);
  await untilTrue('mosquitto listening', () => accepting(brokerPort));
  const publish = (topic, payload) => execFileSync(pubPath, ['-h', '127.0.0.1', '-p', String(brokerPort), '-q', '1',
    '-r', '-t', topic, '-m', typeof payload === 'string' ? payload : JSON.stringify(payload)]);

  // Made-up machines: cell-9 with modules 1/1, 1/2 and 1/10 and one heartbeat that is not said
  // again; cell-down offline; a machine named like cell-9 but live, the real one (m1).
  const now = Date.now();
  publish('orvo/cell-9/availability', 'online');
  publish('orvo/cell-9/heartbeat', {ts: now, interval: 1, buses: {'1': 'up'}});
  for (const module of [10, 2, 1]) {
    publish(`orvo/cell-9/1/${module}/status`, {machine: 'cell-9', bus: 1, module, version: 'ORVO1.00', sampled: now,
      result: 100, meaning: 'success', online: true, stale: false,
      status: {pos: module * 100, speed: 0, moving: 0, load: 7, current: 300, left: 0, right: module === 2 ? 1 : 0, home: 0}});
  }
  publish('orvo/cell-down/availability', 'offline');

  const sim = start(simPath, ['--ids', '1,2']);
  const device = await sim.nextLine();
  const daemon = start(orvodPath, ['--bus', `port=1,device=${device},tcp=0`, '--http', '0', '--mqtt',
    `mqtt://127.0.0.1:${brokerPort}`, '--mqtt-machine', 'm1', '--mqtt-plant', '--mqtt-scan', '2', '--mqtt-rate', '10',
    '--history', join(dir, 'orvod-history.sqlite3')]);
  let http = 0;
  for (let line = await daemon.nextLine(); line !== 'ready'; line = await daemon.nextLine()) {
    const words = line.split(' ');
    if (words[0] === 'http') http = Number(words[1]);
  }

  const browser = await puppeteer.launch({executablePath: CHROMIUM, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--window-size=1400,1000']});
  try {
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(`http://127.0.0.1:${http}/plant.html`);
    const rows = (machine) => page.$$eval(`section[data-machine="${machine}"] tr[data-key]`,
      (trs) => trs.map((tr) => ({key: tr.dataset.key, stale: tr.classList.contains('stale'), text: tr.textContent})));
    await page.waitForFunction(() => document.querySelectorAll('section[data-machine="m1"] tr[data-key]').length === 2 &&
      document.querySelectorAll('section[data-machine="cell-9"] tr[data-key]').length === 3, {timeout: DEADLINE_MS});

    // Numeric order, the module at a limit switch first among cell-9's.
    assert.deepEqual((await rows('m1')).map((r) => r.key), ['1/1', '1/2']);
    assert.deepEqual((await rows('cell-9')).map((r) => r.key).filter((k) => k !== '1/2'), ['1/1', '1/10']);
    // Units from the daemon's table.
    assert.match((await rows('m1'))[0].text, /steps/);

    // cell-9's heartbeat is not said again: its rows turn stale within a few seconds; m1's stay live.
    await page.waitForFunction(() => [...document.querySelectorAll('section[data-machine="cell-9"] tr[data-key]')]
      .every((tr) => tr.classList.contains('stale')), {timeout: DEADLINE_MS});
    assert.ok((await rows('m1')).every((r) => !r.stale), 'the live machine shown stale');
    assert.match(await page.$eval('section[data-machine="cell-9"] .state', (e) => e.textContent), /away/);
    // Now sorted by modules' own state again: all three stale, 1/2 at its limit switch first.
    assert.deepEqual((await rows('cell-9')).map((r) => r.key), ['1/2', '1/1', '1/10']);

    // Problems first: the offline and the silent machine before the live one.
    const order = await page.$$eval('section[data-machine]', (s) => s.map((e) => e.dataset.machine));
    assert.ok(order.indexOf('m1') > order.indexOf('cell-down') && order.indexOf('m1') > order.indexOf('cell-9'),
      `order ${order}`);

    // The search narrows the cards; cleared, every machine is back.
    await page.type('#search', 'cell-9');
    await page.waitForFunction(() => document.querySelectorAll('section[data-machine]').length === 1, {timeout: DEADLINE_MS});
    assert.deepEqual(await page.$$eval('section[data-machine]', (s) => s.map((e) => e.dataset.machine)), ['cell-9']);
    await page.$eval('#search', (el) => { el.value = ''; el.dispatchEvent(new Event('input')); });
    await page.select('#filter', 'problems');
    await page.waitForFunction(() => !document.querySelector('section[data-machine="m1"]'), {timeout: DEADLINE_MS});
    assert.deepEqual(pageErrors, []);
  } finally {
    await browser.close();
    for (const child of children) child.kill('SIGTERM');
    rmSync(dir, {recursive: true, force: true});
  }
  console.log('plant page: all checks passed');
}

main().catch((error) => {
  console.error(error);
  for (const child of children) child.kill('SIGKILL');
  process.exit(1);
});
