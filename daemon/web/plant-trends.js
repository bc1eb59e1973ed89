// The plant page's trends: a sparkline of each module's position over the last hour, from the plant's
// PostgreSQL history (GET /api/plant/trends, when orvod runs with --mqtt-plant-db). The page asks
// for a cell per module row at every render; the cell is drawn from what was fetched last, and a
// module's trend is fetched again every REFRESH_MS at most.
"use strict";

(function () {
  const REFRESH_MS = 15000;
  const SPAN_MS = 3600 * 1000;
  const POINTS = 60;
  const WIDTH = 90;
  const HEIGHT = 20;
  const SVG = "http://www.w3.org/2000/svg";
  const trends = new Map(); // "machine bus/module" -> { buckets, from, to, fetched, pending, error }
  let unavailable = ""; // set once the daemon says it has no trends: no more asking

  function fetchTrend(machine, key, entry) {
    const [bus, module] = key.split("/");
    const to = Date.now();
    const query = new URLSearchParams({ machine, bus, module, field: "pos", from: String(to - SPAN_MS),
                                        to: String(to), points: String(POINTS) });
    entry.pending = true;
    fetch("/api/plant/trends?" + query, { cache: "no-store" })
      .then(async (response) => {
        const body = await response.json();
        if (response.status === 404) unavailable = body.error || "no trends";
        if (!response.ok) throw new Error(body.error || response.statusText);
        entry.buckets = body.buckets;
        entry.from = body.from;
        entry.to = body.to;
        entry.error = "";
      })
      .catch((error) => { entry.error = String(error.message || error); })
      .finally(() => { entry.pending = false; entry.fetched = Date.now(); });
  }

  // Each bucket as a stroke from its least to its greatest position, joined at their middles.
  function sparkline(entry) {
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("width", WIDTH);
    svg.setAttribute("height", HEIGHT);
    svg.setAttribute("class", "spark");
    const buckets = (entry.buckets || []).filter((b) => b.min[0] !== null && b.max[0] !== null);
    if (!buckets.length) return svg;
    const low = Math.min(...buckets.map((b) => b.min[0]));
    const high = Math.max(...buckets.map((b) => b.max[0]));
    const x = (t) => ((t - entry.from) / (entry.to - entry.from)) * (WIDTH - 2) + 1;
    const y = (v) => (high === low ? HEIGHT / 2 : HEIGHT - 2 - ((v - low) / (high - low)) * (HEIGHT - 4));
    const points = [];
    let path = "";
    for (const b of buckets) {
      const at = x((b.first + b.last) / 2);
      path += `M${at.toFixed(1)},${y(b.min[0]).toFixed(1)}V${y(b.max[0]).toFixed(1)}`;
      points.push(`${at.toFixed(1)},${y((b.min[0] + b.max[0]) / 2).toFixed(1)}`);
    }
    const range = document.createElementNS(SVG, "path");
    range.setAttribute("d", path);
    const line = document.createElementNS(SVG, "polyline");
    line.setAttribute("points", points.join(" "));
    svg.append(range, line);
    return svg;
  }

  window.plantTrends = {
    cell(machine, key) {
      const td = document.createElement("td");
      td.className = "trend";
      if (unavailable) {
        td.title = unavailable;
        return td;
      }
      const id = machine + " " + key;
      let entry = trends.get(id);
      if (!entry) trends.set(id, (entry = { fetched: 0, pending: false }));
      if (!entry.pending && Date.now() - entry.fetched >= REFRESH_MS) fetchTrend(machine, key, entry);
      if (entry.buckets) {
        const svg = sparkline(entry);
        const values = entry.buckets.filter((b) => b.min[0] !== null);
        if (values.length) {
          const low = Math.min(...values.map((b) => b.min[0]));
          const high = Math.max(...values.map((b) => b.max[0]));
          td.title = `position over the last hour: ${low} to ${high} steps`;
        } else {
          td.title = "no samples in the last hour";
        }
        td.append(svg);
      }
      if (entry.error) td.title = entry.error;
      return td;
    },
  };
})();
