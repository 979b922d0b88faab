#include "Page.hxx"

namespace tav::console {

// The page builds everything from the event stream: "network" (servers and
// their names), "bridges" (each bridge's diagnostics) and "value" (the
// watched service). Texts reach the DOM as text nodes only, never as markup.
const char* pageHtml() {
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
    <table><thead><tr><th>Name</th><th>Kind</th><th>Format</th></tr></thead>
      <tbody id="names"></tbody></table>
  </section>
  <section id="watch">
    <h2>Service <span id="watched-name" class="muted">(pick a service)</span></h2>
    <div id="watched-state" class="value">&ndash;</div>
    <div id="watched-meta" class="muted"></div>
    <table><thead><tr><th>Time (UTC)</th><th>Values</th><th>Quality</th></tr></thead>
      <tbody id="history"></tbody></table>
    <div id="sender" hidden>
      <h2>Send</h2>
      <select id="send-name"></select> <span id="send-format" class="muted"></span><br>
      <input type="text" id="send-values" placeholder="values as JSON">
      <button id="send-button">Send</button>
      <div id="send-result" class="muted"></div>
    </div>
    <div id="sender-off" class="muted">Sending commands is off (start the console with
      --allow-commands to allow it).</div>
  </section>
  <section id="bridges">
    <h2>Bridges</h2>
    <div id="bridge-list" class="muted">no bridge seen yet</div>
  </section>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
let watched = decodeURIComponent((location.hash.match(/watch=([^&]*)/) || [])[1] || "");
// A console started with --token-file is opened as /#token=TOKEN: the
// fragment never leaves the browser; the token is kept when a click on a
// service replaces it, and goes with each command.
const commandToken = new URLSearchParams(location.hash.slice(1)).get("token");
let history = [];
let sendable = [];
let network = null;

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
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

function showNetwork(net) {
  network = net;
  const dns = net.dns;
  $("dns").textContent = dns.up
    ? `name server: ${dns.servers} servers, ${dns.services} services, ${dns.commands} commands, ${dns.rpcs} RPCs`
    : "name server: no answer";
  sendable = net.servers.flatMap((server) => server.names.filter((n) => n.kind !== "service"));
  showNames();
  fillSender();
}

// The names whose name or kind holds the filter's text (any case); a server
// is listed while any of its names is.
function showNames() {
  if (!network) return;
  const filter = $("name-filter").value.trim().toLowerCase();
  const matches = (n) => !filter || n.name.toLowerCase().includes(filter) || n.kind.includes(filter);
  const body = $("names");
  body.replaceChildren();
  let shownCount = 0, total = 0;
  for (const server of network.servers) {
    const names = server.names.filter(matches);
    total += server.names.length;
    if (names.length === 0) continue;
    const head = row([el("td", server.name)]);
    head.firstChild.colSpan = 3;
    head.className = "server";
    body.appendChild(head);
    for (const n of names) {
      const name = el("td");
      const link = el("span", n.name, n.kind === "service" ? "pick" : "");
      if (n.kind === "service") link.onclick = () => { location.hash = "watch=" + encodeURIComponent(n.name); };
      name.appendChild(link);
      const tr = row([name, el("td", n.kind, "kind"), el("td", n.format)]);
      tr.className = "name";
      body.appendChild(tr);
    }
    shownCount += names.length;
  }
  $("names-shown").textContent = filter ? `(${shownCount} of ${total})` : "";
}

function showValue(v) {
  $("watched-name").textContent = watched || "(pick a service)";
  if (!v) return;
  const state = $("watched-state");
  if (v.error) {
    state.textContent = "not watched";
    state.className = "value nolink";
    $("watched-meta").textContent = v.error;
    return;
  }
  if (v.nolink) {
    state.textContent = "no link";
    state.className = "value nolink";
  } else {
    state.textContent = shown(v.values);
    state.className = "value";
  }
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
    full.href = "/api/value?name=" + encodeURIComponent(v.name);
    meta.appendChild(full);
  }
  history.unshift(v);
  history = history.slice(0, 8);
  const body = $("history");
  body.replaceChildren();
  for (const h of history)
    body.appendChild(row([h.time, h.nolink ? el("td", "no link", "nolink") : shown(h.values), String(h.quality)]));
}

function showBridges(list) {
  const box = $("bridge-list");
  box.replaceChildren();
  if (list.length === 0) { box.textContent = "no bridge seen yet"; return; }
  box.className = "";
  for (const b of list) {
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
      table.appendChild(row([i.kind, i.name, (i.dps || []).join(", "), i.format,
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

function fillSender() {
  const select = $("send-name");
  const keep = select.value;
  select.replaceChildren();
  for (const n of sendable) {
    const o = el("option", `${n.name} (${n.kind})`);
    o.value = n.name;
    o.dataset.format = n.format;
    select.appendChild(o);
  }
  if (keep) select.value = keep;
  chosen();
}
function chosen() {
  const o = $("send-name").selectedOptions[0];
  $("send-format").textContent = o ? "format " + o.dataset.format : "";
  if (o && !$("send-values").dataset.touched) $("send-values").value = template(o.dataset.format);
}

async function send() {
  const body = { name: $("send-name").value, values: $("send-values").value };
  const headers = { "Content-Type": "application/json" };
  if (commandToken) headers.Authorization = "Bearer " + commandToken;
  const answer = await fetch("/api/send", { method: "POST", headers, body: JSON.stringify(body) });
  const result = await answer.json();
  $("send-result").textContent = answer.ok
    ? (result.answer ? "answer " + shown(result.answer.values) : `sent ${result.size} bytes to ${result.name}`)
    : "refused: " + result.error;
}

let source = null;
function connect() {
  if (source) source.close();
  history = [];
  $("history").replaceChildren();
  $("watched-state").textContent = "–";
  showValue(null);
  source = new EventSource("/events" + (watched ? "?watch=" + encodeURIComponent(watched) : ""));
  source.onopen = () => { $("stream").textContent = "event stream: live"; };
  source.onerror = () => { $("stream").textContent = "event stream: reconnecting"; };
  source.addEventListener("network", (e) => showNetwork(JSON.parse(e.data)));
  source.addEventListener("bridges", (e) => showBridges(JSON.parse(e.data)));
  source.addEventListener("value", (e) => showValue(JSON.parse(e.data)));
  source.addEventListener("config", (e) => {
    const allowed = JSON.parse(e.data).commands;
    $("sender").hidden = !allowed;
    $("sender-off").hidden = allowed;
  });
}
window.addEventListener("hashchange", () => {
  watched = decodeURIComponent((location.hash.match(/watch=([^&]*)/) || [])[1] || "");
  connect();
});
$("send-name").onchange = () => { delete $("send-values").dataset.touched; chosen(); };
$("send-values").oninput = () => { $("send-values").dataset.touched = "1"; };
$("send-button").onclick = send;
$("name-filter").oninput = showNames;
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
