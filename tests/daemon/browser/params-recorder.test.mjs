// The dashboard's parameter files, recorder and history view in the system's headless Chromium,
// against the real orvod on the real simulator: a file downloaded from one module and loaded on
// another, shown as a diff with nothing written until confirmed; a refused file; a move recorded
// from its start, exported as CSV and checked against the simulator's positions; the same move in
// the history view, from the daemon's record, with its event on the time axis.
// Usage: node params-recorder.test.mjs ORVOD ORVO_SIM [SCREENSHOT.png]
import assert from 'node:assert/strict';
import {mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {CHROMIUM, DEADLINE_MS, children, frameExchange, loadPuppeteer, simControl, simFrames, start,
  startDaemon, stopChild, untilTrue} from './harness.mjs';

const [simPath, screenshotPath] = process.argv.slice(3);
const puppeteer = await loadPuppeteer();
const SET_AXIS = 5, GET_AXIS = 6, STORE_AXIS = 7, SET_GLOBAL = 9, STORE_GLOBAL = 11;
// What changes a module's settings: the rest (reads, the daemon's status polls) may come and go.
const WRITES = [SET_AXIS, STORE_AXIS, SET_GLOBAL, STORE_GLOBAL];
const writesTo = (frames, module) => frames.filter(([id, cmd]) => id === module && WRITES.includes(cmd));
const ACTUAL_POS = 1, MAX_SPEED = 4;

// RFC 4180: fields split on commas outside quotes, "" a quote within; records end with CRLF.
function parseCsv(text) {
  assert.ok(text.endsWith('\r\n'), 'the CSV ends with CRLF');
  const records = [];
  let field = '', record = [], quoted = false;
  for (let i = 0; i < text.length; ++i) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; ++i; } else if (c === '"') quoted = false; else field += c;
    } else if (c === '"') {
      quoted = true;
    } else if (c === ',') {
      record.push(field); field = '';
    } else if (c === '\r' && text[i + 1] === '\n') {
      record.push(field); records.push(record); field = ''; record = []; ++i;
    } else {
      assert.notEqual(c, '\n', 'a bare LF in the CSV');
      field += c;
    }
  }
  return records;
}

async function waitForDownload(dir, suffix) {
  let name;
  await untilTrue(`a ${suffix} download`, () => {
    name = readdirSync(dir).find((f) => f.endsWith(suffix));
    return name !== undefined;
  });
  return readFileSync(join(dir, name), 'utf8');
}

async function main() {
  const sim = start(simPath, ['--ids', '1,2']);
  const device = await sim.nextLine();
  const downloads = mkdtempSync(join(tmpdir(), 'orvod-browser-'));
  // The daemon's history in the test's folder, sampling the modules of its scans.
  const {daemon, frame, http} = await startDaemon(device, {},
    ['--history', join(downloads, 'history.sqlite3'), '--history-rate', '20']);
  const browser = await puppeteer.launch({executablePath: CHROMIUM, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--window-size=1400,1200']});
  try {
    const page = await browser.newPage();
    await page.setViewport({width: 1400, height: 1200});
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) pageErrors.push(m.text());
    });
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: downloads});
    await page.goto(`http://127.0.0.1:${http}/`);
    await page.waitForFunction(() => document.querySelectorAll('.bus li').length === 2, {timeout: DEADLINE_MS});
    await page.waitForFunction(() => document.querySelector('#mode').textContent === 'commands enabled',
      {timeout: DEADLINE_MS});

    // ---- a parameter file: downloaded from module 1, loaded on module 2 ----
    await frameExchange(frame, 1, SET_AXIS, MAX_SPEED, 12345);
    await page.waitForFunction(() => state.selected === '3:1', {timeout: DEADLINE_MS});
    await page.click('#params-download');
    const saved = JSON.parse(await waitForDownload(downloads, '.json'));
    assert.equal(saved.format, 'orvo-parameters');
    assert.equal(saved.module.id, 1);
    assert.equal(saved.parameters.find((p) => p.name === 'maxspeed').value, 12345);
    const filePath = join(downloads, 'module1.json');
    writeFileSync(filePath, JSON.stringify(saved));

    await page.click('.bus li[data-id="2"]');
    await page.waitForFunction(() => state.selected === '3:2', {timeout: DEADLINE_MS});
    await simFrames(sim);  // the record of frames starts here
    await (await page.$('#params-upload')).uploadFile(filePath);
    await page.waitForSelector('#params-write', {timeout: DEADLINE_MS});
    const diff = await page.$$eval('#params-file-report tr[data-name]', (rows) =>
      rows.map((tr) => [...tr.children].map((td) => td.textContent)));
    assert.deepEqual(diff, [['axis maxspeed', '4', '5000', '12345', 'steps/s']], 'the diff shown');
    const skipped = await page.$eval('.params-skipped', (el) => el.textContent);
    for (const name of ['pos', 'alarm', 'id', 'typefield']) assert.ok(skipped.includes(name), `${name} among the skipped`);
    const written = writesTo(await simFrames(sim), 2);
    assert.deepEqual(written, [], 'the preview wrote nothing');
    assert.equal(await frameExchange(frame, 2, GET_AXIS, MAX_SPEED), 5000);

    await page.click('#params-write');
    await page.waitForSelector('#params-result', {timeout: DEADLINE_MS});
    const result = await page.$eval('#params-result', (el) => el.textContent);
    assert.match(result, /1 written, all read back equal/);
    assert.equal(await page.$eval('#params-file-report tr[data-name="maxspeed"] td:last-child', (el) => el.textContent), 'written');
    assert.equal(await frameExchange(frame, 2, GET_AXIS, MAX_SPEED), 12345);

    // A file out of range is refused whole: its problems shown, no write offered, nothing sent.
    const bad = structuredClone(saved);
    bad.parameters.find((p) => p.name === 'accel').value = 0;
    writeFileSync(filePath, JSON.stringify(bad));
    await simFrames(sim);
    await (await page.$('#params-upload')).uploadFile(filePath);
    await page.waitForSelector('.params-problem', {timeout: DEADLINE_MS});
    assert.match(await page.$eval('.params-problem', (el) => el.textContent), /accel = 0 is out of its range/);
    assert.equal(await page.$('#params-write'), null);
    assert.deepEqual(writesTo(await simFrames(sim), 2), [], 'a refused file wrote nothing');

    // ---- the recorder: armed, a move, exported ----
    await page.click('.bus li[data-id="1"]');
    await page.waitForFunction(() => state.selected === '3:1', {timeout: DEADLINE_MS});
    const target = 30000;
    const before = await frameExchange(frame, 1, GET_AXIS, ACTUAL_POS);
    // Every sample of the plots' watch as the page hears it, beside the recorder.
    await page.evaluate(() => {
      window.plotSamples = [];
      sampleListeners.push((m) => { if (m.watch === 'plot') window.plotSamples.push({t: m.t, module: m.module, speed: 'speed' in m}); });
    });
    await page.click('#rec-arm');
    await page.waitForFunction(() => document.querySelector('#rec-status').dataset.state === 'armed', {timeout: DEADLINE_MS});
    await page.$eval('#move-pos', (el, value) => { el.value = String(value); }, target);
    await page.click('#move-abs');
    await page.waitForFunction(() => document.querySelector('#rec-status').dataset.state === 'stopped', {timeout: DEADLINE_MS});
    const simulated = await frameExchange(frame, 1, GET_AXIS, ACTUAL_POS);
    assert.equal(simulated, target, 'the simulator reached the target');

    await page.click('#rec-export');
    const csv = await waitForDownload(downloads, '.csv');
    assert.equal(csv, await page.evaluate(() => recorderCsv()), 'the download is the recording');
    const [header, ...rows] = parseCsv(csv);
    assert.deepEqual(header, ['time_ms', 'time', 'elapsed_ms', 'bus', 'module', 'position (steps)', 'speed (steps/s)']);
    // Position and speed come each at its own rate: a value its sample did not read is empty.
    const value = (text) => (text === '' ? null : Number(text));
    const samples = rows.map((r) => ({ms: Number(r[0]), iso: r[1], bus: Number(r[3]), module: Number(r[4]),
      pos: value(r[5]), speed: value(r[6])}));
    assert.ok(samples.length >= 10, `${samples.length} rows`);
    // From the still module before the move to the still module at the target, as the simulator has it:
    // the take opens with the latest sample of both values at rest, and holds none other before
    // the first speed of the move.
    assert.equal(samples[0].pos, before);
    assert.equal(samples[0].speed, 0);
    const started = samples.findIndex((s) => s.speed > 0);
    assert.ok(started >= 1, 'no speed of the move');
    assert.ok(samples.slice(1, started).every((s) => (s.pos === null || s.speed === null) && !s.speed),
      'the take opens at the move\'s start');
    const positions = samples.filter((s) => s.pos !== null);
    assert.equal(positions.at(-1).pos, simulated);
    assert.equal(samples.at(-1).speed, 0);
    for (let i = 0; i < samples.length; ++i) {
      const s = samples[i];
      assert.equal(s.bus, 3); assert.equal(s.module, 1);
      assert.equal(new Date(s.ms).toISOString(), s.iso, 'the two times agree');
      assert.ok(s.pos !== null || s.speed !== null, `row ${i}: no value`);
      assert.ok(s.speed === null || (s.speed >= 0 && s.speed <= 12345), `row ${i}: speed ${s.speed} within the module's maxspeed`);
      if (i > 0) assert.ok(s.ms >= samples[i - 1].ms, `row ${i}: time goes forward`);
    }
    for (let i = 1; i < positions.length; ++i) {
      const s = positions[i], p = positions[i - 1];
      assert.ok(s.pos >= p.pos && s.pos <= target, `position ${s.pos} after ${p.pos}`);
    }
    // A row for each sample of module 1 that the plots' watch gave during the take, those that
    // read its position alone among them; none of the bus view's slower watch.
    const heard = await page.evaluate(() => {
      const from = recorder.rows[0].t, to = recorder.rows.at(-1).t;
      const during = window.plotSamples.filter((m) => m.module === 1 && m.t >= from && m.t <= to);
      return {samples: during.length, positionOnly: during.filter((m) => !m.speed).length};
    });
    assert.equal(samples.length, heard.samples, 'a row for each of the watch\'s samples');
    const rate = samples.length / ((samples.at(-1).ms - samples[0].ms) / 1000);
    console.log(`recorder: ${samples.length} rows over ${(samples.at(-1).ms - samples[0].ms)} ms (${rate.toFixed(1)} rows/s, ` +
      `position asked at 50 Hz and speed at 25 Hz; ${heard.positionOnly} samples read the position alone)`);

    // ---- the history view: the same move, from the daemon's own record, with its event ----
    await page.select('#hist-module', '3:1');
    const moveFrom = samples[0].ms - 2000, moveTo = samples.at(-1).ms + 1000;
    let view;
    await untilTrue('the move in the history', async () => {
      view = await page.evaluate(async (from, to) => {
        await historyZoom(from, to);
        const d = historyView.data;
        const pos = d.fields.indexOf('pos');
        return {bucketMs: d.bucketMs, points: historyView.points, drawn: historyView.drawnEvents,
          max: d.buckets.map((b) => b.max[pos]), min: d.buckets.map((b) => b.min[pos]),
          events: historyView.events.map((e) => ({kind: e.kind, new: e.new, t: e.t, who: e.who})),
          plotted: historyView.plots.map((p) => p.data[1].filter((v) => v !== null).length),
          units: d.units, fields: d.fields};
      }, moveFrom, moveTo);
      return view.max.includes(target) && view.min.includes(before) && view.events.some((e) => e.kind === 'move');
    });
    assert.deepEqual(view.fields, ['pos', 'speed']);
    assert.deepEqual(view.units, ['steps', 'steps/s']);
    assert.ok(view.plotted.length === 2 && view.plotted.every((n) => n > 5), `plotted ${view.plotted}`);
    const move = view.events.find((e) => e.kind === 'move');
    assert.equal(move.new, target);
    assert.match(move.who, /dashboard/);
    assert.ok(move.t >= moveFrom && move.t <= moveTo);
    assert.ok(view.drawn >= 1, 'the move drawn on the time axis');
    // Each bucket's band lies on the move, which only rises.
    for (let i = 0; i < view.max.length; ++i) {
      if (view.max[i] === null) continue;
      assert.ok(view.min[i] >= before && view.max[i] <= target && view.min[i] <= view.max[i], `bucket ${i}`);
    }
    const maxima = view.max.filter((v) => v !== null);
    for (let i = 1; i < maxima.length; ++i) assert.ok(maxima[i] >= maxima[i - 1], `bucket maxima fall at ${i}`);
    if (screenshotPath) await page.screenshot({path: screenshotPath, fullPage: true});
    // Zoomed out to a day, the same budget of points: buckets grow, the move is still there.
    const day = await page.evaluate(async (to) => {
      await historyZoom(to - 86400e3, to);
      const d = historyView.data;
      return {bucketMs: d.bucketMs, max: Math.max(...d.buckets.map((b) => b.max[0] ?? -Infinity)), buckets: d.buckets.length};
    }, moveTo);
    assert.ok(day.bucketMs > view.bucketMs, `buckets of ${day.bucketMs} ms for a day, ${view.bucketMs} for the move`);
    assert.ok(day.buckets <= view.points + 1, `${day.buckets} buckets for ${view.points} points`);
    assert.equal(day.max, target);
    const historyCsvText = await page.evaluate(async () => historyCsv('samples'));
    assert.ok(historyCsvText && historyCsvText.split('\n').length > 2, 'the samples CSV');
    assert.deepEqual(pageErrors, []);
  } finally {
    await browser.close();
    await stopChild(daemon);
    rmSync(downloads, {recursive: true, force: true});
  }
  await stopChild(sim);
  console.log('params-recorder: all checks passed');
}

main().catch(async (error) => {
  console.error(error);
  for (const child of children) child.kill('SIGKILL');
  process.exit(1);
});
