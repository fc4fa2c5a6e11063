// The operator view: the records the tool decodes, drawn per box. Live, they come over
// Server-Sent Events from the tool; in a ride's report they are in window.IOT_RIDE.
"use strict";

const boxes = new Map();
const recorded = Array.isArray(window.IOT_RIDE);
const ALL_ONES = {odometer: 0xFFFFFFFF, range: 0xFFFF, backup_voltage: 0xFFFF, interval: 0xFFFF};
const NETWORKS = ["none", "2G", "3G", "4G"];
const KEEP_POINTS = 2000;
const KEEP_LINES = 200;

function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function svgEl(tag, attrs) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  return e;
}

function clock(t) {
  if (typeof t !== "number" || !isFinite(t)) return "—";
  return new Date(t * 1000).toISOString().replace("T", " ").slice(0, 19);
}

function shortClock(t) { return clock(t).slice(11); }

function yesNo(v) { return v ? "yes" : "no"; }

function known(rec, name) {
  const v = rec[name];
  return v !== undefined && v !== null && v !== ALL_ONES[name];
}

// name, value, unit of every field of a tidy record, in the order a person reads them
function tidyFields(r) {
  const rows = [["source", "position source", r.source === "gnss" ? "GNSS fix" : "serving cell", ""]];
  if (r.source === "gnss") {
    rows.push(["latitude", "latitude", r.latitude.toFixed(6), "°"],
              ["longitude", "longitude", r.longitude.toFixed(6), "°"],
              ["altitude", "altitude", String(r.altitude), "m"],
              ["snr_sum", "GNSS signal figure", String(r.snr_sum), ""]);
  } else {
    rows.push(["cell", "cell (MCC, id, TAC, MNC)",
               [r.cell_mcc, r.cell_id, r.tac, r.cell_mnc].join(", "), ""]);
  }
  const soc = (r.soc || []).map(s => (s === 255 ? "—" : String(s))).join(" / ");
  const csq = r.csq === 99 || r.csq === undefined ? "unknown" : `${r.csq} (${-113 + 2 * r.csq} dBm)`;
  const errors = (r.error_codes || []).filter(c => c).map(c => "0x" + c.toString(16).toUpperCase());
  rows.push(
    ["time", "box time (UTC)", clock(r.time), ""],
    ["odometer", "odometer", known(r, "odometer") ? String(r.odometer) : "not reported", "count"],
    ["range", "remaining range", known(r, "range") ? String(r.range) : "not reported", "km"],
    ["soc", "packs' state of charge", soc, "%"],
    ["csq", "LTE signal", csq, "CSQ"],
    ["network", "network", NETWORKS[r.network] || String(r.network), ""],
    ["operator", "operator (MCC/MNC)", `${r.mcc}/${r.mnc}`, ""],
    ["backup_voltage", "backup battery",
     known(r, "backup_voltage") ? String(r.backup_voltage) : "not reported", "mV"],
    ["bike_on", "bike on", yesNo(r.bike_on), ""],
    ["motor_locked", "motor locked", yesNo(r.motor_locked), ""],
    ["light", "light", yesNo(r.light), ""],
    ["in_service", "in service", yesNo(r.in_service), ""],
    ["stolen", "theft alarm armed", yesNo(r.stolen), ""],
    ["low_power", "low power", yesNo(r.low_power), ""],
    ["error_codes", "error codes", errors.length ? errors.join(", ") : "none", ""],
    ["interval", "report interval", String(r.interval), "s"]);
  return rows;
}

function box(imei) {
  let b = boxes.get(imei);
  if (b) return b;
  const node = document.getElementById("box-template").content.firstElementChild.cloneNode(true);
  node.dataset.imei = imei;
  node.querySelector(".imei").textContent = imei;
  const empty = document.getElementById("empty");
  if (empty) empty.remove();
  document.getElementById("boxes").appendChild(node);
  b = {imei, node, points: [], tidyTimes: [], last: null, lastReceived: null, pending: new Map(),
       early: new Map()};
  boxes.set(imei, b);
  wireControls(b);
  return b;
}

function addLine(list, li) {
  list.insertBefore(li, list.firstChild);
  while (list.children.length > KEEP_LINES) list.removeChild(list.lastChild);
}

function haversineKm(a, b) {
  const rad = Math.PI / 180, R = 6371.0088;
  const dLat = (b.lat - a.lat) * rad, dLon = (b.lon - a.lon) * rad;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin(dLon / 2) ** 2;
  return 2 * R * Math.asin(Math.min(1, Math.sqrt(h)));
}

function onTidy(b, r) {
  b.last = r;
  b.tidyTimes.push(r.received);
  if (b.tidyTimes.length > 20) b.tidyTimes.shift();
  const tbody = b.node.querySelector(".fields tbody");
  tbody.textContent = "";
  for (const [key, name, value, unit] of tidyFields(r)) {
    const tr = el("tr", {"data-field": key});
    tr.append(el("td", {class: "name"}, name), el("td", {class: "value"}, value),
              el("td", {class: "unit"}, unit));
    tbody.appendChild(tr);
  }
  const p = {t: r.time, soc: r.soc || [], csq: r.csq === 99 ? null : r.csq, speed: null};
  if (r.source === "gnss") {
    p.lat = r.latitude;
    p.lon = r.longitude;
    const prev = [...b.points].reverse().find(q => q.lat !== undefined);
    if (prev && r.time > prev.t) p.speed = haversineKm(prev, p) / ((r.time - prev.t) / 3600);
  }
  b.points.push(p);
  if (b.points.length > KEEP_POINTS) b.points.shift();
  drawTrack(b);
  drawPlot(b.node.querySelector(".plot-soc"), b.points, [0, 1, 2].map(i => q => {
    const v = q.soc[i]; return v === undefined || v === 255 ? null : v; }), [0, 100]);
  drawPlot(b.node.querySelector(".plot-csq"), b.points, [q => q.csq], [0, 31]);
  drawPlot(b.node.querySelector(".plot-speed"), b.points, [q => q.speed], [0, null]);
}

function drawTrack(b) {
  const svg = b.node.querySelector(".track");
  svg.textContent = "";
  const pts = b.points.filter(q => q.lat !== undefined);
  if (!pts.length) {
    const t = svgEl("text", {x: 10, y: 20});
    t.textContent = "no GNSS fix yet";
    svg.appendChild(t);
    return;
  }
  const W = 300, H = 220, pad = 12;
  const lat0 = pts.reduce((s, q) => s + q.lat, 0) / pts.length;
  const k = Math.cos(lat0 * Math.PI / 180);
  const xs = pts.map(q => q.lon * k), ys = pts.map(q => q.lat);
  const x0 = Math.min(...xs), x1 = Math.max(...xs), y0 = Math.min(...ys), y1 = Math.max(...ys);
  const span = Math.max(x1 - x0, y1 - y0, 1e-5);
  const s = Math.min((W - 2 * pad), (H - 2 * pad)) / span;
  const X = x => pad + (x - x0) * s, Y = y => H - pad - (y - y0) * s;
  const d = pts.map((q, i) => (i ? "L" : "M") + X(q.lon * k).toFixed(1) + " " + Y(q.lat).toFixed(1)).join(" ");
  svg.appendChild(svgEl("path", {class: "path", d}));
  const first = pts[0], last = pts[pts.length - 1];
  svg.appendChild(svgEl("circle", {class: "start", r: 4, cx: X(first.lon * k), cy: Y(first.lat)}));
  svg.appendChild(svgEl("circle", {class: "end", r: 4, cx: X(last.lon * k), cy: Y(last.lat)}));
  const label = svgEl("text", {x: 6, y: 12});
  label.textContent = `${pts.length} positions, ${(span * 111.32).toFixed(2)} km across`;
  svg.appendChild(label);
}

function drawPlot(svg, points, series, range) {
  svg.textContent = "";
  const W = 300, H = 70, pad = 4;
  const ts = points.map(q => q.t);
  const t0 = Math.min(...ts), t1 = Math.max(...ts);
  let lo = range[0], hi = range[1];
  if (hi === null) {
    hi = 1;
    for (const f of series) for (const q of points) { const v = f(q); if (v !== null && v > hi) hi = v; }
  }
  const X = t => pad + (t1 > t0 ? (t - t0) / (t1 - t0) : 1) * (W - 2 * pad);
  const Y = v => H - pad - (Math.min(Math.max(v, lo), hi) - lo) / (hi - lo) * (H - 2 * pad);
  series.forEach((f, i) => {
    let d = "", pen = "M", lastV = null;
    for (const q of points) {
      const v = f(q);
      if (v === null || v === undefined) { pen = "M"; continue; }
      d += pen + X(q.t).toFixed(1) + " " + Y(v).toFixed(1) + " ";
      pen = "L";
      lastV = v;
    }
    if (d) svg.appendChild(svgEl("path", {class: "path s" + (i + 1), d}));
    if (i === 0 && lastV !== null) {
      const t = svgEl("text", {x: W - 60, y: 12});
      t.textContent = "now " + (Math.round(lastV * 10) / 10);
      svg.appendChild(t);
    }
  });
  const t = svgEl("text", {x: 6, y: 12});
  t.textContent = "max " + Math.round(hi);
  svg.appendChild(t);
}

// Live, lines carry the time the record came in here (the box's clock may run at a time
// scale); a recorded ride has only the box's clock.
function when(r) { return shortClock(r.received !== undefined ? r.received : r.time); }

function onEvent(b, r) {
  const li = el("li", {class: "event", "data-name": r.name, title: "box time " + clock(r.time)});
  li.append(el("span", {class: "when"}, when(r)),
            document.createTextNode(`${r.name} (type ${r.type}, value ${r.value})`));
  addLine(b.node.querySelector(".events"), li);
}

function onBattery(b, r) {
  const tbody = b.node.querySelector(".packs tbody");
  const key = "pack-" + r.address;
  let tr = tbody.querySelector(`tr[data-pack="${key}"]`);
  if (!tr) { tr = el("tr", {"data-pack": key}); tbody.appendChild(tr); }
  tr.textContent = "";
  tr.append(el("td", {class: "name"}, "pack 0x" + r.address.toString(16)),
            el("td", {class: "value"}, `${r.soc} %, ${r.voltage} mV, ${r.current} mA, ${r.temperature}, ` +
                                       `${r.capacity_left} left`),
            el("td", {class: "unit"}, shortClock(r.time)));
}

function answerText(r) {
  switch (r.kind) {
    case "cmd-response":
      if (r.cmd === 1001) return `diagnose answer ${r.body}`;
      return r.result === 1 ? "done (result 1)" : `refused (result ${r.result}, body ${r.body})`;
    case "ota-response":
      return r.result === 1 ? "update accepted (result 1)" : `update refused (result ${r.result})`;
    case "extra_data-response":
    case "extra-response":
      return `model ${r.model}, ICCID ${r.iccid}, motor ${r.motor_software || "—"}, ` +
             `display ${r.display_software || "—"}, BLE ${r.ble_software}`;
    case "battery-response":
      return `pack 0x${r.address.toString(16)}: ${r.manufacturer || "—"} ${r.model || ""}, ` +
             `${r.soc} %, ${r.voltage} mV, ${r.cycles} cycles, health ${r.health}`;
    default:
      return JSON.stringify(r);
  }
}

function onAnswer(b, r) {
  const what = r.request || (r.kind + (r.cmd !== undefined ? " " + r.cmd : ""));
  const good = r.kind === "cmd-response" || r.kind === "ota-response" ? r.result === 1 : true;
  let li = r.id && b.pending.get(r.id);
  if (li && li.dataset.answered) li = null;     // a second answer (another pack) gets a line
  if (!li && r.id && !recorded && !b.pending.has(r.id)) {
    // Came before the tool's reply to this page's post: that line takes it. An answer to
    // someone else's request is shown on a line of its own after a moment.
    if (!b.early.has(r.id)) {
      b.early.set(r.id, []);
      setTimeout(() => settleEarly(b, r.id, null), 2000);
    }
    b.early.get(r.id).push(r);
    return;
  }
  if (!li) {
    li = el("li", {class: "answer"});
    addLine(b.node.querySelector(".answers"), li);
  }
  li.dataset.answered = "1";
  li.classList.add(good ? "good" : "bad");
  li.textContent = "";
  li.append(el("span", {class: "when"}, when(r)),
            document.createTextNode(`${what}: ${answerText(r)}`));
}

function settleEarly(b, id, li) {
  if (li || !b.pending.has(id)) b.pending.set(id, li);
  const early = b.early.get(id) || [];
  b.early.delete(id);
  for (const r of early) onAnswer(b, r);
}

function handle(r) {
  if (!r || !r.imei) return;
  const b = box(r.imei);
  b.lastReceived = r.received;
  if (r.kind === "tidy") onTidy(b, r);
  else if (r.kind === "event") onEvent(b, r);
  else if (r.kind === "battery") onBattery(b, r);
  else if (r.kind && r.kind.endsWith("response")) onAnswer(b, r);
  refreshAges();
}

// Online: a record within two and a half of its usual spacing (as seen here), or of its
// report interval while only one tidy record came.
function refreshAges() {
  const now = Date.now() / 1000;
  let online = 0;
  for (const b of boxes.values()) {
    const badge = b.node.querySelector(".online");
    const age = b.node.querySelector(".age");
    if (recorded) {
      badge.textContent = "recorded";
      age.textContent = b.last ? "last record " + clock(b.last.time) : "";
      continue;
    }
    const t = b.tidyTimes;
    let spacing = b.last ? b.last.interval : 30;
    if (t.length > 1) {
      const gaps = t.slice(1).map((v, i) => v - t[i]).sort((x, y) => x - y);
      spacing = gaps[Math.floor(gaps.length / 2)];
    }
    const since = b.lastReceived === null ? Infinity : Math.max(0, now - b.lastReceived);
    const on = since <= 2.5 * spacing + 5;
    online += on ? 1 : 0;
    badge.textContent = on ? "online" : "offline";
    badge.classList.toggle("on", on);
    badge.classList.toggle("off", !on);
    age.textContent = isFinite(since) ? `last record ${Math.round(since)} s ago` : "";
  }
  const summary = document.getElementById("summary");
  summary.textContent = recorded ? "" : `${boxes.size} box(es), ${online} online`;
}

async function post(b, path, body, label) {
  const li = el("li", {class: "answer pending"});
  li.append(el("span", {class: "when"}, shortClock(Date.now() / 1000)),
            document.createTextNode(`${label}: sent, waiting for the answer`));
  addLine(b.node.querySelector(".answers"), li);
  try {
    const r = await fetch(path, {method: "POST", headers: {"Content-Type": "application/json"},
                                 body: JSON.stringify(Object.assign({imei: b.imei}, body))});
    const j = await r.json();
    if (!r.ok) throw new Error(j.error || r.statusText);
    li.dataset.id = j.id;
    settleEarly(b, j.id, li);
  } catch (e) {
    li.classList.add("bad");
    li.lastChild.textContent = `${label}: not sent: ${e.message}`;
  }
}

function wireControls(b) {
  if (recorded) return;
  for (const button of b.node.querySelectorAll("button[data-cmd]")) {
    button.addEventListener("click", () => {
      const name = button.dataset.cmd, arg = button.dataset.arg;
      post(b, "api/cmd", {name, arg}, name + (arg ? " " + arg : ""));
    });
  }
  for (const button of b.node.querySelectorAll("button[data-query]")) {
    button.addEventListener("click", () =>
      post(b, "api/query", {what: button.dataset.query}, "query " + button.dataset.query));
  }
  const iv = b.node.querySelector("form.interval");
  iv.addEventListener("submit", ev => {
    ev.preventDefault();
    const arg = iv.which.value + " " + iv.seconds.value;
    post(b, "api/cmd", {name: "interval", arg}, "interval " + arg);
  });
  const ota = b.node.querySelector("form.ota");
  ota.addEventListener("submit", ev => {
    ev.preventDefault();
    post(b, "api/ota", {target: ota.target.value, url: ota.url.value, model: ota.model.value},
         `ota ${ota.target.value} ${ota.url.value}`);
  });
}

function live() {
  const link = document.getElementById("link");
  const source = new EventSource("events");
  source.addEventListener("snapshot", ev => {
    for (const b of boxes.values()) b.node.remove();
    boxes.clear();
    for (const r of JSON.parse(ev.data)) handle(r);
  });
  source.onmessage = ev => handle(JSON.parse(ev.data));
  source.onopen = () => { link.textContent = "live"; link.className = "badge on"; };
  source.onerror = () => { link.textContent = "reconnecting"; link.className = "badge off"; };
  setInterval(refreshAges, 1000);
}

if (recorded) {
  document.body.classList.add("recorded");
  const link = document.getElementById("link");
  link.textContent = "recorded ride";
  document.querySelector("h1").textContent = document.title;
  const ride = window.IOT_RIDE;
  for (const r of ride) handle(r);
  const times = ride.map(r => r.time).filter(t => typeof t === "number");
  document.getElementById("summary").textContent =
    `${ride.length} records` + (times.length ? `, ${clock(Math.min(...times))} to ${clock(Math.max(...times))}` : "");
} else {
  live();
}
