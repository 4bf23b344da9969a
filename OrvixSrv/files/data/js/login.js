// The login pages' script. The login form goes to "/Login" as a posted form; its JSON answer says what
// follows: the session's new id (the page the user asked for is loaded again, now logged in), a code of the
// second factor ("show2FAInterface"), the set-up of the second factor first ("show2FASetup", a new secret
// shown with the code field), or the error text. The password change goes over the page's WebSocket.
"use strict";

(function () {
  const status = document.getElementById("status");

  function show(text) {
    status.textContent = text;
  }

  // 20 random bytes in base32, the form authenticator apps take a secret in.
  function newSecret() {
    const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    const bytes = crypto.getRandomValues(new Uint8Array(20));
    let bits = 0;
    let value = 0;
    let text = "";
    for (const byte of bytes) {
      value = (value << 8) | byte;
      bits += 8;
      while (bits >= 5) {
        text += alphabet[(value >>> (bits - 5)) & 31];
        bits -= 5;
      }
    }
    return text;
  }

  // Where a successful login goes: the page asked for, or for "/Login" itself its Location (a path of
  // this server only), else the configuration pages.
  function next() {
    if (location.pathname !== "/Login") return location.href;
    const wanted = new URLSearchParams(location.search).get("Location") || "";
    return /^\/(?![\/\\])/.test(wanted) ? wanted : "/Config/";
  }

  // The login form's fields posted to "/Login": its JSON answer, or null (the failure shown) when there is none.
  async function postLogin(form) {
    try {
      const response = await fetch("/Login", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: form.toString(),
      });
      return await response.json();
    } catch (error) {
      show("The server could not be reached: " + error.message);
      return null;
    }
  }

  // One command over the page's WebSocket: the answer's error (its reason, message or code) or "" on success.
  function send(command) {
    return new Promise((resolve) => {
      const scheme = location.protocol === "https:" ? "wss://" : "ws://";
      const socket = new WebSocket(scheme + location.host + "/");
      socket.onerror = () => resolve("the connection to the server failed");
      socket.onopen = () => socket.send(JSON.stringify({
        requestType: "ReadWrite",
        id: 1,
        commands: [Object.assign({ commandOptions: ["SendErrorMessage"] }, command)],
      }));
      socket.onmessage = (message) => {
        socket.onerror = null;
        socket.close();
        let answer = {};
        try {
          answer = JSON.parse(message.data);
        } catch (error) {
          resolve("the server's answer could not be read");
          return;
        }
        const failed = ((answer.commands || [])[0] || {}).error || answer.error;
        resolve(failed ? String(failed.reason || failed.message || failed.code) : "");
      };
    });
  }

  // The first user: the built-in administrator's first password, set by the user management's AddUser, which
  // the server takes only while that account has none. The session that set it is the administrator's from
  // then on (the WebSocket carries the page's session cookie), so the page asked for is loaded again.
  const first = document.getElementById("firstUser");
  if (first) {
    first.addEventListener("submit", async (event) => {
      event.preventDefault();
      const name = document.getElementById("userName").value;
      const password = document.getElementById("password").value;
      if (password !== document.getElementById("repeatPassword").value) {
        show("The two passwords differ.");
        document.getElementById("repeatPassword").focus();
        return;
      }
      show("Creating the user...");
      const failed = await send({
        symbol: "OrvixUserManagement.AddUser",
        writeValue: { userName: name, password: password },
      });
      if (failed) {
        show("The user was not created: " + failed);
        document.getElementById("password").focus();
        return;
      }
      show("The user was created. You are logged in.");
      location.replace(next());
    });
    first.dataset.ready = "true";
  }

  const login = document.getElementById("login");
  if (login) {
    const secondFactor = document.getElementById("secondFactor");
    const secretText = document.getElementById("secretText");
    const secretCode = document.getElementById("secret");
    let secret = "";
    if (login.dataset.setup === "true") {
      secret = newSecret();
      secretCode.textContent = secret;
    }

    login.addEventListener("submit", async (event) => {
      event.preventDefault();
      show("Logging in...");
      const form = new URLSearchParams(new FormData(login));
      if (!form.get("twoFactorToken")) form.delete("twoFactorToken");
      if (secret) form.set("secret", secret);
      const answer = await postLogin(form);
      if (answer === null) return;
      if (answer.show2FASetup) {
        secret = newSecret();
        secretCode.textContent = secret;
        secretText.hidden = false;
        secondFactor.hidden = false;
        document.getElementById("twoFactorToken").focus();
        show("Set up two-factor authentication: add the secret to your app and enter its code.");
      } else if (answer.show2FAInterface) {
        secondFactor.hidden = false;
        document.getElementById("twoFactorToken").focus();
        show("Enter the code from your authenticator app.");
      } else if (answer.error) {
        show("Login failed: " + answer.error);
      } else if (answer.sessionId) {
        show("Logged in.");
        location.replace(next());
      } else {
        show("Login failed.");
      }
    });
    // The form is posted by this script from now on.
    login.dataset.ready = "true";
  }

  const change = document.getElementById("passwordChange");
  if (change) {
    change.addEventListener("submit", (event) => {
      event.preventDefault();
      const current = document.getElementById("currentPassword").value;
      const wanted = document.getElementById("newPassword").value;
      if (wanted !== document.getElementById("repeatPassword").value) {
        show("The two new passwords differ.");
        return;
      }
      send({
        symbol: "OrvixUserManagement.ChangePassword",
        writeValue: { currentPassword: current, newPassword: wanted },
      }).then((failed) => {
        if (failed) {
          show("The password was not changed: " + failed);
          return;
        }
        show("The password was changed.");
        location.reload();
      });
    });
  }
})();
