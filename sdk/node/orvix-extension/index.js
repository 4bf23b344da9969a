"use strict";
// The extension's side of a Node.js extension process. The server starts the extension as
//
//     node dist/main.js ws://127.0.0.1:PORT --logLevel LEVEL --domain NAME [startup arguments]
//
// with a one-time token in ORVIX_EXT_WS_TOKEN. An `Extension` connects back to that address with the token,
// registers the notifications it wants, answers the server's requests for the domain's commands, hears the
// server's listener calls (EXTENSION_INIT, EXTENSION_CONFIG, ON_EVENT, EXTENSION_SHUTDOWN, ...), and sends
// requests and events of its own. Every message is one JSON object of the server's request protocol. Its log
// goes to standard output: what an extension writes to standard error while it starts is the server's reason
// for a failed start.
//
//     const { Extension } = require("@orvix/extension");
//     const extension = new Extension();
//     extension.command("Echo", (command) => command.writeValue);
//     extension.start();

const { EventEmitter } = require("events");
const { WebSocketClient } = require("./websocket");

const TOKEN_VARIABLE = "ORVIX_EXT_WS_TOKEN";
// The id the server's listener calls carry.
const LISTENER_CALL_ID = 1;
const LEVELS = { verbose: 0, info: 1, warning: 2, error: 3, critical: 4 };
// A refused or dropped upgrade is tried again this often, this far apart, before the process gives up.
const CONNECT_ATTEMPTS = 40;
const CONNECT_PAUSE_MS = 250;
// Codes of the server's error values that the answers use.
const INVALID_SYMBOL = 293;
const UNEXPECTED = 258;

// The process's arguments: the endpoint's address, then "--name value" options; what follows the known
// options is kept as the startup arguments.
function parseArguments(argv) {
  const options = { url: argv[0] || "", logLevel: "warning", domain: "", rest: [] };
  for (let i = 1; i < argv.length; i++) {
    if (argv[i] === "--logLevel" && i + 1 < argv.length) options.logLevel = argv[++i];
    else if (argv[i] === "--domain" && i + 1 < argv.length) options.domain = argv[++i];
    else options.rest.push(argv[i]);
  }
  return options;
}

function debuggerAttached() {
  try {
    return require("inspector").url() !== undefined;
  } catch (error) {
    return false;
  }
}

// An error that answers a command with a code of the server's error values, or of the extension's own when
// `extensionCode` is set.
class CommandError extends Error {
  constructor(code, reason, extensionCode) {
    super(reason);
    this.code = code;
    this.extensionCode = Boolean(extensionCode);
  }
}

class Extension extends EventEmitter {
  // `registration`: which notifications to ask for ({on_event: true, ...}); the configuration calls are
  // asked for unless on_config_change is false.
  constructor(options) {
    super();
    const settings = options || {};
    this.options = parseArguments(settings.argv || process.argv.slice(2));
    this.domain = this.options.domain;
    this.arguments = this.options.rest;
    this.registration = Object.assign({ on_config_change: true }, settings.registration || {});
    this.commands = new Map();
    this.pending = new Map();
    this.nextRequestId = 0;
    this.client = null;
    this.attempts = 0;
    this.config = null;
    this.settings = null;
  }

  // `handler(command, context)` answers the command "<domain>.<name>": its value (or a promise of it) is the
  // read value; a thrown CommandError (or any error) answers with that error.
  command(name, handler) {
    this.commands.set(name, handler);
    return this;
  }

  log(level, ...parts) {
    const wanted = LEVELS[this.options.logLevel] !== undefined ? LEVELS[this.options.logLevel] : LEVELS.warning;
    if ((LEVELS[level] !== undefined ? LEVELS[level] : LEVELS.info) < wanted) return;
    process.stdout.write("[" + level + "] " + parts.join(" ") + "\n");
  }

  start() {
    const token = process.env[TOKEN_VARIABLE] || "";
    const address = this.options.url + (this.options.url.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token);
    const client = new WebSocketClient(address);
    this.client = client;
    client.on("open", () => {
      this.attempts = 0;
      this.sendJson(Object.assign({ is_debugger_attached: debuggerAttached() }, this.registration));
      this.emit("connect");
    });
    client.on("message", (text) => this.receive(text));
    client.on("error", () => {});
    client.on("close", (reason, wasOpen) => {
      if (!wasOpen && ++this.attempts < CONNECT_ATTEMPTS) {
        setTimeout(() => this.start(), CONNECT_PAUSE_MS);
        return;
      }
      // Without its server the process has nothing left to do.
      this.emit("disconnect", reason);
      this.log("info", "Disconnected:", reason);
      setImmediate(() => process.exit(0));
    });
    client.connect();
  }

  sendJson(message) {
    return this.client !== null && this.client.send(JSON.stringify(message));
  }

  // Raises the event `name` with the payload in the extension's domain.
  raiseEvent(name, payload) {
    this.sendJson({
      serverId: "extension",
      requestType: "Event",
      id: this.takeRequestId(),
      // The container raises it in the extension's domain under this name.
      commands: [{ symbol: name, writeValue: payload === undefined ? null : payload }],
    });
  }

  // A request of the extension's own: commands in the server's request form ({symbol, writeValue, ...}).
  // Resolves with the answer's commands.
  request(commands) {
    const id = this.takeRequestId();
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      if (!this.sendJson({ serverId: "extension", requestType: "ReadWrite", id, commands })) {
        this.pending.delete(id);
        reject(new Error("not connected"));
      }
    });
  }

  // The events that pass `filter` (a filter text, or none for every one) arrive as "event".
  subscribeEvents(id, filter) {
    // The server's own commands go by their bare names.
    const command = { symbol: "SubscribeEvents", writeValue: id };
    if (filter !== undefined) command.filter = filter;
    return this.request([command]);
  }

  unsubscribeEvents(id) {
    return this.request([{ symbol: "UnsubscribeEvents", writeValue: id }]);
  }

  // The extension's own ids lie below 0, where the server's never are.
  takeRequestId() {
    this.nextRequestId -= 1;
    return this.nextRequestId;
  }

  receive(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (error) {
      this.log("error", "Unreadable message:", error.message);
      return;
    }
    if (message === null || typeof message !== "object") return;
    const waiting = this.pending.get(message.id);
    if (waiting !== undefined) {
      this.pending.delete(message.id);
      waiting.resolve(message.commands || []);
      return;
    }
    const commands = Array.isArray(message.commands) ? message.commands : [];
    if (message.id === LISTENER_CALL_ID) {
      for (const command of commands) this.listenerCall(command.readValue, message.customerData);
      return;
    }
    this.answer(message, commands);
  }

  listenerCall(call, customerData) {
    if (call === null || typeof call !== "object") return;
    const payload = call.payload;
    switch (call.name) {
      case "EXTENSION_INIT":
        this.settings = payload ? payload.settings : null;
        this.emit("init", payload);
        break;
      case "EXTENSION_CONFIG":
        this.config = payload;
        this.emit("config", payload);
        break;
      case "ON_EVENT":
        this.emit("event", payload);
        break;
      case "EXTENSION_SHUTDOWN":
        this.emit("shutdown");
        break;
      default:
        this.emit(call.name, payload, parseContext(customerData));
    }
  }

  async answer(message, commands) {
    const context = parseContext(message.customerData);
    const answered = [];
    for (const command of commands) answered.push(await this.run(command, context));
    this.sendJson({ id: message.id, requestType: message.requestType, commands: answered });
  }

  async run(command, context) {
    const symbol = typeof command.symbol === "string" ? command.symbol : "";
    const name = symbol.startsWith(this.domain + ".") ? symbol.slice(this.domain.length + 1) : symbol;
    const handler = this.commands.get(name);
    if (handler === undefined) {
      return { symbol, error: { code: INVALID_SYMBOL, reason: "No command " + name + " in " + this.domain } };
    }
    try {
      const value = await handler(command, context);
      return { symbol, readValue: JSON.stringify(value === undefined ? null : value) };
    } catch (error) {
      const code = error instanceof CommandError ? error.code : UNEXPECTED;
      const answer = { symbol, error: { code, reason: String(error && error.message ? error.message : error) } };
      if (error instanceof CommandError && error.extensionCode) answer.error.domain = this.domain;
      return answer;
    }
  }
}

function parseContext(text) {
  if (typeof text !== "string" || text === "") return {};
  try {
    return JSON.parse(text);
  } catch (error) {
    return {};
  }
}

module.exports = { Extension, CommandError, parseArguments };
