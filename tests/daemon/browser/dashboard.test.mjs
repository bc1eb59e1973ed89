// The dashboard in the system's headless Chromium against the real orvod on the real simulator:
// the scan, a parameter edited in place, a move drawn while the position rises, the stop button,
// hold-to-jog (held, released, stopped by the daemon's deadman and by a cut WebSocket), a killed
// frame client's rotation stopped, the stop key, units, read-only values and the confirmation of a
// position write, the plots' axes, window and cursor read-outs, the bus view with its modules and
// clients, the layout at 1280 and 1920 pixels (screenshots kept), the read-only page without the
// token, and a WebSocket from a foreign page.
// Usage: node dashboard.test.mjs ORVOD ORVO_SIM SCREENSHOT.png
import {spawn} from 'node:child_process';
import {createInterface} from 'node:readline';
import assert from 'node:assert/strict';
import {CHROMIUM, DEADLINE_MS, children, frameExchange, loadPuppeteer, makeFrame, start, startDaemon as startOn,
  stopChild, untilTrue} from './harness.mjs';

const [, simPath, screenshotPath] = process.argv.slice(2);  // orvod's path the harness takes
const puppeteer = await loadPuppeteer();

// orvod on the simulated bus, keeping no history.
const startDaemon = (device, env = {}) => startOn(device, env, ['--history', 'off']);
const frameHex = (...fields) => makeFrame(...fields).toString('hex');

const ROTATE_RIGHT = 1, SET_AXIS = 5, GET_AXIS = 6, MAX_SPEED = 4, ACTUAL_SPEED = 3, ACTUAL_POS = 1;

async function main() {
  const sim = start(simPath, ['--ids', '1,2']);
  const device = await sim.nextLine();
  sim.stdin.write('version 2 TEST2.01\n');
  assert.match(await sim.nextLine(), /^ok/);
  const {daemon, frame, http} = await startDaemon(device);
  const url = `http://127.0.0.1:${http}/`;
  const browser = await puppeteer.launch({executablePath: CHROMIUM, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--window-size=1400,1000']});
  try {
    const page = await browser.newPage();
    await page.setViewport({width: 1400, height: 1000});
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    // Failed loads are told by their responses, with their addresses; the browser's own favicon
    // request is none of the page's.
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) pageErrors.push(m.text());
    });
    page.on('response', (r) => {
      if (r.status() >= 400 && !r.url().endsWith('/favicon.ico')) pageErrors.push(`${r.status()} ${r.url()}`);
    });
    await page.goto(url);

    // The scan: both modules with their versions.
    await page.waitForFunction(() => document.querySelectorAll('.bus li').length === 2, {timeout: DEADLINE_MS});
    const modules = await page.$$eval('.bus li', (items) => items.map((li) => li.textContent));
    assert.deepEqual(modules, ['module 1 · ORVO1.00', 'module 2 · TEST2.01']);
    await page.waitForFunction(() => document.querySelector('#mode').textContent === 'commands enabled',
      {timeout: DEADLINE_MS});

    // A parameter edited in place reaches the module.
    const input = 'tr[data-name="maxspeed"] input';
    await page.waitForSelector(input, {timeout: DEADLINE_MS});
    await page.$eval(input, (el) => { el.value = ''; });
    await page.type(input, '4321');
    await page.focus(input);
    await page.keyboard.press('Enter');
    await untilTrue('max speed 4321 in the simulator', async () => await frameExchange(frame, 1, GET_AXIS, MAX_SPEED) === 4321);

    // Module 2 plotted beside it, turned by another host program through the frame port.
    await page.click('.bus li[data-id="2"] input[type=checkbox]');
    await page.waitForSelector('#readout-3-2', {timeout: DEADLINE_MS});
    await frameExchange(frame, 2, ROTATE_RIGHT, 0, 1500);

    // Long tasks (50 ms and more) on the page's main thread while samples stream at 50 Hz: told,
    // not judged here (a figure of time; the stop below must simply work during the stream).
    await page.evaluate(() => {
      window.longTasks = [];
      new PerformanceObserver((list) => window.longTasks.push(...list.getEntries().map((e) => e.duration)))
        .observe({type: 'longtask'});
    });

    // A move: the readout's position rises and the plot fills while it goes on.
    await page.$eval('#move-pos', (el) => { el.value = '200000'; });
    await page.click('#move-abs');
    await page.waitForFunction(() => Number(document.querySelector('#readout-3-1')?.dataset.pos) > 3000,
      {timeout: DEADLINE_MS});
    const risen = await page.evaluate(() => Number(document.querySelector('#readout-3-1').dataset.pos));
    await page.waitForFunction((from) => Number(document.querySelector('#readout-3-1').dataset.pos) > from + 2000,
      {timeout: DEADLINE_MS}, risen);
    const points = await page.evaluate(() => plots[0].data.slice(1).map((s) => s.filter((v) => v !== null).length));
    assert.ok(points.length === 2 && points.every((n) => n > 10), `the position plot holds ${points} points`);
    await page.waitForFunction(() => document.querySelector('#traffic').textContent.includes('dashboard'),
      {timeout: DEADLINE_MS});
    await page.screenshot({path: screenshotPath});
    const samples = await page.evaluate(() => state.series.get('3:1').t.length);
    const longTasks = await page.evaluate(() => window.longTasks);
    console.log(`dashboard: ${samples} samples of module 1 kept, ${longTasks.length} long tasks during the stream` +
      (longTasks.length ? ` (longest ${Math.max(...longTasks).toFixed(0)} ms)` : ''));

    // The stop button stops it.
    await page.click('#stop-all');
    for (const id of [1, 2]) {
      await untilTrue(`module ${id} stopped by the button`,
        async () => await frameExchange(frame, id, GET_AXIS, ACTUAL_SPEED) === 0);
    }
    await page.waitForFunction(() => document.querySelector('#readout-3-1').dataset.speed === '0', {timeout: DEADLINE_MS});

    // Hold-to-jog: it turns while the button is held, past many times the daemon's deadman bound,
    // and stops on release.
    const speedOf = (id) => frameExchange(frame, id, GET_AXIS, ACTUAL_SPEED);
    await page.evaluate(() => {
      window.jogsSent = 0;
      const send = state.ws.send.bind(state.ws);
      state.ws.send = (text) => { if (JSON.parse(text).op === 'jog') window.jogsSent++; send(text); };
    });
    const jogButton = await page.$('#jog-right');
    const box = await jogButton.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await untilTrue('module 1 jogging while held', async () => await speedOf(1) > 0);
    // Ten renewals are a second held: three times the deadman bound.
    await page.waitForFunction(() => window.jogsSent >= 10, {timeout: DEADLINE_MS});
    assert.ok(await speedOf(1) > 0, 'the held jog stopped while its renewals came');
    await page.mouse.up();
    await untilTrue('module 1 stopped on release', async () => await speedOf(1) === 0);

    // The arrow key, held and released.
    await page.focus('#jog-right');
    await page.keyboard.down('ArrowLeft');
    await untilTrue('module 1 jogging left while the key is held', async () => await speedOf(1) < 0);
    await page.keyboard.up('ArrowLeft');
    await untilTrue('module 1 stopped on the key\'s release', async () => await speedOf(1) === 0);

    // Held, but the page's renewals stop (a page that hangs): the daemon's deadman stops it, and
    // the page says so.
    await page.mouse.down();
    await untilTrue('module 1 jogging again', async () => await speedOf(1) > 0);
    await page.evaluate(() => clearInterval(jog.timer));
    await untilTrue('module 1 stopped by the deadman', async () => await speedOf(1) === 0);
    await page.waitForFunction(() => document.querySelector('#jog-state').textContent.includes('renewal'),
      {timeout: DEADLINE_MS});
    await page.mouse.up();

    // Held while the WebSocket is cut: the daemon stops it, with no word from the page.
    await page.mouse.down();
    await untilTrue('module 1 jogging before the cut', async () => await speedOf(1) > 0);
    await page.evaluate(() => { state.ws.onclose = null; jog.held = null; clearInterval(jog.timer); state.ws.close(); });
    await untilTrue('module 1 stopped after the cut', async () => await speedOf(1) === 0);
    await page.mouse.up();
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#mode').textContent === 'commands enabled',
      {timeout: DEADLINE_MS});
    await page.waitForFunction(() => document.querySelectorAll('.bus li').length === 2, {timeout: DEADLINE_MS});
    // The reloaded page plots the first module only: module 2 is ticked again for the plots' checks.
    await page.waitForSelector('#readout-3-1', {timeout: DEADLINE_MS});
    await page.click('.bus li[data-id="2"] input[type=checkbox]');
    await page.waitForSelector('#readout-3-2', {timeout: DEADLINE_MS});

    // A frame client that set a module rotating is killed: under the default policy the module stops.
    const client = spawn(process.execPath, ['-e', `
      const socket = require('node:net').connect(${frame}, '127.0.0.1');
      socket.on('connect', () => socket.write(Buffer.from(process.argv[1], 'hex')));
      socket.on('data', () => console.log('rotating'));`, frameHex(2, ROTATE_RIGHT, 0, 1800)],
    {stdio: ['ignore', 'pipe', 'inherit']});
    children.push(client);
    await new Promise((resolve) => createInterface({input: client.stdout}).once('line', resolve));
    await untilTrue('module 2 turned by the frame client', async () => await speedOf(2) > 0);
    client.kill('SIGKILL');
    await untilTrue('module 2 stopped once its frame client was killed', async () => await speedOf(2) === 0);

    // The Escape key stops, wherever the focus is.
    await page.click('.bus li[data-id="1"]');
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await untilTrue('module 1 jogging', async () => await speedOf(1) > 0);
    await page.focus('#move-pos');
    await page.keyboard.press('Escape');
    await untilTrue('module 1 stopped by the key', async () => await speedOf(1) === 0);
    await page.mouse.up();
    assert.deepEqual(pageErrors, []);

    // No token is configured: no token field.
    assert.equal(await page.$eval('#token-form', (el) => el.hidden), true);

    // Every parameter with its meaning and range, units where the module has them.
    const rows = await page.$$eval('#params tbody tr', (trs) => trs.map((tr) => ({
      name: tr.dataset.name, access: tr.dataset.access, unit: tr.querySelector('.unit').textContent,
      meaning: tr.querySelector('.meaning').textContent, inputs: tr.querySelectorAll('input, button').length})));
    const unitOf = Object.fromEntries(rows.map((r) => [r.name, r.unit]));
    assert.deepEqual([unitOf.pos, unitOf.maxspeed, unitOf.accel, unitOf.maxcurrent, unitOf.current],
      ['steps', 'steps/s', 'steps/s^2', 'mA', 'mA']);
    for (const r of rows) assert.match(r.meaning, /\w+ · (any|-?[\d,]+ … [\d,]+)$/, `${r.name}: meaning and range`);
    // Read-only values are shown and offered for no write: the alarm flags and the module id among them.
    const readOnly = rows.filter((r) => r.access === 'read-only');
    assert.ok(['alarm', 'id', 'target', 'speed'].every((n) => readOnly.some((r) => r.name === n)), 'alarm and id are read-only');
    assert.deepEqual(readOnly.filter((r) => r.inputs), [], 'a read-only value is editable');
    assert.ok(rows.filter((r) => r.access !== 'read-only').every((r) => r.inputs === 4), 'a setting without its input and buttons');
    // Set, Store and Restore on one line, inside the panel.
    const line = await page.$eval('tr[data-name="maxspeed"] .actions', (td) => {
      const tops = [...td.querySelectorAll('button')].map((b) => b.getBoundingClientRect().top);
      const panel = document.querySelector('#module-panel').getBoundingClientRect();
      return {tops, right: td.querySelector('button:last-child').getBoundingClientRect().right, panelRight: panel.right};
    });
    assert.ok(line.tops.every((t) => t === line.tops[0]), `Set/Store/Restore wrap: ${line.tops}`);
    assert.ok(line.right <= line.panelRight, 'Restore outside the panel');

    // Writing the actual position asks first; cancelled, nothing is written; confirmed, it is.
    await untilTrue('module 1 still', async () => await frameExchange(frame, 1, GET_AXIS, ACTUAL_SPEED) === 0);
    const before = await frameExchange(frame, 1, GET_AXIS, ACTUAL_POS);
    const posInput = 'tr[data-name="pos"] input';
    await page.$eval(posInput, (el) => { el.value = '71000'; });
    await page.click('tr[data-name="pos"] button[data-action="set"]');
    await page.waitForSelector('#confirm[open]', {timeout: DEADLINE_MS});
    assert.match(await page.$eval('#confirm-text', (el) => el.textContent), /pos .*71,000 steps/);
    await page.click('#confirm-no');
    await page.waitForFunction(() => !document.querySelector('#confirm').open, {timeout: DEADLINE_MS});
    assert.equal(await frameExchange(frame, 1, GET_AXIS, ACTUAL_POS), before, 'a cancelled write reached the module');
    await page.click('tr[data-name="pos"] button[data-action="set"]');
    await page.waitForSelector('#confirm[open]', {timeout: DEADLINE_MS});
    await page.click('#confirm-yes');
    await untilTrue('position 71000 written', async () => await frameExchange(frame, 1, GET_AXIS, ACTUAL_POS) === 71000);
    // The table's values carry the time they were read; a refresh reads them again.
    const readAt = await page.$eval('#params-time', (el) => Number(el.dataset.readAt));
    await page.click('#params-refresh');
    await page.waitForFunction((t) => Number(document.querySelector('#params-time').dataset.readAt) > t,
      {timeout: DEADLINE_MS}, readAt);
    assert.match(await page.$eval('#params-time', (el) => el.textContent), /^read \d\d:\d\d:\d\d\.\d{3}$/);
    assert.equal(await page.$eval(posInput, (el) => el.value), '71000');

    // The plots' y labels fit their axes with 71,000 and -10,000 on them: each label's width,
    // measured in the axis's font, against the room left of the plot area.
    await frameExchange(frame, 2, SET_AXIS, ACTUAL_POS, -10000);
    await page.waitForFunction(() => document.querySelector('#readout-3-1').dataset.pos === '71000' &&
      document.querySelector('#readout-3-2').dataset.pos === '-10000', {timeout: DEADLINE_MS});
    await page.waitForFunction(() => plots[0].scales.y.min < -10000 && plots[0].scales.y.max > 71000 &&
      (plots[0].axes[1]._values || []).some((v) => v.length >= 6), {timeout: DEADLINE_MS});
    const axes = await page.evaluate(() => plots.map((u) => {
      const axis = u.axes[1];
      u.ctx.font = axis.font[0];
      const widest = Math.max(...axis._values.map((v) => u.ctx.measureText(v).width / devicePixelRatio));
      return {labels: axis._values, room: u.bbox.left / devicePixelRatio - axis.ticks.size - axis.gap, widest};
    }));
    for (const a of axes) assert.ok(a.widest <= a.room, `labels ${a.labels} need ${a.widest} px, the axis has ${a.room}`);
    console.log(`dashboard: position axis labels ${axes[0].labels.join(' ')}: widest ${axes[0].widest.toFixed(1)} px in ${axes[0].room.toFixed(1)} px`);

    // The window chosen is the span the plot shows.
    for (const seconds of ['60', '10']) {
      await page.select('#window', seconds);
      await page.waitForFunction((s) => Math.abs(plots[0].scales.x.max - plots[0].scales.x.min - s) < 0.01,
        {timeout: DEADLINE_MS}, Number(seconds));
    }
    // The cursor's read-out: its time and both modules' values there.
    const over = await page.$eval('#plot-pos .u-over', (el) => { const r = el.getBoundingClientRect(); return {x: r.right - 5, y: r.top + r.height / 2}; });
    await page.mouse.move(over.x, over.y);
    await page.waitForFunction(() => /^cursor /.test(document.querySelector('#cursor-pos').textContent), {timeout: DEADLINE_MS});
    assert.match(await page.$eval('#cursor-pos', (el) => el.textContent),
      /^cursor \d\d:\d\d:\d\d\.\d{3} · 3:1 71,000 steps · 3:2 -10,000 steps$/);
    await page.mouse.move(0, 0);

    // The bus view: both modules with their sampled position and counters, the clients connected
    // and gone (the frame port's short connections above), who moved module 1 last.
    await page.waitForFunction(() => document.querySelector('#busview tr[data-key="3:2"] [data-field="pos"]')?.textContent === '-10,000',
      {timeout: DEADLINE_MS});
    const view = await page.evaluate(() => ({
      modules: [...document.querySelectorAll('#busview .bv-modules tr[data-key]')].map((tr) => tr.dataset.key),
      clients: [...document.querySelectorAll('#busview .bv-clients tbody tr')].map((tr) => tr.textContent),
      moved: document.querySelector('#busview tr[data-key="3:1"] td.who').textContent,
      state: document.querySelector('#busview .bv-state').textContent,
    }));
    assert.deepEqual(view.modules, ['3:1', '3:2']);
    assert.equal(view.state, 'up');
    assert.ok(view.clients.some((c) => /^dashboard127\.0\.0\.1.*connected/.test(c)), `no dashboard among ${view.clients}`);
    assert.ok(view.clients.some((c) => /^frame127\.0\.0\.1:\d+gone/.test(c)), `no frame client among ${view.clients}`);
    assert.match(view.moved, /^Stopdashboard#\d+:127\.0\.0\.1/);

    // Shortcuts: a digit shows that module of the list.
    await page.focus('body');
    await page.keyboard.press('2');
    await page.waitForFunction(() => document.querySelector('#module-name').textContent === '3 · 2', {timeout: DEADLINE_MS});
    await page.keyboard.press('1');
    await page.waitForFunction(() => document.querySelector('#module-name').textContent === '3 · 1', {timeout: DEADLINE_MS});

    // The layout holds at 1280 and 1920 pixels: nothing wider than the window, the plots inside
    // their panel; a screenshot of each is kept.
    for (const width of [1280, 1920]) {
      await page.setViewport({width, height: 1100});
      await page.evaluate(() => buildPlots());
      const fit = await page.evaluate(() => ({
        page: document.documentElement.scrollWidth, window: innerWidth,
        plot: document.querySelector('#plot-pos .uplot').getBoundingClientRect().right,
        panel: document.querySelector('#plot-panel').getBoundingClientRect().right,
        actions: document.querySelector('tr[data-name="maxspeed"] .actions button:last-child').getBoundingClientRect().right,
        module: document.querySelector('#module-panel').getBoundingClientRect().right,
      }));
      assert.ok(fit.page <= fit.window, `${width} px: the page is ${fit.page} px wide`);
      assert.ok(fit.plot <= fit.panel && fit.actions <= fit.module, `${width} px: ${JSON.stringify(fit)}`);
      await page.screenshot({path: screenshotPath.replace(/\.png$/, `-${width}.png`), fullPage: true});
    }
    assert.deepEqual(pageErrors, []);

    // A page of another origin may not open the WebSocket.
    const foreign = await browser.newPage();
    await foreign.goto('about:blank');
    const opened = await foreign.evaluate((port) => new Promise((resolve) => {
      const ws = new WebSocket(`ws://127.0.0.1:${port}/api/ws`);
      ws.onopen = () => resolve(true);
      ws.onerror = () => resolve(false);
    }), http);
    assert.equal(opened, false, 'a WebSocket from a foreign page was accepted');
  } finally {
    await browser.close();
    await stopChild(daemon);
  }

  // With a token set, the page without it is read-only: its controls are off and it sends nothing.
  const token = 'dashboard-test-token';
  const locked = await startDaemon(device, {ORVO_DAEMON_TOKEN: token});
  const browser2 = await puppeteer.launch({executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu']});
  try {
    const page = await browser2.newPage();
    await page.goto(`http://127.0.0.1:${locked.http}/`);
    await page.waitForFunction(() => document.querySelector('#mode').textContent === 'read-only', {timeout: DEADLINE_MS});
    await page.waitForFunction(() => document.querySelectorAll('.bus li').length === 2, {timeout: DEADLINE_MS});
    assert.equal(await page.$eval('#token-form', (el) => el.hidden), false, 'the token field is hidden though a token is needed');
    assert.equal(await page.$eval('#move-abs', (el) => el.disabled), true);
    assert.equal(await page.$eval('#stop-all', (el) => el.disabled), true);
    sim.stdin.write('history\n');
    await sim.nextLine();
    const refused = await page.evaluate(() => command('POST', selectedPath() + '/move', {position: 5}));
    assert.equal(refused.status, 403);
    await page.keyboard.press('Escape');
    // The page's samples and reads go on; no motion command nor write may have reached the line.
    sim.stdin.write('history\n');
    const commands = (await sim.nextLine()).split(' ').slice(1).map((hex) => parseInt(hex.slice(2, 4), 16));
    assert.deepEqual(commands.filter((cmd) => cmd >= 1 && cmd <= 5), [], 'the read-only page sent a command');
    // Unlocked with the token, it commands.
    await page.type('#token', token);
    await page.click('#token-form button');
    await page.waitForFunction(() => document.querySelector('#mode').textContent === 'commands enabled',
      {timeout: DEADLINE_MS});
    assert.equal(await page.$eval('#move-abs', (el) => el.disabled), false);
  } finally {
    await browser2.close();
    await stopChild(locked.daemon);
  }
  await stopChild(sim);
  console.log('dashboard: all checks passed; screenshot in ' + screenshotPath);
}

main().catch(async (error) => {
  console.error(error);
  for (const child of children) child.kill('SIGKILL');
  process.exit(1);
});
