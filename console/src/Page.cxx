/*
 * Holds the whole console page as one constant string with its style and script inline, so no
 * separate asset has to be served. In the script, connect() opens one event stream for the service
 * named in the location hash; a hash change closes it, empties the history and trend, and opens
 * the next. A network event leads to new requests for names only when its version differs from
 * namesVersion. Value events feed the history table and the trend, while successive bridges events
 * give the picked item's update rate. A timer redraws the trends between events.
 */
#include "Page.hxx"

namespace tav::console {

// The page builds everything from the event stream: "network" (the name
// server's counts and the version of the names list; the page then asks
// /api/names for the one page of names it shows), "bridges" (each bridge's
// diagnostics) and "value" (the watched service, whose numbers it also keeps
// for the trend). Texts reach the DOM as text nodes only, never as markup.
const char* pageHtml() {
  // The raw string keeps the backslashes of the script's patterns as written and ends at the first
  // closing parenthesis followed by PAGE and a quote, so the page must not contain that sequence.
  // The literal has static storage, so the caller must not free it. In loadNames(), list.seq drops
  // an answer overtaken by a newer request, and an offset past the end steps back: 300 with 250
  // matched becomes floor(249 / 100) * 100 = 200 and is asked again. In sampleRate(), counts of
  // 100 and 150 five seconds apart give 10 per second; a lower count only resets the base.
  return R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tav console</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 0; background: #f4f5f7; color: #1d2430; }
  header { background: #1d2430; color: #fff; padding: 10px 18px; display: flex; gap: 24px;
           align-items: baseline; }
  header h1 { font-size: 18px; margin: 0; }
  header .state { font-size: 13px; opacity: 0.85; }
  header nav a { color: #fff; font-size: 13px; margin-right: 12px; }
  main { display: grid; grid-template-columns: minmax(320px, 1fr) minmax(360px, 1.2fr);
         gap: 14px; padding: 14px; }
  section { background: #fff; border-radius: 6px; padding: 10px 14px;
            box-shadow: 0 1px 2px rgba(0,0,0,0.12); }
  section h2 { font-size: 15px; margin: 4px 0 10px; }
  table { border-collapse: collapse; width: 100%; font-size: 13px; }
  th, td { text-align: left; padding: 3px 6px; border-bottom: 1px solid #e6e8eb;
           vertical-align: top; }
  th { color: #5b6472; font-weight: 600; }
  td.num { text-align: right; font-variant-numeric: tabular-nums; }
  .server { font-weight: 600; background: #eef1f5; }
  .pick { color: #0b57d0; cursor: pointer; text-decoration: underline; }
  .kind { font-size: 11px; padding: 1px 5px; border-radius: 3px; background: #e8eaed; }
  .linked, .served, .ready { color: #137333; }
  .nolink { color: #b3261e; font-weight: 600; }
  .value { font-size: 22px; font-family: ui-monospace, monospace; margin: 6px 0; }
  .muted { color: #5b6472; font-size: 12px; }
  #bridges { grid-column: 1 / -1; }
  input[type=text] { font-family: ui-monospace, monospace; width: 60%; }
  #name-filter { width: 100%; box-sizing: border-box; margin-bottom: 6px; }
  .pager { font-size: 12px; margin: 6px 0; display: flex; gap: 8px; align-items: center; }
  svg.trend { width: 100%; height: auto; background: #fbfcfd; border: 1px solid #e6e8eb;
              border-radius: 4px; margin: 6px 0 2px; }
  svg.trend .frame { fill: none; stroke: #c7ccd3; }
  svg.trend .tick line { stroke: #e6e8eb; }
  svg.trend .axis { font-size: 11px; fill: #5b6472; }
  svg.trend .line { fill: none; stroke-width: 1.6; }
  svg.trend .cursor { stroke: #1d2430; stroke-dasharray: 3 3; }
</style>
</head>
<body>
<header>
  <h1>Tav console</h1>
  <span class="state" id="dns">name server: waiting</span>
  <span class="state" id="stream">event stream: connecting</span>
  <nav id="jump"><a href="#network" data-to="network">Network</a><a href="#bridges" id="to-bridges"
    data-to="bridges">Bridges</a></nav>
</header>
<main>
  <section id="network">
    <h2>Network <span id="names-shown" class="muted"></span></h2>
    <input type="search" id="name-filter" placeholder="filter by name or kind">
    <div class="pager"><button id="page-prev">&lsaquo; previous</button>
      <span id="page-range" class="muted"></span><button id="page-next">next &rsaquo;</button></div>
    <table><thead><tr><th>Name</th><th>Kind</th><th>Format</th></tr></thead>
      <tbody id="names"></tbody></table>
  </section>
  <section id="watch">
    <h2>Service <span id="watched-name" class="muted">(pick a service)</span></h2>
    <div id="watched-state" class="value">&ndash;</div>
    <div id="watched-meta" class="muted"></div>
    <svg id="trend" class="trend" viewBox="0 0 600 170" role="img"
      aria-label="trend of the watched service"></svg>
    <div id="trend-readout" class="muted">trend since the page opened, of the last 5 minutes at most; point at it for the time in UTC</div>
    <table><thead><tr><th>Time (UTC)</th><th>Values</th><th>Quality</th></tr></thead>
      <tbody id="history"></tbody></table>
    <div id="sender" hidden>
      <h2>Send</h2>
      <select id="send-name"></select> <span id="send-format" class="muted"></span><br>
      <input type="text" id="send-values" placeholder="values as JSON">
      <button id="send-button">Send</button>
      <div id="send-result" class="muted"></div>
      <table id="call-table" hidden><thead><tr><th>Time</th><th>RPC</th><th>Request</th><th>Answer</th>
        <th>Quality</th></tr></thead><tbody id="calls"></tbody></table>
    </div>
    <div id="sender-off" class="muted">Sending commands is off (start the console with
      --allow-commands to allow it).</div>
  </section>
  <section id="bridges">
    <h2>Bridges</h2>
    <div id="rate-box" hidden>
      <h3 id="rate-title"></h3>
      <svg id="rate-trend" class="trend" viewBox="0 0 600 170" role="img"
        aria-label="update rate of the picked item"></svg>
      <div id="rate-readout" class="muted"></div>
    </div>
    <div id="bridge-list" class="muted">no bridge seen yet</div>
  </section>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const svgNs = "http://www.w3.org/2000/svg";
const pageSize = 100;
const trendWindowMs = 5 * 60 * 1000;
const trendMaxPoints = 3000;
const palette = ["#0b57d0", "#b3261e", "#137333", "#a142f4"];

// The watched service: by its text, or by the hex of its bytes for a name
// that is not UTF-8 (the page holds only its Latin-1 reading).
function watchedOfHash() {
  const hex = (location.hash.match(/(?:^#|&)watch_hex=([0-9a-fA-F]*)/) || [])[1];
  if (hex) return { hex: hex.toLowerCase(), label: "" };
  const name = decodeURIComponent((location.hash.match(/(?:^#|&)watch=([^&]*)/) || [])[1] || "");
  return name ? { name, label: name } : null;
}
let watched = watchedOfHash();
// A console started with --token-file is opened as /#token=TOKEN: the
// fragment never leaves the browser; the token is kept when a click on a
// service replaces it, and goes with each command.
const commandToken = new URLSearchParams(location.hash.slice(1)).get("token");
let history = [];
let trend = [];
let calls = [];
let sendable = [];
let namesVersion = -1;
const list = { filter: "", offset: 0, matched: 0, seq: 0, timer: 0 };
let rateItem = null;

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}
function svgEl(tag, attrs, text) {
  const e = document.createElementNS(svgNs, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = String(text);
  return e;
}
function row(cells) {
  const tr = document.createElement("tr");
  for (const c of cells) tr.appendChild(c instanceof Node ? c : el("td", c));
  return tr;
}
function shown(values) { return values === null ? "(does not fit its format)" : JSON.stringify(values); }
function age(ms) {
  if (!ms) return "never";
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  return s < 120 ? s + " s ago" : Math.round(s / 60) + " min ago";
}
function localClock(ms) { return new Date(ms).toLocaleTimeString([], { hour12: false }); }
function utcClock(ms) { return new Date(ms).toISOString().replace("T", " ").replace("Z", " UTC"); }
function number(v) { return Math.abs(v) >= 1e5 || (v !== 0 && Math.abs(v) < 1e-2) ? v.toExponential(2) : String(+v.toFixed(3)); }

function showSummary(net) {
  const dns = net.dns;
  $("dns").textContent = dns.up
    ? `name server: ${dns.servers} servers, ${dns.services} services, ${dns.commands} commands, ${dns.rpcs} RPCs`
    : "name server: no answer";
  if (net.version === namesVersion) return;
  namesVersion = net.version;
  loadNames();
  loadSendable();
}

// The server filters and pages the names: the page holds only what it shows.
async function loadNames() {
  const seq = ++list.seq;
  const query = new URLSearchParams({ filter: list.filter, offset: list.offset, limit: pageSize });
  const answer = await fetch("/api/names?" + query);
  if (!answer.ok || seq !== list.seq) return;
  const page = await answer.json();
  if (seq !== list.seq) return;
  if (page.offset > 0 && page.offset >= page.matched) {
    list.offset = Math.max(0, Math.floor((page.matched - 1) / pageSize) * pageSize);
    return loadNames();
  }
  showNames(page);
}

function pickLink(n) {
  const link = el("span", n.name, "pick");
  if (n.kind === "service") {
    link.onclick = () => {
      location.hash = n.name_hex ? "watch_hex=" + n.name_hex : "watch=" + encodeURIComponent(n.name);
    };
  } else {
    link.onclick = () => pickToSend(n);
  }
  return link;
}

// One page of the names, under their servers; a server is listed while any
// of its names on the page is.
function showNames(page) {
  const body = $("names");
  body.replaceChildren();
  let server = null;
  for (const n of page.names) {
    if (n.server !== server) {
      server = n.server;
      const head = row([el("td", server)]);
      head.firstChild.colSpan = 3;
      head.className = "server";
      body.appendChild(head);
    }
    const name = el("td");
    name.appendChild(pickLink(n));
    const kind = el("td", n.kind, "kind");
    if (n.pair) kind.title = `served as the command ${n.name}/RpcIn and the service ${n.name}/RpcOut`;
    const tr = row([name, kind, el("td", n.format)]);
    tr.className = "name";
    body.appendChild(tr);
  }
  list.matched = page.matched;
  $("names-shown").textContent = list.filter ? `(${page.matched} of ${page.total})` : "";
  const first = page.names.length ? page.offset + 1 : 0;
  $("page-range").textContent = `${first}–${page.offset + page.names.length} of ${page.matched}`;
  $("page-prev").disabled = page.offset === 0;
  $("page-next").disabled = page.offset + page.names.length >= page.matched;
}

function turnPage(delta) {
  list.offset = Math.max(0, list.offset + delta * pageSize);
  loadNames();
}
function filterTyped() {
  list.filter = $("name-filter").value.trim();
  list.offset = 0;
  clearTimeout(list.timer);
  list.timer = setTimeout(loadNames, 60);
}

// A trend: one line per numeric field since the first point, over the last
// minutes at most, the time axis in local time; pointing at it tells the
// nearest point's time in UTC.
function drawTrend(svg, points, empty) {
  const W = 600, H = 170, left = 56, right = 8, top = 8, bottom = 22;
  const now = Date.now();
  const first = points.length ? Math.min(points[0].t, now) : now;
  const span = Math.min(trendWindowMs, Math.max(30000, now - first));
  const t0 = now - span;
  const inWindow = points.filter((p) => p.t >= t0 && p.t <= now + 60000);
  svg.replaceChildren();
  svg.dataset.points = String(inWindow.length);
  svg.trendPoints = inWindow;
  if (inWindow.length === 0) {
    svg.appendChild(svgEl("text", { x: W / 2, y: H / 2, "text-anchor": "middle", class: "axis" }, empty));
    return;
  }
  let lo = Infinity, hi = -Infinity;
  for (const p of inWindow) for (const v of p.v) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  if (lo === hi) { lo -= 1; hi += 1; }
  const x = (t) => left + ((t - t0) / span) * (W - left - right);
  const y = (v) => top + ((hi - v) / (hi - lo)) * (H - top - bottom);
  svg.toTime = (px) => t0 + ((px - left) / (W - left - right)) * span;
  svg.toX = x;
  svg.appendChild(svgEl("rect", { x: left, y: top, width: W - left - right, height: H - top - bottom, class: "frame" }));
  for (const v of [lo, (lo + hi) / 2, hi])
    svg.appendChild(svgEl("text", { x: left - 4, y: y(v) + 4, "text-anchor": "end", class: "axis" }, number(v)));
  const step = [5000, 10000, 15000, 30000, 60000].find((s) => span / s <= 6) || 60000;
  for (let t = Math.ceil(t0 / step) * step; t <= now; t += step) {
    const tick = svgEl("g", { class: "tick" });
    tick.appendChild(svgEl("line", { x1: x(t), x2: x(t), y1: top, y2: H - bottom }));
    const label = step < 60000 ? localClock(t) : localClock(t).slice(0, 5);
    const anchor = x(t) > W - right - 28 ? "end" : "middle";
    tick.appendChild(svgEl("text", { x: x(t), y: H - 6, "text-anchor": anchor, class: "axis" }, label));
    tick.appendChild(svgEl("title", {}, utcClock(t)));
    svg.appendChild(tick);
  }
  const fields = Math.min(palette.length, Math.max(...inWindow.map((p) => p.v.length)));
  for (let k = 0; k < fields; ++k) {
    const line = inWindow.filter((p) => k < p.v.length).map((p) => `${x(p.t).toFixed(1)},${y(p.v[k]).toFixed(1)}`);
    svg.appendChild(svgEl("polyline", { points: line.join(" "), stroke: palette[k], class: "line" }));
  }
  svg.appendChild(svgEl("line", { class: "cursor", x1: -10, x2: -10, y1: top, y2: H - bottom }));
}

function followPointer(svg, readout, unit) {
  svg.addEventListener("mousemove", (e) => {
    const points = svg.trendPoints || [];
    if (!points.length || !svg.toTime) return;
    const box = svg.getBoundingClientRect();
    const t = svg.toTime(((e.clientX - box.left) / box.width) * 600);
    let near = points[0];
    for (const p of points) if (Math.abs(p.t - t) < Math.abs(near.t - t)) near = p;
    const cursor = svg.querySelector(".cursor");
    if (cursor) {
      cursor.setAttribute("x1", svg.toX(near.t));
      cursor.setAttribute("x2", svg.toX(near.t));
    }
    readout.textContent = `${localClock(near.t)} local · ${utcClock(near.t)} · ${near.v.map(number).join(", ")}${unit}`;
  });
}

function numericValues(values) {
  if (!Array.isArray(values)) return [];
  return values.flat().filter((x) => typeof x === "number" && Number.isFinite(x));
}

function addTrendPoint(points, point) {
  points.push(point);
  const oldest = Date.now() - trendWindowMs;
  while (points.length > trendMaxPoints || (points.length && points[0].t < oldest)) points.shift();
}

function showValue(v) {
  $("watched-name").textContent = watched ? watched.label || "(bytes " + watched.hex + ")" : "(pick a service)";
  if (!v) return;
  const state = $("watched-state");
  if (v.error) {
    state.textContent = "not watched";
    state.className = "value nolink";
    $("watched-meta").textContent = v.error;
    return;
  }
  if (watched && !watched.label) {
    watched.label = v.name;
    $("watched-name").textContent = v.name;
  }
  if (v.nolink) {
    state.textContent = "no link";
    state.className = "value nolink";
  } else {
    state.textContent = shown(v.values);
    state.className = "value";
    const numbers = numericValues(v.values);
    if (numbers.length) addTrendPoint(trend, { t: v.epoch_ms || Date.now(), v: numbers });
  }
  drawTrend($("trend"), trend, "no numeric values yet");
  // A no-link carries no time of its own: it is shown with the time it came.
  if (!v.epoch_ms) v.time = new Date().toISOString();
  $("watched-meta").textContent = v.nolink
    ? `no link since ${v.time}`
    : `format ${v.format} · quality ${v.quality} · time ${v.time} · ${v.size} bytes`;
  if (v.truncated) {
    // Only the first bytes come with the stream; the whole value on request.
    const meta = $("watched-meta");
    meta.append(` (first ${v.hex.length / 2} shown) · `);
    const full = el("a", "whole value");
    full.href = "/api/value?" + (v.name_hex ? "name_hex=" + v.name_hex : "name=" + encodeURIComponent(v.name));
    meta.appendChild(full);
  }
  history.unshift(v);
  history = history.slice(0, 8);
  const body = $("history");
  body.replaceChildren();
  for (const h of history)
    body.appendChild(row([h.time, h.nolink ? el("td", "no link", "nolink") : shown(h.values), String(h.quality)]));
}

// The update rate of the picked bridge item, from its counter in successive
// diagnostics documents.
function pickRate(bridge, item) {
  rateItem = { bridge, kind: item.kind, name: item.name, last: null, points: [] };
  $("rate-box").hidden = false;
  $("rate-title").textContent = `updates per second of ${item.name} (${item.kind}, ${bridge})`;
  $("rate-readout").textContent = "point at the trend for the time in UTC";
  drawTrend($("rate-trend"), [], "the rate shows from the next documents on");
}
function sampleRate(documents) {
  if (!rateItem) return;
  const b = documents.find((d) => d.server === rateItem.bridge);
  const item = b && (b.items || []).find((i) => i.kind === rateItem.kind && i.name === rateItem.name);
  if (!item) return;
  const sample = { t: b.epoch_ms || Date.now(), updates: item.updates };
  const last = rateItem.last;
  if (last && sample.t > last.t && sample.updates >= last.updates)
    addTrendPoint(rateItem.points, { t: sample.t, v: [(sample.updates - last.updates) / ((sample.t - last.t) / 1000)] });
  if (!last || sample.t > last.t) rateItem.last = sample;
  drawTrend($("rate-trend"), rateItem.points, "the rate shows from the next documents on");
}

function showBridges(documents) {
  sampleRate(documents);
  const box = $("bridge-list");
  box.replaceChildren();
  if (documents.length === 0) { box.textContent = "no bridge seen yet"; return; }
  box.className = "";
  for (const b of documents) {
    box.appendChild(el("h3", `${b.server} — ${b.link}, ${b.item_count ?? 0} items`));
    if (b.error) {
      box.appendChild(el("div", "diagnostics not taken: " + b.error, "nolink"));
      continue;
    }
    const table = el("table");
    table.appendChild(row(["Kind", "Tav name", "DPs", "Format", "Link", "Clients", "Last update",
                           "Updates", "Writes", "Drops", "Type errors", "Refused"].map((t) => el("th", t))));
    for (const i of b.items || []) {
      const num = (n) => el("td", n, "num");
      const name = el("td");
      const link = el("span", i.name, "pick");
      link.title = "trend of its update rate";
      link.onclick = () => pickRate(b.server, i);
      name.appendChild(link);
      table.appendChild(row([i.kind, name, (i.dps || []).join(", "), i.format,
        el("td", i.link, i.link === "no link" ? "nolink" : i.link),
        el("td", i.clients ?? "", "num"), age(i.last_update_epoch_ms), num(i.updates), num(i.writes), num(i.drops), num(i.type_errors), num(i.refused ?? 0)]));
    }
    box.appendChild(table);
  }
}

function template(format) {
  const parts = [];
  for (const item of (format || "").split(",")[0].split(";")) {
    const [letter, count] = item.split(":");
    if (!letter) continue;
    if (letter === "C") { parts.push('""'); continue; }
    const n = count === undefined ? 1 : Math.min(Number(count), 8);
    for (let k = 0; k < n; ++k) parts.push(letter === "F" || letter === "D" ? "0.0" : "0");
  }
  return "[" + parts.join(", ") + "]";
}

// The commands and RPCs to choose from: the first ones of the network, and
// any picked from the names list.
async function loadSendable() {
  const answer = await fetch("/api/names?" + new URLSearchParams({ kinds: "command,rpc", limit: 500 }));
  if (!answer.ok) return;
  sendable = (await answer.json()).names;
  fillSender();
}
function option(n) {
  const o = el("option", `${n.name} (${n.kind})`);
  o.value = n.name;
  o.dataset.format = n.format;
  o.dataset.kind = n.kind;
  if (n.name_hex) o.dataset.hex = n.name_hex;
  return o;
}
function fillSender() {
  const select = $("send-name");
  const keep = select.value;
  select.replaceChildren(...sendable.map(option));
  if (keep) select.value = keep;
  chosen();
}
function pickToSend(n) {
  const select = $("send-name");
  if (![...select.options].some((o) => o.value === n.name)) select.appendChild(option(n));
  select.value = n.name;
  delete $("send-values").dataset.touched;
  chosen();
}
function chosen() {
  const o = $("send-name").selectedOptions[0];
  $("send-format").textContent = o ? "format " + o.dataset.format : "";
  if (o && !$("send-values").dataset.touched) $("send-values").value = template(o.dataset.format);
}

function showCall(name, result) {
  calls.unshift({ at: Date.now(), name, request: result.request, answer: result.answer });
  calls = calls.slice(0, 8);
  $("call-table").hidden = false;
  $("calls").replaceChildren(...calls.map((c) => row([localClock(c.at), c.name, shown(c.request.values),
                                                         shown(c.answer.values), String(c.answer.quality)])));
}

async function send() {
  const o = $("send-name").selectedOptions[0];
  const body = o && o.dataset.hex ? { name_hex: o.dataset.hex } : { name: $("send-name").value };
  body.values = $("send-values").value;
  const headers = { "Content-Type": "application/json" };
  if (commandToken) headers.Authorization = "Bearer " + commandToken;
  const answer = await fetch("/api/send", { method: "POST", headers, body: JSON.stringify(body) });
  const result = await answer.json();
  $("send-result").textContent = answer.ok
    ? (result.answer ? "answer " + shown(result.answer.values) : `sent ${result.size} bytes to ${result.name}`)
    : "refused: " + result.error;
  if (answer.ok && result.answer) showCall(result.name, result);
}

let source = null;
function connect() {
  if (source) source.close();
  history = [];
  trend = [];
  $("history").replaceChildren();
  $("watched-state").textContent = "–";
  drawTrend($("trend"), trend, watched ? "no numeric values yet" : "pick a service for its trend");
  showValue(null);
  const query = !watched ? "" : watched.hex ? "?watch_hex=" + watched.hex : "?watch=" + encodeURIComponent(watched.name);
  source = new EventSource("/events" + query);
  source.onopen = () => { $("stream").textContent = "event stream: live"; };
  source.onerror = () => { $("stream").textContent = "event stream: reconnecting"; };
  source.addEventListener("network", (e) => showSummary(JSON.parse(e.data)));
  source.addEventListener("bridges", (e) => showBridges(JSON.parse(e.data)));
  source.addEventListener("value", (e) => showValue(JSON.parse(e.data)));
  source.addEventListener("config", (e) => {
    const allowed = JSON.parse(e.data).commands;
    $("sender").hidden = !allowed;
    $("sender-off").hidden = allowed;
  });
}
window.addEventListener("hashchange", () => {
  watched = watchedOfHash();
  connect();
});
$("send-name").onchange = () => { delete $("send-values").dataset.touched; chosen(); };
$("send-values").oninput = () => { $("send-values").dataset.touched = "1"; };
$("send-button").onclick = send;
$("name-filter").oninput = filterTyped;
$("page-prev").onclick = () => turnPage(-1);
$("page-next").onclick = () => turnPage(1);
followPointer($("trend"), $("trend-readout"), "");
followPointer($("rate-trend"), $("rate-readout"), " per s");
// The trends move on with the clock between deliveries too.
setInterval(() => {
  drawTrend($("trend"), trend, watched ? "no numeric values yet" : "pick a service for its trend");
  if (rateItem) drawTrend($("rate-trend"), rateItem.points, "the rate shows from the next documents on");
}, 5000);
// The hash names the watched service: jumping must not change it.
for (const a of document.querySelectorAll("#jump a"))
  a.onclick = (e) => { e.preventDefault(); $(a.dataset.to).scrollIntoView(); };
connect();
</script>
</body>
</html>
)PAGE";
}

}  // namespace tav::console
