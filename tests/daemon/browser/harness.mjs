// What the browser tests share: children read line by line, orvod on a simulated bus, one exchange
// through a frame port, and waits for a condition with a deadline.
import {spawn} from 'node:child_process';
import {createInterface} from 'node:readline';
import net from 'node:net';
import {existsSync} from 'node:fs';

export const DEADLINE_MS = 20000;
export const CHROMIUM = process.env.ORVO_CHROMIUM || '/usr/bin/chromium';
export const SKIP = 77;  // CTest's skip code: the browser or puppeteer-core is not installed here
export const children = [];

// puppeteer-core, or the skip code when it or the browser is not installed.
export async function loadPuppeteer() {
  try {
    const puppeteer = (await import('puppeteer-core')).default;
    if (!existsSync(CHROMIUM)) {
      console.log(`SKIPPED: no Chromium at ${CHROMIUM}`);
      process.exit(SKIP);
    }
    return puppeteer;
  } catch {
    console.log('SKIPPED: puppeteer-core is not installed (npm ci in tests/daemon/browser)');
    process.exit(SKIP);
  }
}

// A child whose stdout is read line by line; nextLine() waits for the next one.
export function start(program, args, env = {}) {
  const child = spawn(program, args, {stdio: ['pipe', 'pipe', 'pipe'], env: {...process.env, ...env}});
  children.push(child);
  const waiting = [];
  const lines = [];
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  createInterface({input: child.stdout}).on('line', (line) => {
    if (waiting.length) waiting.shift()(line); else lines.push(line);
  });
  child.nextLine = () => new Promise((resolve, reject) => {
    if (lines.length) return resolve(lines.shift());
    const timer = setTimeout(() => reject(new Error(`${program}: no line in time; stderr: ${stderr}`)), DEADLINE_MS);
    waiting.push((line) => { clearTimeout(timer); resolve(line); });
  });
  child.stderrText = () => stderr;
  return child;
}

// A simulator control line and its answer.
export async function simControl(sim, line) {
  sim.stdin.write(line + '\n');
  return sim.nextLine();
}

export async function startDaemon(device, env = {}, more = []) {
  const daemon = start(process.argv[2], ['--bus', `port=3,device=${device},tcp=0`, '--http', '0', ...more], env);
  const ports = {};
  for (let line = await daemon.nextLine(); line !== 'ready'; line = await daemon.nextLine()) {
    const words = line.split(' ');
    if (words[0] === 'frame-port') ports.frame = Number(words[2]);
    if (words[0] === 'http') ports.http = Number(words[1]);
  }
  return {daemon, ...ports};
}

export function stopChild(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', resolve);
    child.kill('SIGTERM');
  });
}

// A command frame: module, command, type, motor 0, the value, the checksum.
export function makeFrame(module, cmd, type, value = 0) {
  const frame = Buffer.alloc(9);
  frame.writeUInt8(module, 0); frame.writeUInt8(cmd, 1); frame.writeUInt8(type, 2); frame.writeUInt8(0, 3);
  frame.writeInt32BE(value, 4);
  let sum = 0;
  for (let i = 0; i < 8; ++i) sum += frame[i];
  frame[8] = sum & 0xff;
  return frame;
}

// One exchange through the frame port, as any other host program on the bus: the reply's value.
export function frameExchange(port, module, cmd, type, value = 0) {
  const frame = makeFrame(module, cmd, type, value);
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let got = Buffer.alloc(0);
    const timer = setTimeout(() => { socket.destroy(); reject(new Error('no reply on the frame port')); }, DEADLINE_MS);
    socket.on('connect', () => socket.write(frame));
    socket.on('data', (d) => {
      got = Buffer.concat([got, d]);
      if (got.length >= 9) { clearTimeout(timer); socket.end(); resolve(got.readInt32BE(4)); }
    });
    socket.on('error', reject);
  });
}

export async function untilTrue(what, check) {
  const end = Date.now() + DEADLINE_MS;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`not in time: ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Every frame the simulator received since the last call, as [module, command] pairs.
export async function simFrames(sim) {
  const answer = await simControl(sim, 'history');
  return answer.split(' ').slice(1).filter((hex) => hex.length >= 4)
    .map((hex) => [parseInt(hex.slice(0, 2), 16), parseInt(hex.slice(2, 4), 16)]);
}
