// The plant page: every machine on the broker that this orvod follows (--mqtt-plant), from
// GET /api/plant once a second. Problems first (machines away, buses down, modules in error or
// at a limit switch, stale statuses), then the rest by name; modules in numeric order. Read-only:
// commands go to a machine's own dashboard.
"use strict";

const POLL_MS = 1000;
// The library's result code for an answered command (ORVO_SUCCESS in OrvoMotionApi.h).
const ORVO_SUCCESS = 100;
// A machine's heartbeat comes every `interval` seconds; a few missed and its statuses are stale.
const MISSED_HEARTBEATS = 3;
// The page draws at most this many machines; the search narrows the rest.
const MAX_SHOWN = 200;
const EVENTS_SHOWN = 5;

let units = {};  // status value: unit, from the daemon's parameter table
const byNumber = new Intl.Collator(undefined, {numeric: true});

function text(tag, content, className) {
  const element = document.createElement(tag);
  element.textContent = content === undefined || content === null ? "—" : String(content);
  if (className) element.className = className;
  return element;
}

function withUnit(value, field, className) {
  const cell = text("td", value, className);
  if (value !== undefined && value !== null && units[field]) cell.append(text("span", units[field], "unit"));
  return cell;
}

// The trend cell comes from plant-trends.js, when the page has it.
function trendCell(machine, key) {
  return window.plantTrends ? window.plantTrends.cell(machine, key) : text("td", "");
}

// Milliseconds since the viewing daemon last heard the machine's heartbeat; null without one
// (a machine whose orvod has none).
function heartbeatAge(machine, now) {
  const beat = machine.heartbeat;
  return beat && beat.received ? now - beat.received : null;
}

// What is wrong with a machine as a whole: it says it is away, its heartbeat stopped, a bus is down.
function machineState(machine, now) {
  const availability = machine.availability || "unknown";
  const problems = [];
  if (availability !== "online") problems.push(availability === "offline" ? "offline" : "availability unknown");
  const age = heartbeatAge(machine, now);
  const interval = machine.heartbeat && machine.heartbeat.interval ? machine.heartbeat.interval : 1;
  const silent = age !== null && age > MISSED_HEARTBEATS * interval * 1000 + 1000;
  if (availability === "online" && silent) problems.push(`no heartbeat for ${(age / 1000).toFixed(0)} s`);
  const buses = (machine.heartbeat && machine.heartbeat.buses) || {};
  for (const [bus, state] of Object.entries(buses)) {
    if (state !== "up") problems.push(`bus ${bus} ${state}`);
  }
  return {availability, problems, stale: availability !== "online" || silent};
}

// A module's status: stale when its machine is, when it says so itself, or (without a heartbeat)
// when it is older than two of its machine's status heartbeats.
function moduleState(status, machine, machineIsStale, now) {
  const s = status.status || {};
  const info = machine.info || {};
  const heartbeat = info.heartbeat || 30;
  const oldWithoutBeat = !machine.heartbeat && now - status.received > 2 * heartbeat * 1000 + 1000;
  const stale = machineIsStale || status.stale === true || status.online === false || oldWithoutBeat;
  const failed = status.result !== ORVO_SUCCESS;
  const alarm = s.left === 1 || s.right === 1;
  return {stale, failed, alarm, severity: (failed ? 4 : 0) + (stale ? 2 : 0) + (alarm ? 1 : 0)};
}

function switches(s) {
  const cell = document.createElement("td");
  cell.className = "switches";
  for (const [field, letter, title] of [["left", "L", "left limit"], ["home", "H", "home"], ["right", "R", "right limit"]]) {
    const badge = text("span", letter, "switch" + (s[field] === 1 ? " on" : ""));
    badge.title = title + (s[field] === 1 ? " active" : "");
    cell.append(badge);
  }
  return cell;
}

// The age shown is how long ago the value was last known good: a live machine's heartbeat says
// that its unchanged statuses still hold.
function moduleRow(machine, key, status, state, beatAge, now) {
  const row = document.createElement("tr");
  row.dataset.key = key;
  const s = status.status || {};
  const known = state.stale || beatAge === null ? now - (status.received || now) : beatAge;
  const age = (known / 1000).toFixed(1) + " s";
  const ageText = state.stale ? `stale${status.reason ? " (" + status.reason + ")" : ""}, ${age}` : age;
  row.append(text("td", key), text("td", status.version), withUnit(s.pos, "pos", "num pos"),
             withUnit(s.speed, "speed", "num speed"), withUnit(s.load, "load", "num load"),
             withUnit(s.current, "current", "num"), switches(s), text("td", status.meaning), text("td", ageText, "age"),
             trendCell(machine, key));
  if (state.failed) row.classList.add("failed");
  if (state.stale) row.classList.add("stale");
  if (state.alarm) row.classList.add("alarm");
  if (!state.stale && s.moving) row.classList.add("moving");
  return row;
}

function eventsList(events) {
  const list = document.createElement("ul");
  list.className = "events";
  for (const event of events.slice(-EVENTS_SHOWN).reverse()) {
    const when = new Date(event.ts).toLocaleTimeString();
    const outcome = event.ok ? "ok" : (event.error || event.meaning || "not carried out");
    list.append(text("li", `${when} ${event.who}: ${event.what}: ${outcome}`, event.ok ? "" : "failed"));
  }
  return list;
}

// Everything a machine's card needs, worked out once for the ordering and the drawing.
function assess(name, machine, now) {
  const state = machineState(machine, now);
  const modules = Object.entries(machine.modules || {}).map(([key, status]) => {
    return {key, status, state: moduleState(status, machine, state.stale, now)};
  });
  modules.sort((a, b) => b.state.severity - a.state.severity || byNumber.compare(a.key, b.key));
  const failed = modules.filter((m) => m.state.failed).length;
  const alarms = modules.filter((m) => m.state.alarm).length;
  const problems = [...state.problems];
  if (failed) problems.push(`${failed} module${failed > 1 ? "s" : ""} in error`);
  if (alarms) problems.push(`${alarms} at a limit switch`);
  const severity = (state.stale ? 8 : 0) + (state.problems.length ? 4 : 0) + (failed ? 2 : 0) + (alarms ? 1 : 0);
  return {name, machine, state, modules, problems, severity};
}

function matches(entry, words) {
  if (!words.length) return true;
  const haystack = [entry.name, entry.state.availability, ...entry.problems,
                    ...entry.modules.map((m) => `${m.key} ${m.status.meaning || ""} ${m.status.version || ""}`)]
                   .join(" ").toLowerCase();
  return words.every((word) => haystack.includes(word));
}

function machineCard(entry, now) {
  const card = document.createElement("section");
  card.dataset.machine = entry.name;
  const label = entry.state.stale && entry.state.availability === "online" ? "away" : entry.state.availability;
  card.className = "machine " + label + (entry.problems.length ? " problem" : "");
  const title = document.createElement("h2");
  title.append(text("span", entry.name), text("span", label, "state " + label));
  const told = entry.problems.filter((p) => p !== label);
  if (told.length) title.append(text("span", told.join(" · "), "problems"));
  card.append(title);
  const table = document.createElement("table");
  const head = document.createElement("tr");
  for (const column of ["bus/module", "version", "position", "speed", "load", "current", "switches", "result", "age", "last hour"]) {
    head.append(text("th", column));
  }
  table.append(head);
  const beatAge = heartbeatAge(entry.machine, now);
  for (const m of entry.modules) table.append(moduleRow(entry.name, m.key, m.status, m.state, beatAge, now));
  card.append(table);
  if (Array.isArray(entry.machine.events) && entry.machine.events.length) card.append(eventsList(entry.machine.events));
  return card;
}

let lastPlant = null;

function render(plant) {
  lastPlant = plant;
  const now = plant.now || Date.now();
  const words = document.getElementById("search").value.toLowerCase().split(/\s+/).filter(Boolean);
  const problemsOnly = document.getElementById("filter").value === "problems";
  const all = Object.entries(plant.machines || {}).map(([name, machine]) => assess(name, machine, now));
  all.sort((a, b) => b.severity - a.severity || byNumber.compare(a.name, b.name));
  const shown = all.filter((e) => matches(e, words) && (!problemsOnly || e.severity > 0));
  const machines = document.getElementById("machines");
  machines.replaceChildren(...shown.slice(0, MAX_SHOWN).map((entry) => machineCard(entry, now)));
  const online = all.filter((e) => !e.state.stale).length;
  const withProblems = all.filter((e) => e.severity > 0).length;
  document.getElementById("summary").textContent =
    `${online} of ${all.length} machines online, ${withProblems} with problems`;
  const hidden = shown.length - Math.min(shown.length, MAX_SHOWN);
  const notes = [];
  if (hidden > 0) notes.push(`${hidden} more machines not shown: narrow the search`);
  if (plant.ignored) notes.push(`${plant.ignored} messages ignored (beyond ${plant.limits.machines} machines, or too big)`);
  document.getElementById("note").textContent = notes.join("; ");
  const broker = document.getElementById("broker");
  broker.textContent = plant.connected ? "broker connected" : "broker away";
  broker.className = "mode " + (plant.connected ? "rw" : "ro");
}

async function poll() {
  try {
    const response = await fetch("/api/plant", {cache: "no-store"});
    const body = await response.json();
    if (!response.ok) {
      document.getElementById("note").textContent = body.error || response.statusText;
    } else {
      render(body);
    }
  } catch (error) {
    document.getElementById("note").textContent = "orvod does not answer: " + error;
  }
  setTimeout(poll, POLL_MS);
}

async function loadUnits() {
  try {
    const response = await fetch("/api/parameters", {cache: "no-store"});
    if (response.ok) units = (await response.json()).statusUnits || {};
  } catch (error) {
    // Without units the numbers are still shown.
  }
}

for (const id of ["search", "filter"]) {
  document.getElementById(id).addEventListener("input", () => { if (lastPlant) render(lastPlant); });
}
loadUnits().then(poll);
