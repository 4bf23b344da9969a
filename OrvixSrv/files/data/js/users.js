// The accounts page ("/Config/Users", users.lp): it lists the domain's accounts with their
// groups and state, adds an account (name, password, group) with the user management's AddUser, and enables
// a disabled or locked one with EnableUser. The commands go over a WebSocket of the page's own session, so
// they run with the rights of whoever is logged in (the account commands are the administrators').
"use strict";

(function () {
  const section = document.getElementById("users");
  if (!section) return;
  const domain = section.dataset.domain;
  const status = document.getElementById("usersStatus");
  const rows = document.querySelector("#accounts tbody");
  const form = document.getElementById("addUser");
  const groupChoice = document.getElementById("newGroup");
  // Where AddUser puts an account that has no groups yet.
  const defaultGroup = "__SystemUsers";

  function show(text, failed) {
    status.textContent = text;
    status.classList.toggle("error", !!failed);
  }

  // The text of a refused command or request: its code, message and reason.
  function failure(error) {
    return "Error " + error.code + (error.message ? " " + error.message : "") +
           (error.reason ? ": " + error.reason : "");
  }

  // One request over a WebSocket of its own; the answer's commands, or an exception with the first error.
  function ask(commands) {
    return new Promise((resolve, reject) => {
      const scheme = location.protocol === "https:" ? "wss://" : "ws://";
      const socket = new WebSocket(scheme + location.host + "/");
      socket.onerror = () => reject(new Error("The connection to the server failed."));
      socket.onopen = () => socket.send(JSON.stringify({
        requestType: "ReadWrite",
        id: 1,
        commands: commands.map((command) => Object.assign({ commandOptions: ["SendErrorMessage"] }, command)),
      }));
      socket.onmessage = (message) => {
        socket.onerror = null;
        socket.close();
        let answer;
        try {
          answer = JSON.parse(message.data);
        } catch (problem) {
          reject(new Error("The server's answer could not be read."));
          return;
        }
        const answered = answer.commands || [];
        const refused = answer.error || (answered.find((command) => command && command.error) || {}).error;
        if (refused) reject(new Error(failure(refused)));
        else resolve(answered);
      };
    });
  }

  function cell(row, text) {
    const td = document.createElement("td");
    td.textContent = text;
    row.appendChild(td);
    return td;
  }

  let accounts = [];

  async function load() {
    const reads = [domain + ".ListUsers", domain + ".ListDisabledUsers", "ListUserGroups",
                   "OrvixSrv.Config::USERGROUPUSERS::" + domain];
    const answered = await ask(reads.map((symbol) => ({ symbol: symbol })));
    // The answer holds the commands by domain, not in the order sent.
    const [listed, disabled, groups, members] =
      reads.map((symbol) => answered.find((command) => command && command.symbol === symbol) || {});
    accounts = Array.isArray(listed.readValue) ? listed.readValue : [];
    const off = new Set(Array.isArray(disabled.readValue) ? disabled.readValue : []);
    const entries = members.readValue && typeof members.readValue === "object" ? members.readValue : {};
    rows.textContent = "";
    for (const name of accounts) {
      const row = document.createElement("tr");
      row.dataset.user = name;
      cell(row, name);
      const held = ((entries[name] || {}).USERGROUPUSERS_GROUPS) || [];
      cell(row, held.join(", "));
      cell(row, off.has(name) ? "disabled or locked" : "enabled");
      const action = cell(row, "");
      if (off.has(name)) {
        const button = document.createElement("button");
        button.type = "button";
        button.name = "Enable";
        button.textContent = "Enable";
        button.setAttribute("aria-label", "Enable " + name);
        button.addEventListener("click", () => enable(name).catch(report));
        action.appendChild(button);
      }
      rows.appendChild(row);
    }
    const names = Array.isArray(groups.readValue) ? groups.readValue : [];
    const chosen = groupChoice.value || defaultGroup;
    groupChoice.textContent = "";
    for (const name of names) {
      const option = document.createElement("option");
      option.value = name;
      option.textContent = name;
      option.selected = name === chosen;
      groupChoice.appendChild(option);
    }
    section.dataset.ready = "true";
  }

  async function enable(name) {
    show("Enabling " + name + "\u2026");
    await ask([{ symbol: domain + ".EnableUser", writeValue: name }]);
    await load();
    show("The account " + name + " is enabled.");
  }

  async function add(event) {
    event.preventDefault();
    const name = document.getElementById("newUserName").value.trim();
    const password = document.getElementById("newPassword").value;
    const group = groupChoice.value;
    if (!name || !password || !group) {
      show("Give the account a name, a password and a group.", true);
      return;
    }
    // AddUser of an existing name would replace that account's password and record.
    if (accounts.includes(name)) {
      show("An account named " + name + " exists already.", true);
      return;
    }
    show("Adding " + name + "\u2026");
    await ask([{ symbol: domain + ".AddUser", writeValue: { userName: name, password: password } }]);
    // The account is created in its default group; its groups are the server's to keep.
    await ask([{
      symbol: "OrvixSrv.Config::USERGROUPUSERS::" + domain + "::" + name + "::USERGROUPUSERS_GROUPS",
      writeValue: [group],
      commandOptions: ["SendErrorMessage", "Replace"],
    }]);
    form.reset();
    await load();
    show("The account " + name + " was added to the group " + group + ".");
  }

  const report = (problem) => show(problem.message, true);
  form.addEventListener("submit", (event) => add(event).catch(report));
  load().catch(report);
})();
