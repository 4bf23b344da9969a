// What the configuration pages decide without the page itself: which control a setting gets and what the
// control's text means when it is written back, the command that writes it, how a refusal names its field,
// and how an event of the log reads (its time, severity, text and an alarm's state) and is confirmed. The
// pages' script (config.js) builds the page from these, found as window.OrvixConfigValues.
"use strict";

(function (global) {
  // Settings whose schema or value is a list or an object are edited as their JSON text.
  const kinds = { checkbox: "checkbox", number: "number", text: "text", json: "json" };

  function schemaTypes(schema) {
    if (!schema || typeof schema !== "object") return [];
    const type = schema.type;
    if (Array.isArray(type)) return type;
    if (typeof type === "string") return [type];
    const types = [];
    if (schema.items !== undefined) types.push("array");
    if (schema.properties !== undefined || schema.additionalProperties !== undefined) types.push("object");
    return types;
  }

  // The control of one setting: by the value it holds, or, for a value that is null, by its schema.
  function controlKind(value, schema) {
    if (typeof value === "boolean") return kinds.checkbox;
    if (typeof value === "number") return kinds.number;
    if (typeof value === "string") return kinds.text;
    if (value !== null && typeof value === "object") return kinds.json;
    const types = schemaTypes(schema).filter((type) => type !== "null");
    if (types.includes("array") || types.includes("object")) return kinds.json;
    if (types.length === 1 && types[0] === "boolean") return kinds.checkbox;
    if (types.length === 1 && (types[0] === "integer" || types[0] === "number")) return kinds.number;
    return kinds.text;
  }

  // The text a control of that kind shows for the value.
  function controlText(value, kind) {
    if (kind === kinds.json) return JSON.stringify(value === undefined ? null : value, null, 2);
    return value === null || value === undefined ? "" : String(value);
  }

  // The value a control holds: {value} or, for a text that is no value of its kind, {error} naming the key.
  // `before` is the value the page read: an empty text stays null when it was null.
  function readControl(key, kind, text, checked, before) {
    if (kind === kinds.checkbox) return { value: !!checked };
    if (kind === kinds.number) {
      if (text.trim() === "") return { value: null };
      const number = Number(text);
      if (!Number.isFinite(number)) return { error: key + ": " + JSON.stringify(text) + " is no number." };
      return { value: number };
    }
    if (kind === kinds.json) {
      try {
        return { value: JSON.parse(text) };
      } catch (problem) {
        return { error: key + ": the text is no JSON value (" + problem.message + ")." };
      }
    }
    if (before === null && text === "") return { value: null };
    return { value: text };
  }

  // Whether two values are the same value, whatever the order of an object's members.
  function canonical(value) {
    if (Array.isArray(value)) return "[" + value.map(canonical).join(",") + "]";
    if (value !== null && typeof value === "object") {
      return "{" + Object.keys(value).sort().map((name) => JSON.stringify(name) + ":" + canonical(value[name]))
        .join(",") + "}";
    }
    return JSON.stringify(value === undefined ? null : value);
  }

  function sameValue(left, right) {
    return canonical(left) === canonical(right);
  }

  // The write of one setting. A list or an object is written whole (Replace): a merge would keep the
  // entries and members that the text no longer holds, so that a list could never shrink. What reads hide
  // and the masked secrets are kept by the server on a replace as well.
  function settingWrite(configuration, domain, key, value, kind) {
    const command = {
      symbol: "SetConfiguration",
      writeValue: { name: configuration, domain: domain, symbol: key, data: value },
    };
    if (kind === kinds.json) command.commandOptions = ["Replace"];
    return command;
  }

  function errorText(error) {
    return "Error " + error.code + (error.message ? " " + error.message : "") +
           (error.reason ? ": " + error.reason : "");
  }

  // A refused write, named by the setting it was for.
  function fieldErrorText(key, error) {
    return key + ": " + errorText(error);
  }

  // ---- The log

  const severities = { "-1": "Diagnostics", 0: "Verbose", 1: "Info", 2: "Warning", 3: "Error", 4: "Critical" };
  const alarmStates = { 0: "Raised", 1: "Confirmed", 2: "Cleared", 3: "Cleared and confirmed", 4: "Invalid" };
  // Confirmation states: 0 not supported, 1 not required, 2 waiting, 3 confirmed, 4 reset.
  const confirmationWaits = 2;
  const confirmationDone = 3;
  const alarmPayload = 1;

  function severityText(severity) {
    const text = severities[String(severity)];
    return text === undefined ? (severity === undefined || severity === null ? "" : String(severity)) : text;
  }

  const two = (number) => String(number).padStart(2, "0");

  // A time of the log in the browser's local time, to the second; "" for a time that does not read.
  function timeText(iso) {
    if (typeof iso !== "string" || iso === "") return "";
    // The server gives seven digits of the second; not every browser reads more than three.
    const time = new Date(iso.replace(/(\.\d{3})\d+/, "$1"));
    if (Number.isNaN(time.getTime())) return "";
    return time.getFullYear() + "-" + two(time.getMonth() + 1) + "-" + two(time.getDate()) + " " +
           two(time.getHours()) + ":" + two(time.getMinutes()) + ":" + two(time.getSeconds());
  }

  function isAlarm(event) {
    return !!event && event.payloadType === alarmPayload && !!event.payload && typeof event.payload === "object";
  }

  function needsConfirmation(event) {
    return isAlarm(event) && event.payload.confirmationState === confirmationWaits;
  }

  // An alarm's state as the log shows it; "" for a message.
  function alarmStateText(event) {
    if (!isAlarm(event)) return "";
    const alarm = event.payload;
    let text = alarmStates[alarm.alarmState] || "State " + alarm.alarmState;
    if (alarm.isActive === false) text += ", inactive";
    if (alarm.confirmationState === confirmationWaits) text += ", awaiting confirmation";
    if (alarm.confirmationState === confirmationDone) {
      const when = timeText(alarm.timeConfirmed);
      text += when ? ", confirmed " + when : ", confirmed";
    }
    return text;
  }

  // One row of the log: what each column shows, from an entry of ListEvents.
  function eventRow(event) {
    const payload = event && event.payload && typeof event.payload === "object" ? event.payload : {};
    return {
      time: timeText(event.timeReceived),
      timeReceived: typeof event.timeReceived === "string" ? event.timeReceived : "",
      severity: severityText(payload.severity),
      domain: payload.domain || event.domain || "",
      text: typeof event.localizedString === "string" && event.localizedString !== "" ? event.localizedString
                                                                                       : event.name || "",
      state: alarmStateText(event),
      confirmable: needsConfirmation(event),
    };
  }

  // The alarm as ConfirmAlarm takes it: the alarm's own record, which names its domain and id.
  function confirmAlarmCommand(event) {
    return { symbol: "ConfirmAlarm", writeValue: Object.assign({}, event.payload) };
  }

  // An alarm that no provider confirms (one a client raised) is confirmed by its raiser: the same event sent
  // again, same domain and id, confirmed now. Version 1 keeps the times it carries, so the alarm keeps the
  // time it was raised and received.
  function confirmedAgainCommand(event, now) {
    const alarm = Object.assign({}, event.payload);
    alarm.confirmationState = confirmationDone;
    alarm.timeConfirmed = (now || new Date()).toISOString();
    // The state moves on with the confirmation: raised becomes confirmed, cleared becomes cleared and confirmed.
    if (alarm.alarmState === 0) alarm.alarmState = 1;
    if (alarm.alarmState === 2) alarm.alarmState = 3;
    const sent = { name: event.name, domain: event.domain, payloadType: alarmPayload, payload: alarm };
    if (typeof event.timeReceived === "string") sent.timeReceived = event.timeReceived;
    return { symbol: "CreateEvent", version: 1, writeValue: sent };
  }

  // Whether ConfirmAlarm's refusal means that no provider confirms the alarm, so that its raiser must: the
  // server's own alarms (its configuration hints) are never sent by a client.
  function confirmsByRaiser(event, error) {
    return !!error && error.code === 269 && isAlarm(event) && event.payload.domain !== "OrvixSrv";
  }

  global.OrvixConfigValues = {
    kinds, controlKind, controlText, readControl, sameValue, settingWrite, errorText, fieldErrorText,
    severityText, timeText, alarmStateText, needsConfirmation, eventRow, confirmAlarmCommand,
    confirmedAgainCommand, confirmsByRaiser,
  };
})(window);
