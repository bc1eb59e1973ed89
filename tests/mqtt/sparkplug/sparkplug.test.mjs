// orvod as a Sparkplug B edge node and a Home Assistant discovery source, seen by independent
// clients: npm's mqtt and Eclipse Tahu's sparkplug-payload decoder, on Debian's
// mosquitto on a free loopback port, with the real orvod on the real simulator.
// The host decodes every message of the group and checks seq (0 after each NBIRTH, one more each
// message, 255 followed by 0) and bdSeq (the NDEATH the broker sends for a killed daemon names the
// bdSeq of its NBIRTH); it asks for a rebirth, writes commands and a parameter to a device, refused
// by a read-only daemon and carried out by one that takes them, follows a move by exception, and
// sees the node come back in a new session after a broker restart.
// Then the Home Assistant configs are checked against the fields each component needs, and cleared
// when a module leaves the bus.
// Usage: node sparkplug.test.mjs ORVOD ORVO_SIM MOSQUITTO
import {spawn} from 'node:child_process';
import {createInterface} from 'node:readline';
import {mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import net from 'node:net';
import assert from 'node:assert/strict';

const [orvodPath, simPath, mosquittoPath] = process.argv.slice(2);
const DEADLINE_MS = 30000;
const SKIP = 77;  // CTest's skip code: the npm packages are not installed here
const GROUP = 'plant';
const NODE = 'm1';
const children = [];

let mqtt, sparkplug;
try {
  mqtt = (await import('mqtt')).default;
  sparkplug = (await import('sparkplug-payload')).default.get('spBv1.0');
} catch {
  console.log('SKIPPED: mqtt or sparkplug-payload is not installed (npm ci in tests/mqtt/sparkplug)');
  process.exit(SKIP);
}

function start(program, args) {
  const child = spawn(program, args, {stdio: ['pipe', 'pipe', 'pipe']});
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
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

async function until(what, condition) {
  const deadline = Date.now() + DEADLINE_MS;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`not in time: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function ended(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', resolve);
  });
}

async function stop(child, signal = 'SIGTERM') {
  const done = ended(child);
  child.kill(signal);
  await done;
}

const number = (v) => (v !== null && typeof v === 'object' ? Number(v.toString()) : v);

// Every message of the group, decoded; the seq checks run as they come.
class Host {
  constructor(client) {
    this.client = client;
    this.messages = [];
    this.problems = [];
    this.expectedSeq = null;
    this.wraps = 0;
    this.aliases = new Map();  // device id: Map(alias -> name), from its DBIRTH
    this.awaitingBirth = false;
    client.on('message', (topic, bytes) => this.take(topic, bytes));
    // Back on the broker, a host may have missed anything: it asks for a birth, as hosts do.
    client.on('connect', (connack) => {
      if (connack.sessionPresent) return;
      this.awaitingBirth = true;
      this.publish(`spBv1.0/${GROUP}/NCMD/${NODE}`, {timestamp: Date.now(),
        metrics: [{name: 'Node Control/Rebirth', type: 'Boolean', value: true}]}).catch(() => {});
    });
  }

  take(topic, bytes) {
    const [, group, kind, node, device] = topic.split('/');
    if (group !== GROUP || node !== NODE) return;
    let payload;
    try {
      payload = sparkplug.decodePayload(bytes);
    } catch (error) {
      this.problems.push(`${topic}: not decodable: ${error.message}`);
      return;
    }
    const seq = number(payload.seq);
    if (kind === 'NDEATH') {
      if (payload.seq !== undefined) this.problems.push('NDEATH carries a seq');
      this.expectedSeq = null;
    } else if (kind === 'NBIRTH') {
      if (seq !== 0) this.problems.push(`NBIRTH with seq ${seq}`);
      this.expectedSeq = 1;
      this.awaitingBirth = false;
    } else if (kind !== 'NCMD' && kind !== 'DCMD' && !this.awaitingBirth) {
      if (this.expectedSeq === null) {
        this.problems.push(`${kind} before any NBIRTH`);
      } else if (seq !== this.expectedSeq) {
        this.problems.push(`${topic}: seq ${seq}, expected ${this.expectedSeq}`);
      }
      if (seq === 0 && this.expectedSeq === 0) ++this.wraps;
      this.expectedSeq = (seq + 1) % 256;
    }
    if (seq > 255) this.problems.push(`seq ${seq} above 255`);
    if (kind === 'NBIRTH' || kind === 'DBIRTH') {
      const names = new Map();
      for (const m of payload.metrics) {
        if (typeof m.name !== 'string' || m.alias === undefined || !m.type) {
          this.problems.push(`${kind} ${device}: metric without name, alias or type: ${JSON.stringify(m)}`);
        }
        names.set(number(m.alias), m.name);
      }
      this.aliases.set(device ?? '', names);
    }
    // Names resolved through the birth's aliases, for the checks that follow.
    const names = this.aliases.get(device ?? '');
    for (const m of payload.metrics || []) {
      if (m.name === undefined && names) m.name = names.get(number(m.alias));
    }
    this.messages.push({topic, kind, device, payload, size: bytes.length, at: this.messages.length});
  }

  async waitFor(what, predicate, from = 0) {
    return until(what, () => this.messages.slice(from).find(predicate));
  }

  metric(message, name) {
    return message.payload.metrics.find((m) => m.name === name);
  }

  publish(topic, payload) {
    return this.client.publishAsync(topic, Buffer.from(sparkplug.encodePayload(payload)), {qos: 1});
  }

  // A DCMD of one metric; the device's answer is its "Commands/Last Result" metric.
  async command(device, name, type, value) {
    const from = this.messages.length;
    await this.publish(`spBv1.0/${GROUP}/DCMD/${NODE}/${device}`,
                       {timestamp: Date.now(), metrics: [{name, type, value}]});
    const answer = await this.waitFor(`the answer to ${name} on ${device}`, (m) =>
      m.kind === 'DDATA' && m.device === device && this.metric(m, 'Commands/Last Result'), from);
    return {text: this.metric(answer, 'Commands/Last Result').value, from};
  }
}

const dir = mkdtempSync(join(tmpdir(), 'orvo-sparkplug-'));
let failed = false;
try {
  const port = await freePort();
  writeFileSync(join(dir, 'mosquitto.conf'),
                `per_listener_settings true\nlog_dest file ${dir}/broker.log\nlistener ${port} 127.0.0.1\n` +
                'allow_anonymous true\n');
  let broker = start(mosquittoPath, ['-c', join(dir, 'mosquitto.conf')]);
  await until('the broker', () => accepting(port));
  const sim = start(simPath, ['--ids', '1,2']);
  const device = await sim.nextLine();
  const simControl = async (line) => { sim.stdin.write(line + '\n'); return sim.nextLine(); };

  const client = await mqtt.connectAsync(`mqtt://127.0.0.1:${port}`, {clean: true, reconnectPeriod: 100});
  const host = new Host(client);
  const configs = new Map();  // Home Assistant's topics: the last payload of each
  const jsonTopics = new Map();
  const counts = new Map();  // messages on each topic
  client.on('message', (topic, bytes) => {
    counts.set(topic, (counts.get(topic) || 0) + 1);
    if (topic.startsWith('homeassistant/')) configs.set(topic, bytes.toString());
    if (topic.startsWith('orvo/')) jsonTopics.set(topic, bytes.toString());
  });
  await client.subscribeAsync([`spBv1.0/${GROUP}/#`, 'homeassistant/#', 'orvo/m1/#'], {qos: 1});

  const orvodArgs = (accept) => ['--bus', `port=1,device=${device},tcp=0`, '--http', '-1',
    '--mqtt', `mqtt://127.0.0.1:${port}`, '--mqtt-machine', NODE, '--mqtt-rate', '50', '--mqtt-scan', '3',
    '--mqtt-retry-max', '1', '--mqtt-accept', accept, '--sparkplug-group', GROUP,
    '--homeassistant-prefix', 'homeassistant', '--history', join(dir, 'orvod-history.sqlite3')];
  const startDaemon = async (accept) => {
    const daemon = start(orvodPath, orvodArgs(accept));
    for (let line = await daemon.nextLine(); line !== 'ready'; line = await daemon.nextLine()) { /* ports */ }
    return daemon;
  };

  // --- A read-only daemon: births, refusals, a rebirth, and its death by kill -9.
  let daemon = await startDaemon('read-only');
  const nbirth = await host.waitFor('NBIRTH', (m) => m.kind === 'NBIRTH');
  const bdSeq = number(host.metric(nbirth, 'bdSeq').value);
  assert.equal(host.metric(nbirth, 'bdSeq').type, 'UInt64');
  assert.equal(host.metric(nbirth, 'Node Control/Rebirth').value, false);
  assert.equal(host.metric(nbirth, 'Buses/1/State').value, 'up');
  assert.equal(host.metric(nbirth, 'Properties/Accepts').value, 'read-only');
  for (const id of ['B1-M1', 'B1-M2']) {
    const birth = await host.waitFor(`DBIRTH ${id}`, (m) => m.kind === 'DBIRTH' && m.device === id);
    const pos = host.metric(birth, 'Status/pos');
    assert.equal(pos.type, 'Int32');
    assert.equal(pos.value, 0);
    assert.equal(pos.properties.engUnit.value, 'steps');
    assert.equal(host.metric(birth, 'Status/speed').properties.engUnit.value, 'steps/s');
    assert.equal(host.metric(birth, 'Status/Result').value, 100);
    assert.equal(host.metric(birth, 'Properties/Firmware').value, 'ORVO1.00');
    assert.equal(host.metric(birth, 'Parameters/maxspeed').value, null);
    assert.equal(host.metric(birth, 'Parameters/maxspeed').properties.engUnit.value, 'steps/s');
    assert.equal(host.metric(birth, 'Commands/Move').type, 'Int32');
    assert.equal(host.metric(birth, 'Commands/Stop').type, 'Boolean');
    // Aliases are unique across the node's devices.
    const aliases = birth.payload.metrics.map((m) => number(m.alias));
    assert.equal(new Set(aliases).size, aliases.length);
  }
  const m1Aliases = [...host.aliases.get('B1-M1').keys()];
  assert.ok(m1Aliases.every((a) => !host.aliases.get('B1-M2').has(a)), 'an alias shared by two devices');

  const refusals = [
    ['Commands/Move', 'Int32', 3000, 'move: refused: this machine accepts no motion commands'],
    ['Commands/Rotate', 'Int32', -200, 'rotate: refused: this machine accepts no motion commands'],
    ['Commands/Stop', 'Boolean', true, 'stop: refused: this machine accepts no stop commands'],
    ['Commands/Home', 'Boolean', true, 'home: refused: this machine accepts no motion commands'],
    ['Parameters/maxspeed', 'Int32', 10, 'set: refused: this machine accepts no parameters commands'],
    ['Status/pos', 'Int32', 5, 'malformed: Status/pos cannot be written'],
    ['Commands/Fly', 'Int32', 5, 'malformed: Commands/Fly is not a metric of this device'],
  ];
  for (const [name, type, value, expected] of refusals) {
    const {text} = await host.command('B1-M1', name, type, value);
    assert.ok(text.startsWith(expected), `${name}: ${text}`);
  }

  // A DCMD of many writes: the first 32 are taken (a stop written false asks for nothing), the rest refused.
  const many = host.messages.length;
  await host.publish(`spBv1.0/${GROUP}/DCMD/${NODE}/B1-M1`, {timestamp: Date.now(),
    metrics: Array.from({length: 40}, () => ({name: 'Commands/Stop', type: 'Boolean', value: false}))});
  const tooMany = await host.waitFor('the refusal of too many writes', (m) => m.kind === 'DDATA' &&
    host.metric(m, 'Commands/Last Result')?.value?.startsWith('refused: more than 32 writes'), many);
  assert.equal(host.messages.slice(many, tooMany.at).filter((m) => host.metric(m, 'Commands/Last Result')).length, 0);

  // Rebirth: a new NBIRTH (seq 0, the same session's bdSeq) and every device born again.
  const beforeRebirth = host.messages.length;
  await host.publish(`spBv1.0/${GROUP}/NCMD/${NODE}`,
                     {timestamp: Date.now(), metrics: [{name: 'Node Control/Rebirth', type: 'Boolean', value: true}]});
  const rebirth = await host.waitFor('the rebirth', (m) => m.kind === 'NBIRTH', beforeRebirth);
  assert.equal(number(host.metric(rebirth, 'bdSeq').value), bdSeq);
  for (const id of ['B1-M1', 'B1-M2'])
    await host.waitFor(`DBIRTH ${id} again`, (m) => m.kind === 'DBIRTH' && m.device === id, rebirth.at);

  // Home Assistant, read-only: sensors and binary sensors, no numbers or buttons.
  const beforeKill = host.messages.length;
  await until('the read-only configs', () => configs.get('homeassistant/sensor/m1/1_2_position/config'));
  assert.equal(configs.get('homeassistant/button/m1/1_1_stop/config') || '', '');
  assert.equal(configs.get('homeassistant/number/m1/1_1_target_position/config') || '', '');

  await stop(daemon, 'SIGKILL');
  const death = await host.waitFor('the NDEATH from the broker', (m) => m.kind === 'NDEATH', beforeKill);
  assert.equal(number(host.metric(death, 'bdSeq').value), bdSeq, 'the NDEATH names another session');

  // --- A daemon that takes commands: a move by exception, a parameter, a rotation past seq 255.
  daemon = await startDaemon('all');
  const birth2 = await host.waitFor('NBIRTH again', (m) => m.kind === 'NBIRTH', death.at);
  assert.equal(host.metric(birth2, 'Properties/Accepts').value, 'motion,parameters,stop');
  await host.waitFor('DBIRTH B1-M1', (m) => m.kind === 'DBIRTH' && m.device === 'B1-M1', birth2.at);
  await host.waitFor('DBIRTH B1-M2', (m) => m.kind === 'DBIRTH' && m.device === 'B1-M2', birth2.at);

  const move = await host.command('B1-M1', 'Commands/Move', 'Int32', 3000);
  assert.equal(move.text, 'move: success');
  await host.waitFor('the move\'s end', (m) => m.kind === 'DDATA' && m.device === 'B1-M1' &&
    host.metric(m, 'Status/pos')?.value === 3000, move.from);
  const positions = host.messages.slice(move.from)
    .filter((m) => m.kind === 'DDATA' && m.device === 'B1-M1' && host.metric(m, 'Status/pos'))
    .map((m) => host.metric(m, 'Status/pos').value);
  assert.ok(positions.length >= 3, `positions under way: ${positions}`);
  for (let i = 1; i < positions.length; ++i)
    assert.ok(positions[i] > positions[i - 1], `by exception, rising: ${positions}`);
  // Nothing that did not change: module 2 stood still, and no DDATA repeats a metric's last value.
  const last = new Map();
  for (const m of host.messages.slice(birth2.at)) {
    if (m.kind === 'DBIRTH') for (const x of m.payload.metrics) last.set(`${m.device}/${x.name}`, x.value);
    if (m.kind !== 'DDATA') continue;
    for (const x of m.payload.metrics) {
      const key = `${m.device}/${x.name}`;
      if (!x.name.startsWith('Commands/')) assert.notEqual(last.get(key), x.value, `${key} sent unchanged`);
      last.set(key, x.value);
    }
    if (m.device === 'B1-M2') assert.equal(host.metric(m, 'Status/pos'), undefined, 'module 2 moved');
  }

  const set = await host.command('B1-M1', 'Parameters/maxspeed', 'Int32', 1234);
  assert.equal(set.text, 'set: success');
  const written = await host.waitFor('the written parameter', (m) => m.kind === 'DDATA' &&
    host.metric(m, 'Parameters/maxspeed'), set.from);
  assert.equal(host.metric(written, 'Parameters/maxspeed').value, 1234);
  // One the module refuses: told, and the metric keeps its written value.
  const bad = await host.command('B1-M1', 'Parameters/maxspeed', 'Int32', -5);
  assert.match(bad.text, /^set: module status \d+: /);
  assert.ok(!host.messages.slice(bad.from).some((m) => m.kind === 'DDATA' && host.metric(m, 'Parameters/maxspeed')));

  // Both modules turning: a DDATA at every sample, until seq has gone past 255 at least once.
  for (const id of ['B1-M1', 'B1-M2']) assert.equal((await host.command(id, 'Commands/Rotate', 'Int32', 400)).text, 'rotate: success');
  await until('seq past 255', () => host.wraps >= 1);
  for (const id of ['B1-M1', 'B1-M2']) assert.equal((await host.command(id, 'Commands/Stop', 'Boolean', true)).text, 'stop: success');

  // --- Home Assistant with commands taken: every component's required fields.
  const required = {
    sensor: ['name', 'unique_id', 'state_topic', 'value_template', 'state_class', 'device', 'availability'],
    binary_sensor: ['name', 'unique_id', 'state_topic', 'value_template', 'device', 'availability'],
    number: ['name', 'unique_id', 'command_topic', 'command_template', 'min', 'max', 'device', 'availability'],
    button: ['name', 'unique_id', 'command_topic', 'payload_press', 'device', 'availability'],
  };
  const expected = ['sensor/1_N_position', 'sensor/1_N_speed', 'sensor/1_N_load', 'binary_sensor/1_N_home_switch',
    'binary_sensor/1_N_left_limit', 'binary_sensor/1_N_right_limit', 'number/1_N_target_position',
    'number/1_N_rotate_velocity', 'number/1_N_max_speed', 'button/1_N_stop', 'button/1_N_home'];
  const moduleTopics = (n) => expected.map((e) => `homeassistant/${e.replace('N', n)}/config`.replace('/1_', '/m1/1_'));
  await until('the configs with commands', () => configs.get('homeassistant/button/m1/1_2_home/config'));
  const uniqueIds = new Set();
  for (const n of [1, 2]) {
    for (const topic of moduleTopics(n)) {
      const text = configs.get(topic);
      assert.ok(text, `no config ${topic}`);
      const config = JSON.parse(text);
      const component = topic.split('/')[1];
      for (const field of required[component]) assert.ok(config[field] !== undefined, `${topic}: no ${field}`);
      assert.ok(!uniqueIds.has(config.unique_id), `${topic}: unique_id ${config.unique_id} twice`);
      uniqueIds.add(config.unique_id);
      assert.deepEqual(Object.keys(config.device).sort(), ['identifiers', 'manufacturer', 'model', 'name', 'sw_version']);
      assert.equal(config.device.sw_version, 'ORVO1.00');
      assert.equal(config.availability[0].topic, 'orvo/m1/availability');
      if (config.state_topic) {
        // The state is the JSON status topic, and the template's field is one of its fields.
        assert.equal(config.state_topic, `orvo/m1/1/${n}/status`);
        const status = JSON.parse(await until('the status', () => jsonTopics.get(config.state_topic)));
        const field = config.value_template.match(/\)\.(\w+)/)[1];
        assert.ok(field in status.status, `${topic}: no field ${field} in the status`);
      }
      if (config.command_topic) assert.equal(config.command_topic, `orvo/m1/1/${n}/cmd`);
      if (component === 'sensor') assert.equal(config.state_class, 'measurement');
    }
  }
  // A button pressed as Home Assistant presses it: its payload on its command topic.
  const stopButton = JSON.parse(configs.get('homeassistant/button/m1/1_1_stop/config'));
  await client.publishAsync(stopButton.command_topic, JSON.stringify({...JSON.parse(stopButton.payload_press), id: 'ha-stop'}));
  await until('the stop\'s reply', () => (jsonTopics.get('orvo/m1/1/1/reply') || '').includes('"ha-stop"'));
  assert.equal(JSON.parse(jsonTopics.get('orvo/m1/1/1/reply')).ok, true);
  // A number set as Home Assistant sets it: its command template with the value put in.
  const target = JSON.parse(configs.get('homeassistant/number/m1/1_1_target_position/config'));
  const replies = counts.get('orvo/m1/1/1/reply') || 0;
  await client.publishAsync(target.command_topic, target.command_template.replace('{{ value | int }}', '1500'));
  await until('the move\'s reply', () => (counts.get('orvo/m1/1/1/reply') || 0) > replies);
  const moved = JSON.parse(jsonTopics.get('orvo/m1/1/1/reply'));
  assert.deepEqual([moved.op, moved.ok, moved.value], ['move', true, 1500]);

  // The broker restarts and keeps nothing: the node comes back in a new session (a bdSeq other than
  // its last), and the discovery configs are published again.
  const lastBirth = () => host.messages.filter((m) => m.kind === 'NBIRTH').at(-1);
  const bdSeqBefore = number(host.metric(lastBirth(), 'bdSeq').value);
  await stop(broker);
  configs.clear();
  const beforeRestart = host.messages.length;
  broker = start(mosquittoPath, ['-c', join(dir, 'mosquitto.conf')]);
  const birth3 = await host.waitFor('NBIRTH after the restart', (m) => m.kind === 'NBIRTH', beforeRestart);
  assert.notEqual(number(host.metric(birth3, 'bdSeq').value), bdSeqBefore);
  await host.waitFor('DBIRTH B1-M2 after the restart', (m) => m.kind === 'DBIRTH' && m.device === 'B1-M2', birth3.at);
  await until('the configs again', () => [...moduleTopics(1), ...moduleTopics(2)].every((t) => configs.get(t)));

  // Module 2 leaves the bus: after two scans that miss it, its configs are cleared and it dies.
  const beforeLeave = host.messages.length;
  await simControl('silent 2 on');
  // A scan ends with the machine's info published again; one scan at a time, so each waits for it.
  for (let i = 0; i < 2; ++i) {
    const infos = counts.get('orvo/m1/info') || 0;
    await client.publishAsync('orvo/m1/1/cmd', JSON.stringify({op: 'scan', id: `scan-${i}`}), {qos: 1});
    await until(`scan ${i}`, () => (counts.get('orvo/m1/info') || 0) > infos);
  }
  await host.waitFor('DDEATH B1-M2', (m) => m.kind === 'DDEATH' && m.device === 'B1-M2', beforeLeave);
  await until('module 2\'s configs cleared', () => moduleTopics(2).every((t) => configs.get(t) === ''));
  for (const t of moduleTopics(1)) assert.ok(configs.get(t), `${t} cleared with module 2`);

  // Retained: a client that comes now sees module 1's configs and none of module 2's.
  const late = await mqtt.connectAsync(`mqtt://127.0.0.1:${port}`, {clean: true, reconnectPeriod: 0});
  const retained = new Map();
  late.on('message', (topic, bytes) => retained.set(topic, bytes.toString()));
  await late.subscribeAsync('homeassistant/#', {qos: 1});
  await until('the retained configs', () => moduleTopics(1).every((t) => retained.has(t)));
  assert.ok(moduleTopics(2).every((t) => !retained.has(t)), 'module 2\'s configs still retained');
  await late.endAsync();

  // The bus's device goes away: the node's bus state and the devices' statuses say so.
  const beforeBusDown = host.messages.length;
  await stop(sim);
  await host.waitFor('the bus state', (m) => m.kind === 'NDATA' && host.metric(m, 'Buses/1/State') &&
    host.metric(m, 'Buses/1/State').value !== 'up', beforeBusDown);
  // By exception: the result and the position each change once, in one DDATA or in two.
  await host.waitFor('module 1 not answering', (m) => m.kind === 'DDATA' && m.device === 'B1-M1' &&
    host.metric(m, 'Status/Result') && host.metric(m, 'Status/Result').value !== 100, beforeBusDown);
  await host.waitFor('module 1\'s position unknown', (m) => m.kind === 'DDATA' && m.device === 'B1-M1' &&
    host.metric(m, 'Status/pos') && host.metric(m, 'Status/pos').value === null, beforeBusDown);

  // A daemon that stops says its NDEATH itself, with its session's bdSeq.
  const beforeStop = host.messages.length;
  await stop(daemon);
  const farewell = await host.waitFor('the NDEATH at the end', (m) => m.kind === 'NDEATH', beforeStop);
  assert.equal(number(host.metric(farewell, 'bdSeq').value), number(host.metric(lastBirth(), 'bdSeq').value));
  // --- A reload that adds a bus and then removes the first: the node is born again with its buses,
  // the removed bus's modules die and lose their configs, the added bus's are born and get theirs.
  const simA = start(simPath, ['--ids', '1']);
  const simB = start(simPath, ['--ids', '3']);
  const [deviceA, deviceB] = [await simA.nextLine(), await simB.nextLine()];
  const busA = {port: 1, device: deviceA};
  const busB = {port: 2, device: deviceB};
  const file = join(dir, 'orvod.json');
  const settings = (buses) => JSON.stringify({buses, http: -1, mqtt: {url: `mqtt://127.0.0.1:${port}`,
    machine: NODE, scan: 3, rate: 20, accept: 'all', 'sparkplug-group': GROUP, 'homeassistant-prefix': 'homeassistant'}});
  writeFileSync(file, settings([busA]));
  const beforeReload = host.messages.length;
  const reloading = start(orvodPath, ['--config', file]);
  for (let line = await reloading.nextLine(); line !== 'ready'; line = await reloading.nextLine()) { /* ports */ }
  await host.waitFor('DBIRTH B1-M1 from the file', (m) => m.kind === 'DBIRTH' && m.device === 'B1-M1', beforeReload);
  const reload = async (buses) => {
    writeFileSync(file, settings(buses));
    reloading.kill('SIGHUP');
    for (let line = await reloading.nextLine(); line !== 'reloaded'; line = await reloading.nextLine()) { /* ports */ }
  };
  const beforeAdd = host.messages.length;
  await reload([busA, busB]);
  const withB = await host.waitFor('NBIRTH with bus 2', (m) => m.kind === 'NBIRTH' && host.metric(m, 'Buses/2/State'), beforeAdd);
  assert.equal(host.metric(withB, 'Buses/1/State').value, 'up');
  await host.waitFor('DBIRTH B2-M3', (m) => m.kind === 'DBIRTH' && m.device === 'B2-M3', beforeAdd);
  await until('bus 2\'s configs', () => configs.get('homeassistant/sensor/m1/2_3_position/config'));
  const beforeRemove = host.messages.length;
  await reload([busB]);
  await host.waitFor('DDEATH B1-M1', (m) => m.kind === 'DDEATH' && m.device === 'B1-M1', beforeRemove);
  const withoutA = await host.waitFor('NBIRTH without bus 1', (m) => m.kind === 'NBIRTH', beforeRemove);
  assert.equal(host.metric(withoutA, 'Buses/1/State'), undefined);
  assert.equal(host.metric(withoutA, 'Buses/2/State').value, 'up');
  await host.waitFor('DBIRTH B2-M3 again', (m) => m.kind === 'DBIRTH' && m.device === 'B2-M3', withoutA.at);
  await until('bus 1\'s configs cleared', () => configs.get('homeassistant/sensor/m1/1_1_position/config') === '');
  assert.ok(configs.get('homeassistant/sensor/m1/2_3_position/config'));
  await stop(reloading);
  await stop(simA);
  await stop(simB);

  assert.deepEqual(host.problems, []);
  // A sanitizer build's reports, from every daemon of the run.
  for (const child of children.filter((c) => c.spawnargs[0] === orvodPath))
    assert.doesNotMatch(child.stderrText(), /ERROR: AddressSanitizer|runtime error:|WARNING: ThreadSanitizer|LeakSanitizer/);
  await client.endAsync();
  await stop(broker);
  const sizes = {};
  for (const m of host.messages) (sizes[m.kind] ||= []).push(m.size);
  const averages = Object.entries(sizes).map(([kind, list]) =>
    `${kind} ${list.length} x ${Math.round(list.reduce((a, b) => a + b, 0) / list.length)} B`);
  console.log(`ok: ${host.messages.length} Sparkplug messages decoded, seq wrapped ${host.wraps} time(s); ${averages.join(', ')}`);
} catch (error) {
  failed = true;
  console.error(error);
  for (const child of children) {
    if (child.spawnargs[0] === orvodPath) console.error('orvod:', child.stderrText());
  }
} finally {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  rmSync(dir, {recursive: true, force: true});
}
process.exit(failed ? 1 : 0);
