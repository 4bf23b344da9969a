// The configuration pages' script: it speaks the server's JSON request protocol over the page's own
// WebSocket (the browser's session), fills the page that the template framed, and writes the changes of a
// domain's settings when the button "Save" is pressed. Each setting is one control named by its key; a list
// or an object is its JSON text. What a value becomes on the page and back is decided in config_values.js.
"use strict";

(function () {
  const main = document.getElementById("content");
  const status = document.getElementById("status");
  const values = window.OrvixConfigValues;
  if (!main || !status || !values) return;
  const page = main.dataset.page;
  const domain = main.dataset.domain || "";
  const configuration = main.dataset.configuration || "default";
  const errorText = values.errorText;

  function show(text, failed) {
    status.textContent = text;
    status.classList.toggle("error", !!failed);
  }

  // Requests each with their own id; the promise gives the answer's commands. A subscription's id stays
  // with its handler, which gets every answer the server sends for it.
  let socket = null;
  let opened = null;
  let nextId = 1;
  const waiting = new Map();
  const subscriptions = new Map();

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
      const subscribed = subscriptions.get(answer.id);
      if (subscribed) {
        subscribed(answer);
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
      for (const subscribed of subscriptions.values()) {
        subscribed({ error: { code: 0, message: "The connection to the server closed." } });
      }
      subscriptions.clear();
      opened = null;
    };
    return opened;
  }

  // Every command asks for the message of its error, beside the options it has.
  function withErrorMessages(commands) {
    for (const command of commands) {
      const options = command.commandOptions || [];
      if (!options.includes("SendErrorMessage")) options.push("SendErrorMessage");
      command.commandOptions = options;
    }
    return commands;
  }

  async function ask(commands) {
    const open = await connect();
    const id = nextId++;
    const answered = new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
    open.send(JSON.stringify({ requestType: "ReadWrite", id: id, commands: withErrorMessages(commands) }));
    return answered;
  }

  // The commands run again every interval; the server answers only when an answer changed.
  async function subscribe(commands, intervalTime, handler) {
    const open = await connect();
    const id = nextId++;
    subscriptions.set(id, handler);
    open.send(JSON.stringify({ requestType: "Subscription", intervalTime: intervalTime, id: id,
                               commands: withErrorMessages(commands) }));
    return id;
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

  // What the page read, by key: the value and the kind of its control.
  let loaded = {};

  const fieldId = (key) => "field-" + key.replace(/[^A-Za-z0-9_-]/g, "_");

  function field(container, key, value, schema) {
    const kind = values.controlKind(value, schema);
    const id = fieldId(key);
    const row = document.createElement("div");
    row.className = "field";
    const label = document.createElement("label");
    label.htmlFor = id;
    label.textContent = key;
    const holder = document.createElement("div");
    let control;
    if (kind === values.kinds.checkbox) {
      control = document.createElement("input");
      control.type = "checkbox";
      control.checked = value === true;
    } else if (kind === values.kinds.json) {
      control = document.createElement("textarea");
      control.spellcheck = false;
      control.value = values.controlText(value, kind);
      control.rows = Math.min(20, Math.max(3, control.value.split("\n").length));
    } else {
      control = document.createElement("input");
      control.type = kind === values.kinds.number ? "number" : "text";
      if (kind === values.kinds.number) control.step = "any";
      control.value = values.controlText(value, kind);
    }
    control.id = id;
    control.name = key;
    control.dataset.kind = kind;
    const described = [];
    const description = schema && typeof schema.description === "string" ? schema.description : "";
    if (description) {
      const text = document.createElement("p");
      text.className = "description";
      text.id = id + "-description";
      text.textContent = description;
      holder.appendChild(text);
      described.push(text.id);
    }
    if (kind === values.kinds.json) {
      const hint = document.createElement("p");
      hint.className = "hint";
      hint.id = id + "-hint";
      hint.textContent = "JSON text; it is saved whole, so entries taken out of it are removed.";
      holder.appendChild(hint);
      described.push(hint.id);
    }
    const problem = document.createElement("p");
    problem.className = "field-error error";
    problem.id = id + "-error";
    problem.hidden = true;
    described.push(problem.id);
    control.setAttribute("aria-describedby", described.join(" "));
    holder.insertBefore(control, holder.firstChild);
    holder.appendChild(problem);
    row.appendChild(label);
    row.appendChild(holder);
    container.appendChild(row);
    loaded[key] = { value: value, kind: kind };
  }

  function markField(key, text) {
    const control = document.getElementById(fieldId(key));
    const problem = document.getElementById(fieldId(key) + "-error");
    if (!control || !problem) return;
    problem.textContent = text || "";
    problem.hidden = !text;
    if (text) {
      control.setAttribute("aria-invalid", "true");
    } else {
      control.removeAttribute("aria-invalid");
    }
  }

  // The schema of every setting, for its description and, when it holds null, its control; a setting whose
  // schema cannot be read is shown by its value alone.
  async function settingSchemas(keys) {
    if (!keys.length) return {};
    let answers = [];
    try {
      answers = await ask(keys.map((key) => ({ symbol: "GetSchema",
                                               writeValue: { symbol: domain + ".Config::" + key } })));
    } catch (problem) {
      return {};
    }
    const schemas = {};
    keys.forEach((key, index) => {
      const answer = answers[index];
      if (answer && !answer.error && answer.readValue && typeof answer.readValue === "object") {
        schemas[key] = answer.readValue;
      }
    });
    return schemas;
  }

  async function loadSettings() {
    const fields = document.getElementById("fields");
    show("Loading\u2026");
    const read = await one({ symbol: "GetConfiguration", writeValue: { name: configuration, domain: domain } });
    // What reads hide never comes: such a key gets no field.
    const settings = read && typeof read === "object" && !Array.isArray(read) ? read : {};
    const keys = Object.keys(settings).sort();
    const schemas = await settingSchemas(keys);
    loaded = {};
    fields.textContent = "";
    for (const key of keys) field(fields, key, settings[key], schemas[key]);
    show(keys.length ? "" : "This configuration holds no values.");
  }

  async function saveSettings(event) {
    event.preventDefault();
    const form = event.target;
    const writes = [];
    const problems = [];
    for (const key of Object.keys(loaded)) {
      const control = form.elements.namedItem(key);
      if (!control) continue;
      markField(key, "");
      const { value: before, kind } = loaded[key];
      const read = values.readControl(key, kind, control.value, control.checked, before);
      if (read.error) {
        problems.push(read.error);
        markField(key, read.error);
        continue;
      }
      if (values.sameValue(read.value, before)) continue;
      writes.push({ key: key, command: values.settingWrite(configuration, domain, key, read.value, kind) });
    }
    if (problems.length) {
      show(problems.join("; "), true);
      return;
    }
    if (!writes.length) {
      show("Nothing has changed.");
      return;
    }
    show("Saving\u2026");
    const answers = await ask(writes.map((write) => write.command));
    const failed = [];
    writes.forEach((write, index) => {
      const answer = answers[index];
      if (answer && answer.error) {
        const text = values.fieldErrorText(write.key, answer.error);
        failed.push(text);
        markField(write.key, text);
      }
    });
    if (failed.length) {
      show(failed.join("; "), true);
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

  // ---- The log

  // How often the log's subscription asks again; the logger answers only when its events changed.
  const logInterval = 1000;
  const defaultLogEntries = 1000;

  // ConfirmAlarm confirms through the alarm's provider (or the server's own hint); an alarm that no
  // provider confirms, as a client's, is confirmed by sending it again confirmed.
  async function confirmAlarm(event) {
    const [answer] = await ask([values.confirmAlarmCommand(event)]);
    if (!answer || !answer.error) return;
    if (!values.confirmsByRaiser(event, answer.error)) throw new Error(errorText(answer.error));
    const [again] = await ask([values.confirmedAgainCommand(event)]);
    if (again && again.error) throw new Error(errorText(again.error));
  }

  function confirmButton(target, event, row) {
    const button = document.createElement("button");
    button.type = "button";
    button.name = "Confirm";
    button.textContent = "Confirm";
    button.setAttribute("aria-label", "Confirm " + row.text);
    button.addEventListener("click", () => {
      button.disabled = true;
      show("Confirming\u2026");
      confirmAlarm(event).then(() => show("Confirmed: " + row.text),
                               (problem) => {
                                 button.disabled = false;
                                 show(problem.message, true);
                               });
    });
    target.appendChild(document.createTextNode(" "));
    target.appendChild(button);
  }

  function showEvents(events) {
    const body = document.querySelector("#log tbody");
    body.textContent = "";
    for (const event of events) {
      const row = values.eventRow(event);
      const line = document.createElement("tr");
      // The entry's name stays with its row: the text is what the locale made of it.
      line.dataset.name = event.name || "";
      const time = document.createElement("time");
      time.dateTime = row.timeReceived;
      time.title = row.timeReceived;
      time.textContent = row.time;
      cell(line, "").appendChild(time);
      cell(line, row.severity);
      cell(line, row.domain);
      cell(line, row.text);
      const state = cell(line, row.state);
      if (row.confirmable) confirmButton(state, event, row);
      body.appendChild(line);
    }
    if (status.textContent === "Loading\u2026" || status.textContent === "The log holds no events.") {
      show(events.length ? "" : "The log holds no events.");
    }
  }

  async function loadLog() {
    show("Loading\u2026");
    const limit = Number(main.dataset.maxEntries) > 0 ? Number(main.dataset.maxEntries) : defaultLogEntries;
    await subscribe([{ symbol: "OrvixSqliteLogger.ListEvents", limit: limit, orderBy: "timeReceived DESC" }],
                    logInterval, (answer) => {
      if (answer.error) {
        show(errorText(answer.error), true);
        return;
      }
      const [listed] = answer.commands || [];
      if (!listed) return;
      if (listed.error) {
        show(errorText(listed.error), true);
        return;
      }
      // An answer without a read value is a run that found nothing new.
      if (listed.readValue === undefined) return;
      showEvents(Array.isArray(listed.readValue) ? listed.readValue : []);
    });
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
