// The page: the register's outputs as toggles (a button output as a press), the value field
// and the events that keep them live.
"use strict";
const api = "/api/v1/";
const tokenKey = "tavolin.token";  // sessionStorage only: gone with the tab
const $ = (id) => document.getElementById(id);

let state = null;        // the last state shown; value is a BigInt or null
let streaming = false;   // the events stream is connected
let asking = null;       // the one pending request for the token, shared by every caller
let lost = false;        // the status line says the service was lost
let shape = "";          // the outputs' names and kinds the rows were made for
let offAt = [];          // per output, when its running pulse or max_on_s ends (performance.now())

function say(text, isError) {
  $("status").textContent = text;
  $("status").className = isError ? "error" : "";
}

// The token form: one question at a time, answered by the form's submit.
function askToken(refused) {
  if (!asking) {
    asking = new Promise((resolve) => {
      $("token-why").textContent = refused ? "The token was refused: enter it again."
                                           : "This service needs its token.";
      $("token-form").hidden = false;
      $("token").value = "";
      $("token").focus();
      $("token-form").onsubmit = (e) => {
        e.preventDefault();
        const token = $("token").value.trim();
        if (!token) return;
        sessionStorage.setItem(tokenKey, token);
        $("token-form").hidden = true;
        asking = null;
        showOnline();
        resolve();
      };
    });
    showOnline();
  }
  return asking;
}

// fetch with the token when there is one; a 401 asks for it and tries again.
async function call(path, init = {}) {
  for (;;) {
    const token = sessionStorage.getItem(tokenKey);
    const headers = new Headers(init.headers);
    if (token) headers.set("Authorization", "Bearer " + token);
    const response = await fetch(api + path, { ...init, headers, cache: "no-store" });
    if (response.status !== 401) return response;
    await response.body?.cancel();
    if (token) sessionStorage.removeItem(tokenKey);
    await askToken(Boolean(token));
  }
}

// Values are read exactly even beyond 2^53 (a register of up to 64 bits).
function parseState(text) {
  return JSON.parse(text, (key, v, context) =>
    key === "value" && typeof v === "number" ? BigInt(context?.source ?? v) : v);
}

// Each output's name and kind, as the state gives them; a service without them, plain bits.
function outputsOf(st) {
  if (Array.isArray(st.outputs) && st.outputs.length === st.bits) return st.outputs;
  return Array.from({ length: st.bits }, (_, i) => ({
    bit: i, name: "Bit " + i, kind: "switch",
    on: st.value === null ? null : ((st.value >> BigInt(i)) & 1n) === 1n }));
}

// One row per output: a toggle (aria-pressed) named after it, or for a button a press, and
// beside it the chain's mark (with readback) and the time left of a running pulse or max_on_s.
function makeRows(outputs) {
  const rows = outputs.map((o, i) => {
    const row = document.createElement("div");
    row.className = "output";
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = o.name;
    if (o.kind === "button") {
      b.className = "press";
      b.onclick = () => press(i);
    } else {
      b.className = "bit";
      b.onclick = () => toggle(i);
    }
    const mark = document.createElement("span");
    mark.className = "mark";
    mark.setAttribute("role", "img");
    mark.hidden = true;
    const left = document.createElement("span");
    left.className = "left";
    row.append(b, mark, left);
    return row;
  });
  $("bits").replaceChildren(...rows);
}

function show(next, reply) {
  // A reply may arrive after a later event: never step back in seq. An event of the same seq
  // may be newer than the reply (the chain's answer to the repeat of that latch), never older.
  if (state && (next.seq < state.seq || (reply && next.seq === state.seq))) return;
  state = next;
  const title = state.name || "Tavolin";
  document.title = title;
  $("title").textContent = title;
  $("port").textContent = state.port;
  const digits = Math.ceil(state.bits / 4);
  $("value-hex").textContent = state.value === null ? "unknown: nothing latched yet"
    : "0x" + state.value.toString(16).toUpperCase().padStart(digits, "0");
  const outputs = outputsOf(state);
  const made = JSON.stringify(outputs.map((o) => [o.name, o.kind]));
  if (made !== shape) {
    shape = made;
    makeRows(outputs);
  }
  const now = performance.now();
  offAt = outputs.map((o) => (typeof o.off_in_ms === "number" ? now + o.off_in_ms : null));
  outputs.forEach((o, i) => {
    const b = $("bits").children[i].firstChild;
    if (o.kind !== "button") b.setAttribute("aria-pressed", String(o.on === true));
    b.classList.toggle("on", o.on === true);
  });
  showConfirmed(outputs);
  showLeft();
  showOnline();
}

// With the chain read back: whether its answer confirmed the word, and a mark per output.
const marks = {
  true: ["yes", "\u2713", "confirmed by the register's answer"],
  false: ["no", "\u2717", "not confirmed: the register answered otherwise"],
  null: ["unknown", "?", "not confirmed yet"],
};
function showConfirmed(outputs) {
  const readback = "confirmed" in state;
  $("confirmed-label").hidden = $("confirmed").hidden = !readback;
  const c = $("confirmed");
  c.textContent = state.confirmed === true ? "confirmed"
                : state.confirmed === false ? `not confirmed: ${state.problem}`
                : "not compared yet";
  c.className = marks[state.confirmed ?? null]?.[0] ?? "unknown";
  outputs.forEach((o, i) => {
    const mark = $("bits").children[i].children[1];
    mark.hidden = !readback;
    const [kind, symbol, words] = marks[o.confirmed ?? null] ?? marks.null;
    mark.className = "mark " + kind;
    mark.textContent = symbol;
    mark.title = words;
    mark.setAttribute("aria-label", words);
  });
}

// The time left counts down here between events; the service's next state corrects it.
function showLeft() {
  const now = performance.now();
  [...$("bits").children].forEach((row, i) => {
    const at = offAt[i];
    const left = at === null || at === undefined ? null : Math.max(0, at - now);
    row.lastChild.textContent = left === null ? "" : `off in ${(left / 1000).toFixed(1)} s`;
  });
}
setInterval(showLeft, 100);

function showOnline() {
  const usable = streaming && state !== null && state.online;
  const o = $("online");
  // While the form asks for the token nothing has failed yet: the page only waits for it.
  o.textContent = !streaming ? (asking ? "waiting for the token" : "no connection to the service")
                : state && state.online ? "online" : "offline: the port is not answering";
  o.className = usable ? "yes" : "no";
  for (const b of document.querySelectorAll("#bits button, #value-form button, #value-form input"))
    b.disabled = !usable;
}

// Sends one change; the answer is either the state after its latch or {"error": ...}.
async function change(method, body, done) {
  try {
    const response = await call("register", {
      method, body, headers: { "Content-Type": "application/json" } });
    const text = await response.text();
    if (response.ok) {
      const answered = parseState(text);
      show(answered, true);
      say(typeof done === "function" ? done(answered) : done, false);
      return true;
    }
    let why = text;
    try { why = JSON.parse(text).error ?? text; } catch (e) { /* not JSON: show it as it came */ }
    say(`Refused (${response.status}): ${why}`, true);
  } catch (e) {
    say("The service did not answer: " + e.message, true);
  }
  return false;
}

// By bit number in outputs' terms: the service applies each output's active level. What
// the message says is what the answer's state says of the output, not what was asked: an
// interlock's dead time or a refusal elsewhere may leave it otherwise.
function toggle(i) {
  const b = $("bits").children[i].firstChild;
  const on = b.getAttribute("aria-pressed") !== "true";
  change("PATCH", JSON.stringify(on ? { on: [i] } : { off: [i] }), (answered) => {
    const now = answered && answered.outputs && answered.outputs[i] ? answered.outputs[i].on : null;
    if (now === on) return `${b.textContent} switched ${on ? "on" : "off"}.`;
    return `${b.textContent} is ${now === true ? "on" : now === false ? "off" : "not known"} after the change.`;
  });
}

// A button is momentary: a press is its pulse, for its own pulse_ms.
function press(i) {
  change("PATCH", JSON.stringify({ pulse: [i] }), `${$("bits").children[i].firstChild.textContent} pressed.`);
}

function parseValue(text) {
  text = text.trim();
  if (!/^(0x[0-9a-f]+|0b[01]+|[0-9]+)$/i.test(text)) return null;
  return BigInt(text.replace(/^0X/, "0x").replace(/^0B/, "0b"));
}

$("value-form").onsubmit = async (e) => {
  e.preventDefault();
  const value = parseValue($("value").value);
  if (value === null) {
    say("Not a value: write 0x hex, 0b binary or decimal, such as 0xA5.", true);
    return;
  }
  if (state && value >= 1n << BigInt(state.bits)) {
    say(`${$("value").value.trim()} does not fit in ${state.bits} bits.`, true);
    return;
  }
  const hex = "0x" + value.toString(16).toUpperCase();
  if (await change("PUT", `{"value": ${value}}`, `Sent ${hex}.`)) $("value").value = "";
};

// The events stream, read with fetch so that it can carry the token: blocks of
// "event: NAME" and "data: ..." lines, each ended by a blank line.
async function readEvents() {
  const response = await call("events", { headers: { Accept: "text/event-stream" } });
  if (!response.ok) {
    let why = "";
    try { why = JSON.parse(await response.text()).error; } catch (e) { /* keep it empty */ }
    throw new Error(`the events answered ${response.status}${why ? ": " + why : ""}`);
  }
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += value.replace(/\r\n?/g, "\n");
    let end;
    while ((end = buffer.indexOf("\n\n")) >= 0) {
      const block = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      let name = "message", data = [];
      for (const line of block.split("\n")) {
        if (line.startsWith(":")) continue;
        const colon = line.indexOf(":");
        const field = colon < 0 ? line : line.slice(0, colon);
        const text = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
        if (field === "event") name = text;
        else if (field === "data") data.push(text);
      }
      if (name === "state" && data.length) {
        if (!streaming) {  // a new stream starts over
          streaming = true;
          state = null;
          if (lost) say("Connected to the service again.", false);
          lost = false;
        }
        show(parseState(data.join("\n")));
      }
    }
  }
}

async function followEvents() {
  let delay = 250;
  for (;;) {
    let why = "the stream ended";
    try {
      await readEvents();
    } catch (e) {
      why = e.message;
    }
    const hadStream = streaming;
    streaming = false;
    showOnline();
    if (hadStream) delay = 250;
    say(`Lost the service (${why}); trying again…`, true);
    lost = true;
    await new Promise((r) => setTimeout(r, delay));
    delay = Math.min(delay * 2, 4000);
  }
}

showOnline();
followEvents();
