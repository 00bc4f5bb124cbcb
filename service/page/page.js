// The page: the register's bits as toggles, the value field and the events that keep them live.
"use strict";
const api = "/api/v1/";
const tokenKey = "tavolin.token";  // sessionStorage only: gone with the tab
const $ = (id) => document.getElementById(id);

let state = null;        // the last state shown; value is a BigInt or null
let streaming = false;   // the events stream is connected
let asking = null;       // the one pending request for the token, shared by every caller
let lost = false;        // the status line says the service was lost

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

function show(next) {
  // A reply may arrive after a later event: never step back in seq.
  if (state && next.seq < state.seq) return;
  state = next;
  $("port").textContent = state.port;
  const digits = Math.ceil(state.bits / 4);
  $("value-hex").textContent = state.value === null ? "unknown: nothing latched yet"
    : "0x" + state.value.toString(16).toUpperCase().padStart(digits, "0");
  const bits = $("bits");
  if (bits.children.length !== state.bits) {
    bits.replaceChildren();
    for (let i = 0; i < state.bits; i++) {
      const b = document.createElement("button");
      b.type = "button";
      b.className = "bit";
      b.textContent = "Bit " + i;
      b.onclick = () => toggle(i);
      bits.append(b);
    }
  }
  [...bits.children].forEach((b, i) => {
    const set = state.value !== null && ((state.value >> BigInt(i)) & 1n) === 1n;
    b.setAttribute("aria-pressed", String(set));
  });
  showOnline();
}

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
      show(parseState(text));
      say(done, false);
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

function toggle(i) {
  const set = $("bits").children[i].getAttribute("aria-pressed") !== "true";
  change("PATCH", JSON.stringify(set ? { set: [i] } : { clear: [i] }),
         `Bit ${i} ${set ? "set" : "cleared"}.`);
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
