// The login pages' script. The login form goes to "/Login" as a posted form; its JSON answer says what
// follows: the session's new id (the page the user asked for is loaded again, now logged in), a code of the
// second factor ("show2FAInterface"), the set-up of the second factor first ("show2FASetup", a new secret
// shown with the code field), or the refusal's code and text, shown as what the user can do about it. A post
// the server refuses before any login (a page of its own instead of JSON) is shown with the server's text.
// The password change goes over the page's WebSocket.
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

  // Where a successful login goes: the page asked for; for "/Login" itself the page its Location names (a
  // page of this server only), and "/" without one. A Location on another server is not followed: null.
  function next() {
    if (location.pathname !== "/Login") return location.href;
    const wanted = new URLSearchParams(location.search).get("Location");
    if (wanted === null || wanted === "") return "/";
    let target;
    try {
      target = new URL(wanted, location.href);
    } catch (error) {
      return null;
    }
    return target.origin === location.origin ? target.pathname + target.search + target.hash : null;
  }

  // After a login or the first user's creation: on to the page asked for, or, for a Location elsewhere,
  // a word why the page stays.
  function proceed(done) {
    const target = next();
    if (target === null) {
      show(done + " The page to go to is not on this server, so it is not opened.");
      return;
    }
    show(done);
    location.replace(target);
  }

  // What the user can do about a refused login, by the server's code; the refusal's own text where the
  // server gives one (the remote administrator's names its setting).
  const refusals = {
    4098: "The user name or the password is wrong.",
    4099: "The user name or the password is wrong.",
    2057: "Too many failed logins from here or for this user: wait a few seconds, then try again.",
    4110: "This account is disabled or locked; an administrator can enable it.",
  };

  function refusal(answer) {
    if (typeof answer.reason === "string" && answer.reason) return "Login failed: " + answer.reason;
    return refusals[answer.code] || "Login failed: " + answer.error;
  }

  // The text of a page the server answered instead of the login's JSON (its title and message), or the
  // status line when it has none.
  function pageText(response, body) {
    const page = new DOMParser().parseFromString(body, "text/html");
    const parts = [page.querySelector("h1"), page.querySelector("[role=alert]")]
      .map((element) => (element ? element.textContent.trim() : ""))
      .filter((text) => text !== "");
    // A title that the message repeats (the status code) is said once.
    if (parts.length === 2 && parts[1].includes(parts[0])) parts.shift();
    return parts.length ? parts.join(": ") : String(response.status) + " " + response.statusText;
  }

  // The server refused the post itself, before any login was tried: what it said, and for a refused origin
  // the setting that lets this address in.
  function refusedPost(response, body) {
    const text = pageText(response, body);
    if (text.includes("Disallowed Origin")) {
      return "The server refused the login from this address (" + text + "): the page's origin " +
             location.origin + " is not among the origins it accepts. An administrator adds it to " +
             "ALLOWED_ORIGINS in the server's configuration (OrvixSrv), or you open the page on the server's " +
             "own machine.";
    }
    return "The server refused the login: " + text;
  }

  // The login form's fields posted to "/Login": its JSON answer, or null (the failure shown) when there is none.
  async function postLogin(form) {
    let response;
    let body;
    try {
      response = await fetch("/Login", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: form.toString(),
      });
      body = await response.text();
    } catch (error) {
      show("The server could not be reached: " + error.message);
      return null;
    }
    if ((response.headers.get("Content-Type") || "").startsWith("application/json")) {
      try {
        return JSON.parse(body);
      } catch (error) {
        // Read below as the page it is not.
      }
    }
    show(refusedPost(response, body));
    return null;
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
      proceed("The user was created. You are logged in.");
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
        show(refusal(answer));
      } else if (answer.sessionId) {
        proceed("Logged in.");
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
