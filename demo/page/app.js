// Watches one session's slots through session-slots (server-sent events) and polls
// node-metrics for the node's numbers. Plain DOM code: no build step, no framework.
"use strict";

const METRICS_EVERY_MS = 3000;
const LOG_LENGTH = 12;
// A stream that brought no slots event this long after it opened is told apart from a live one.
const NOTHING_FOUND_AFTER_MS = 5000;

// The node's main figures, in the order shown; anything else stays in the raw answer.
const MAIN_FIGURES = [
  ["num_running_reqs", "Running requests", (v) => String(v)],
  ["num_queue_reqs", "Queued requests", (v) => String(v)],
  ["gen_throughput_tok_s", "Generation throughput", (v) => `${Number(v).toFixed(1)} tokens/s`],
  ["token_usage", "KV cache in use", percent],
  ["cache_hit_rate", "Cache hit rate", percent],
  ["requests_served", "Requests served", (v) => String(v)],
];

const $ = (id) => document.getElementById(id);

const stream = { source: null, updates: 0, sessionId: "", quietTimer: null };
const metrics = { timer: null, node: "" };

function percent(value) {
  return `${(Number(value) * 100).toFixed(1)} %`;
}

function clock(date = new Date()) {
  return date.toLocaleTimeString([], { hour12: false });
}

function logEvent(text) {
  const item = document.createElement("li");
  item.textContent = `${clock()}  ${text}`;
  const log = $("event-log");
  log.prepend(item);
  while (log.children.length > LOG_LENGTH) {
    log.lastElementChild.remove();
  }
}

function setConnection(state, label) {
  const badge = $("conn-state");
  badge.dataset.state = state;
  badge.textContent = label;
}

function showError(element, text) {
  element.textContent = text;
  element.hidden = !text;
}

// The error text of a JSON answer such as {"error":"forbidden"}, else the body itself.
function errorText(status, body) {
  try {
    const value = JSON.parse(body);
    if (value && typeof value.error === "string") {
      return `HTTP ${status}: ${value.error}`;
    }
  } catch (_) {
    // Not JSON: show the body as it came.
  }
  return `HTTP ${status}: ${body.trim() || "(empty answer)"}`;
}

function queryUrl(path, params) {
  const query = new URLSearchParams(Object.entries(params).filter(([, v]) => v !== ""));
  return `${path}?${query}`;
}

// ---- Slots stream ----

function watchSession(sessionId) {
  if (stream.source) {
    stream.source.close();
  }
  stream.sessionId = sessionId;
  stream.updates = 0;
  $("update-count").textContent = "0";
  $("last-update").textContent = "never";
  $("init-id").textContent = "–";
  $("slots-raw").textContent = "–";
  $("slots-view").replaceChildren(placeholder("Waiting for the first slots event…"));
  showError($("stream-error"), "");
  showNothingFoundHint("");
  setConnection("connecting", "connecting");
  clearTimeout(stream.quietTimer);
  stream.quietTimer = setTimeout(() => nothingFoundYet(sessionId), NOTHING_FOUND_AFTER_MS);

  const url = queryUrl("cgi-bin/session-slots", { id: sessionId });
  const source = new EventSource(url);
  stream.source = source;
  source.onopen = () => setConnection("open", "connected");
  source.addEventListener("init", (event) => {
    const init = JSON.parse(event.data);
    $("init-id").textContent = init.id;
    setConnection("live", "live");
    logEvent(`init: streaming ${init.id}`);
  });
  source.addEventListener("slots", (event) => {
    clearTimeout(stream.quietTimer);
    showNothingFoundHint("");
    stream.updates += 1;
    $("update-count").textContent = String(stream.updates);
    $("last-update").textContent = clock();
    $("slots-raw").textContent = event.data;
    renderSlots(event.data);
    setConnection("live", "live");
    logEvent(`slots update ${stream.updates}`);
  });
  source.onerror = () => {
    if (source !== stream.source) {
      return;
    }
    if (source.readyState === EventSource.CLOSED) {
      clearTimeout(stream.quietTimer);
      showNothingFoundHint("");
      setConnection("closed", "closed");
      explainRefusal(url);
    } else {
      setConnection("reconnecting", "reconnecting…");
      logEvent("stream interrupted, reconnecting");
    }
  };
}

// The stream stays open for a session that does not exist yet and sends its slots once it appears;
// until then say so, and how to find out why, instead of showing it as live.
function nothingFoundYet(sessionId) {
  if (stream.updates > 0 || stream.source?.readyState === EventSource.CLOSED) {
    return;
  }
  setConnection("waiting", "nothing found yet");
  showNothingFoundHint(sessionId);
  logEvent(`no slots for ${sessionId} after ${NOTHING_FOUND_AFTER_MS / 1000} s`);
}

function showNothingFoundHint(sessionId) {
  const lead = sessionId && `Nothing found yet for session "${sessionId}": no slots have arrived in ` +
    `${NOTHING_FOUND_AFTER_MS / 1000} s. The stream stays open and shows them as soon as the session appears.`;
  showExplainHint($("stream-hint"), lead, "session", sessionId);
}

// A word as a POSIX shell reads it back unchanged: ids may hold spaces, node names anything.
function shellWord(text) {
  return /^[A-Za-z0-9_.,:=@%+\/-]+$/.test(text) ? text : `'${text.replaceAll("'", "'\\''")}'`;
}

// Says what was not found and the explain command that tells why; an empty lead hides the hint.
// The id is one unbreakable piece of the command line, so a narrow window wraps only between words.
function showExplainHint(hint, lead, kind, id) {
  hint.hidden = !lead;
  if (!lead) {
    return;
  }
  const what = document.createElement("p");
  what.textContent = lead;
  const how = document.createElement("p");
  how.textContent = "To find out why, run on the server as root (it runs explain as the web server would):";
  const command = document.createElement("code");
  const word = document.createElement("span");
  word.className = "id";
  word.textContent = shellWord(id);
  command.append(`kaelix-explain ${kind} `, word);
  const docs = document.createElement("p");
  docs.textContent = "It prints every place the search looked at (docs/troubleshooting.md).";
  hint.replaceChildren(what, how, command, docs);
}

// An EventSource does not expose a refused answer; ask once more to read its JSON error text.
async function explainRefusal(url) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), 3000);
  try {
    const answer = await fetch(url, { signal: controller.signal });
    if (!answer.ok) {
      const text = errorText(answer.status, await answer.text());
      showError($("stream-error"), text);
      logEvent(`stream refused: ${text}`);
    }
  } catch (_) {
    showError($("stream-error"), "The stream could not be opened.");
  } finally {
    clearTimeout(timer);
    controller.abort();
  }
}

function placeholder(text) {
  const p = document.createElement("p");
  p.className = "placeholder";
  p.textContent = text;
  return p;
}

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) {
    td.className = className;
  }
  return td;
}

// Slots files are the agent's own JSON; a "slots" array is drawn as a table, anything else as text.
function renderSlots(data) {
  const view = $("slots-view");
  let value;
  try {
    value = JSON.parse(data);
  } catch (_) {
    view.replaceChildren(placeholder(data));
    return;
  }
  if (!value || !Array.isArray(value.slots)) {
    const pre = document.createElement("pre");
    pre.textContent = JSON.stringify(value, null, 2);
    view.replaceChildren(pre);
    return;
  }
  const table = document.createElement("table");
  table.className = "slots-table";
  table.createTHead().innerHTML = "<tr><th>Slot</th><th>State</th><th>Task</th><th>Progress</th></tr>";
  const body = table.createTBody();
  for (const slot of value.slots) {
    const row = body.insertRow();
    cell(row, slot.slot ?? "?", "slot");
    const state = cell(row, slot.state ?? "", "state");
    state.dataset.state = slot.state ?? "";
    cell(row, slot.task ?? "", "task");
    const progress = cell(row, "", "progress");
    const meter = document.createElement("meter");
    meter.min = 0;
    meter.max = 100;
    meter.value = Number(slot.progress) || 0;
    progress.append(meter, ` ${meter.value}%`);
  }
  const caption = table.createCaption();
  caption.textContent = value.seq === undefined ? "" : `round ${value.seq}`;
  caption.id = "slots-seq";
  view.replaceChildren(table);
}

// ---- Node metrics ----

function watchMetrics(node) {
  metrics.node = node;
  clearInterval(metrics.timer);
  fetchMetrics();
  metrics.timer = setInterval(fetchMetrics, METRICS_EVERY_MS);
}

async function fetchMetrics() {
  const node = metrics.node;
  const url = queryUrl("cgi-bin/node-metrics", { id: stream.sessionId, node });
  let status;
  let body;
  try {
    const answer = await fetch(url, { cache: "no-store" });
    status = answer.status;
    body = await answer.text();
  } catch (error) {
    showMetricsError("node-metrics could not be reached");
    return;
  }
  $("metrics-status").textContent = `HTTP ${status}`;
  $("metrics-time").textContent = clock();
  let value = null;
  try {
    value = JSON.parse(body);
  } catch (_) {
    // Shown as text below.
  }
  showNodeNotFoundHint(node, status === 404);
  if (status !== 200 || !value || typeof value !== "object" || "error" in value) {
    showMetricsError(status === 502 ? `the node did not answer (HTTP ${status})` : errorText(status, body));
    return;
  }
  showError($("metrics-error"), "");
  showFigures(value);
  $("metrics-raw").textContent = JSON.stringify(value, null, 2);
  $("metrics-view").hidden = false;
}

// The main figures as labelled values; a node that reports none of them gets its raw answer open.
function showFigures(value) {
  const entries = MAIN_FIGURES.filter(([key]) => typeof value[key] === "number" || typeof value[key] === "string");
  const list = $("metrics-figures");
  list.replaceChildren(...entries.map(([key, label, format]) => {
    const term = document.createElement("dt");
    term.textContent = label;
    const figure = document.createElement("dd");
    figure.dataset.key = key;
    figure.textContent = format(value[key]);
    const pair = document.createElement("div");
    pair.append(term, figure);
    return pair;
  }));
  list.hidden = entries.length === 0;
  if (entries.length === 0) {
    $("metrics-raw-toggle").open = true;
  }
}

// The node's own name, or the first configured node when none is named (explain takes '' for it).
function showNodeNotFoundHint(node, notFound) {
  const what = node ? `Node "${node}"` : "The first configured node";
  const lead = notFound ? `${what} was not found, or this account may not ask for it.` : "";
  showExplainHint($("metrics-hint"), lead, "node", node);
}

function showMetricsError(text) {
  showError($("metrics-error"), text);
  $("metrics-view").hidden = true;
}

// ---- Start-up ----

async function loadSuggestions() {
  try {
    const answer = await fetch("demo.json", { cache: "no-store" });
    if (!answer.ok) {
      return;
    }
    const demo = await answer.json();
    fillList($("session-list"), demo.sessions || []);
    fillList($("node-list"), demo.nodes || []);
  } catch (_) {
    // Suggestions are a convenience of the demo; without them the fields take any value.
  }
}

function fillList(list, entries) {
  list.replaceChildren(...entries.map((entry) => {
    const option = document.createElement("option");
    option.value = entry.id;
    option.label = entry.label || "";
    return option;
  }));
}

function rememberChoice() {
  const params = new URLSearchParams({ session: stream.sessionId, node: metrics.node });
  history.replaceState(null, "", `?${params}`);
}

function start() {
  const params = new URLSearchParams(location.search);
  $("session-input").value = params.get("session") || "demo-direct";
  $("node-input").value = params.get("node") ?? "gpu-demo-1";
  $("session-form").addEventListener("submit", (event) => {
    event.preventDefault();
    watchSession($("session-input").value.trim());
    fetchMetrics();
    rememberChoice();
  });
  $("metrics-form").addEventListener("submit", (event) => {
    event.preventDefault();
    watchMetrics($("node-input").value.trim());
    rememberChoice();
  });
  loadSuggestions();
  watchSession($("session-input").value.trim());
  watchMetrics($("node-input").value.trim());
}

start();
