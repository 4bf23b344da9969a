// The configuration pages' script: it speaks the server's JSON request protocol over the page's own
// WebSocket (the browser's session), fills the page that the template framed, and writes the changes of a
// domain's settings when the button "Save" is pressed. Each editable value is a control named by its key.
"use strict";

(function () {
  const main = document.getElementById("content");
  const status = document.getElementById("status");
  if (!main || !status) return;
  const page = main.dataset.page;
  const domain = main.dataset.domain || "";
  const configuration = main.dataset.configuration || "default";

  function show(text, failed) {
    status.textContent = text;
    status.classList.toggle("error", !!failed);
  }

  function errorText(error) {
    return "Error " + error.code + (error.message ? " " + error.message : "") +
           (error.reason ? ": " + error.reason : "");
  }

  // One request at a time, each with its own id; the promise gives the answer's commands.
  let socket = null;
  let opened = null;
  let nextId = 1;
  const waiting = new Map();

  function connect() {
    if (opened) return opened;
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    socket = new WebSocket(scheme + location.host + "/");
    opened = new Promise((resolve, reject) => {
      socket.onopen = () => resolve(socket);
      socket.onerror = () => reject(new Error("The connection to the server failed."));
    });
    socket.onmessage = (message) => {
      let answer;
      try {
        answer = JSON.parse(message.data);
      } catch (problem) {
        return;
      }
      const pending = waiting.get(answer.id);
      if (!pending) return;
      waiting.delete(answer.id);
      if (answer.error) {
        pending.reject(new Error(errorText(answer.error)));
      } else {
        pending.resolve(answer.commands || []);
      }
    };
    socket.onclose = () => {
      for (const pending of waiting.values()) pending.reject(new Error("The connection to the server closed."));
      waiting.clear();
      opened = null;
    };
    return opened;
  }

  async function ask(commands) {
    const open = await connect();
    const id = nextId++;
    const answered = new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
    for (const command of commands) command.commandOptions = ["SendErrorMessage"];
    open.send(JSON.stringify({ requestType: "ReadWrite", id: id, commands: commands }));
    return answered;
  }

  // The read value of a single command, or the command's error as an exception.
  async function one(command) {
    const [answer] = await ask([command]);
    if (!answer) throw new Error("The server gave no answer.");
    if (answer.error) throw new Error(errorText(answer.error));
    return answer.readValue;
  }

  function cell(row, text) {
    const td = document.createElement("td");
    td.textContent = text === undefined || text === null ? "" : String(text);
    row.appendChild(td);
    return td;
  }

  function link(list, href, text) {
    const item = document.createElement("li");
    const anchor = document.createElement("a");
    anchor.href = href;
    anchor.textContent = text;
    item.appendChild(anchor);
    list.appendChild(item);
  }

  // The extensions' pages, in the navigation and on the overview.
  async function listExtensions() {
    let domains;
    try {
      domains = await one({ symbol: "ListDomains" });
    } catch (problem) {
      return;
    }
    const names = (Array.isArray(domains) ? domains : Object.keys(domains || {}))
      .map((entry) => (typeof entry === "string" ? entry : entry && entry.name))
      .filter((name) => typeof name === "string" && name !== "OrvixSrv")
      .sort();
    const navigation = document.getElementById("pages");
    const overview = document.getElementById("extensions");
    for (const name of names) {
      const href = "/Config/Extensions/" + encodeURIComponent(name);
      if (navigation) link(navigation, href, name);
      if (overview) link(overview, href, name);
    }
  }

  // ---- A domain's settings

  const scalar = (value) => value === null || ["string", "number", "boolean"].includes(typeof value);
  let loaded = {};

  function field(container, key, value) {
    const row = document.createElement("div");
    row.className = "field";
    const label = document.createElement("label");
    const id = "field-" + key.replace(/[^A-Za-z0-9_-]/g, "_");
    label.htmlFor = id;
    label.textContent = key;
    let control;
    if (typeof value === "boolean") {
      control = document.createElement("input");
      control.type = "checkbox";
      control.checked = value;
    } else if (scalar(value)) {
      control = document.createElement("input");
      control.type = typeof value === "number" ? "number" : "text";
      if (typeof value === "number") control.step = "any";
      control.value = value === null ? "" : String(value);
    } else {
      // Structured values are shown as they are; they are edited through their own pages or commands.
      control = document.createElement("textarea");
      control.readOnly = true;
      control.value = JSON.stringify(value, null, 2);
    }
    control.id = id;
    control.name = key;
    row.appendChild(label);
    row.appendChild(control);
    container.appendChild(row);
  }

  function valueOf(control, before) {
    if (control.type === "checkbox") return control.checked;
    if (control.type === "number") return control.value === "" ? null : Number(control.value);
    if (before === null && control.value === "") return null;
    return control.value;
  }

  async function loadSettings() {
    const fields = document.getElementById("fields");
    show("Loading\u2026");
    const values = await one({ symbol: "GetConfiguration", writeValue: { name: configuration, domain: domain } });
    loaded = values && typeof values === "object" ? values : {};
    fields.textContent = "";
    for (const key of Object.keys(loaded).sort()) field(fields, key, loaded[key]);
    show(Object.keys(loaded).length ? "" : "This configuration holds no values.");
  }

  async function saveSettings(event) {
    event.preventDefault();
    const form = event.target;
    const commands = [];
    for (const key of Object.keys(loaded)) {
      const control = form.elements.namedItem(key);
      if (!control || control.readOnly || !scalar(loaded[key])) continue;
      const value = valueOf(control, loaded[key]);
      if (value === loaded[key]) continue;
      commands.push({
        symbol: "SetConfiguration",
        writeValue: { name: configuration, domain: domain, symbol: key, data: value },
      });
    }
    if (!commands.length) {
      show("Nothing has changed.");
      return;
    }
    show("Saving\u2026");
    const answers = await ask(commands);
    const failed = answers.filter((answer) => answer && answer.error);
    if (failed.length) {
      show(failed.map((answer) => errorText(answer.error)).join("; "), true);
      return;
    }
    await loadSettings();
    show("Saved.");
  }

  // ---- The built-in pages

  async function loadSessions() {
    const listed = await one({ symbol: "ListActiveSessions" });
    const body = document.querySelector("#sessions tbody");
    body.textContent = "";
    const clients = (listed && listed.clients) || {};
    for (const address of Object.keys(clients).sort()) {
      for (const entry of clients[address] || []) {
        const row = document.createElement("tr");
        if (entry.isCurrentSession === true) row.dataset.current = "true";
        cell(row, address);
        cell(row, entry.sessionId);
        cell(row, entry.userName || entry.user || "");
        cell(row, entry.isCurrentSession === true ? "yes" : "");
        body.appendChild(row);
      }
    }
    show(body.rows.length ? "" : "No session is active.");
  }

  async function loadLog() {
    const listed = await one({ symbol: "OrvixSqliteLogger.ListEvents" });
    const events = Array.isArray(listed) ? listed : (listed && (listed.events || listed.entries)) || [];
    const body = document.querySelector("#log tbody");
    body.textContent = "";
    for (const event of events) {
      const row = document.createElement("tr");
      cell(row, event.timeRaised || event.time || "");
      cell(row, event.severity);
      cell(row, event.domain);
      cell(row, event.text || event.name || "");
      body.appendChild(row);
    }
    show(events.length ? "" : "The log holds no events.");
  }

  async function start() {
    listExtensions();
    if (page === "domain") {
      const form = document.getElementById("settings");
      form.addEventListener("submit", (event) => saveSettings(event).catch((problem) => show(problem.message, true)));
      await loadSettings();
    } else if (page === "sessions") {
      await loadSessions();
    } else if (page === "log") {
      await loadLog();
    }
  }

  start().catch((problem) => show(problem.message, true));
})();
