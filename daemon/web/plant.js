// The plant page: every machine on the broker that this orvod follows (--mqtt-plant), from
// GET /api/plant once a second. Read-only: commands go to a machine's own dashboard.
"use strict";

const POLL_MS = 1000;
// The library's result code for an answered command (ORVO_SUCCESS in OrvoMotionApi.h).
const ORVO_SUCCESS = 100;

function text(tag, content, className) {
  const element = document.createElement(tag);
  element.textContent = content === undefined || content === null ? "—" : String(content);
  if (className) element.className = className;
  return element;
}

// A status is stale when it is older than two heartbeats of its machine (or a minute).
function isStale(status, info, now) {
  const heartbeat = info && info.heartbeat ? info.heartbeat : 30;
  return now - status.sampled > Math.max(2 * heartbeat * 1000, 60000);
}

// The trend cell comes from plant-trends.js, when the page has it.
function trendCell(machine, key) {
  return window.plantTrends ? window.plantTrends.cell(machine, key) : text("td", "");
}

function moduleRow(machine, key, status, info, now) {
  const row = document.createElement("tr");
  const s = status.status || {};
  row.append(text("td", key), text("td", status.version), text("td", s.pos, "pos"), text("td", s.speed),
             text("td", s.moving ? "yes" : "no"), text("td", status.meaning),
             text("td", ((now - status.sampled) / 1000).toFixed(1) + " s"), trendCell(machine, key));
  if (status.result !== ORVO_SUCCESS) row.classList.add("failed");
  else if (isStale(status, info, now)) row.classList.add("stale");
  else if (s.moving) row.classList.add("moving");
  return row;
}

function machineCard(name, machine, now) {
  const card = document.createElement("section");
  const availability = machine.availability || "unknown";
  card.className = "machine " + availability;
  const title = document.createElement("h2");
  title.append(text("span", name), text("span", availability, "state " + availability));
  card.append(title);
  const table = document.createElement("table");
  const head = document.createElement("tr");
  for (const column of ["bus/module", "version", "position", "speed", "moving", "result", "age", "last hour"]) {
    head.append(text("th", column));
  }
  table.append(head);
  const modules = machine.modules || {};
  for (const key of Object.keys(modules).sort()) table.append(moduleRow(name, key, modules[key], machine.info, now));
  card.append(table);
  return card;
}

function render(plant) {
  const now = Date.now();
  const names = Object.keys(plant.machines || {}).sort();
  const machines = document.getElementById("machines");
  machines.replaceChildren(...names.map((name) => machineCard(name, plant.machines[name], now)));
  const online = names.filter((name) => plant.machines[name].availability === "online").length;
  document.getElementById("summary").textContent = `${online} of ${names.length} machines online`;
  const broker = document.getElementById("broker");
  broker.textContent = plant.connected ? "broker connected" : "broker away";
  broker.className = "mode " + (plant.connected ? "rw" : "ro");
}

async function poll() {
  try {
    const response = await fetch("/api/plant", { cache: "no-store" });
    const body = await response.json();
    if (!response.ok) {
      document.getElementById("note").textContent = body.error || response.statusText;
    } else {
      document.getElementById("note").textContent = "";
      render(body);
    }
  } catch (error) {
    document.getElementById("note").textContent = "orvod does not answer: " + error;
  }
  setTimeout(poll, POLL_MS);
}

poll();
