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
      let answer = {};
      try {
        const response = await fetch("/Login", {
          method: "POST",
          credentials: "same-origin",
          headers: { "Content-Type": "application/x-www-form-urlencoded" },
          body: form.toString(),
        });
        answer = await response.json();
      } catch (error) {
        show("The server could not be reached: " + error.message);
        return;
      }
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
      const scheme = location.protocol === "https:" ? "wss://" : "ws://";
      const socket = new WebSocket(scheme + location.host + "/");
      socket.onerror = () => show("The connection to the server failed.");
      socket.onopen = () => socket.send(JSON.stringify({
        requestType: "ReadWrite",
        id: 1,
        commands: [{
          symbol: "OrvixUserManagement.ChangePassword",
          writeValue: { currentPassword: current, newPassword: wanted },
          commandOptions: ["SendErrorMessage"],
        }],
      }));
      socket.onmessage = (message) => {
        socket.close();
        let answer = {};
        try {
          answer = JSON.parse(message.data);
        } catch (error) {
          show("The server's answer could not be read.");
          return;
        }
        const command = (answer.commands || [])[0] || {};
        const error = command.error || answer.error;
        if (error) {
          show("The password was not changed: " + (error.reason || error.message || error.code));
          return;
        }
        show("The password was changed.");
        location.reload();
      };
    });
  }
})();
