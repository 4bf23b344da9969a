// The service web interface in the browser: the address loses its one-time token once the page has set the
// session cookie, removals and resets ask first, the two password fields must match, and the server list is
// reloaded every few seconds.
(function () {
  "use strict";
  var RELOAD_MS = 3000;

  if (window.location.search) window.history.replaceState(null, "", "/");

  function confirmText(button) {
    return button.getAttribute("data-confirm").split("\\'").join("'").replace("{0}", button.value);
  }

  document.addEventListener("submit", function (event) {
    var button = event.submitter;
    if (button && button.hasAttribute("data-confirm") && !window.confirm(confirmText(button))) {
      event.preventDefault();
      return;
    }
    if (event.target.id === "add_form") {
      var password = document.getElementById("add_password");
      var again = document.getElementById("add_password_confirm");
      var mismatch = document.getElementById("password_mismatch");
      var differs = again.value !== "" && again.value !== password.value;
      mismatch.hidden = !differs;
      if (differs) event.preventDefault();
    }
  });

  function reload() {
    var servers = document.getElementById("servers");
    if (!servers) return;
    fetch("/system_service_list_servers", { credentials: "same-origin", cache: "no-store" })
      .then(function (answer) { return answer.ok ? answer.text() : null; })
      .then(function (html) {
        if (html !== null && !servers.contains(document.activeElement)) servers.innerHTML = html;
      })
      .catch(function () {});
  }
  window.setInterval(reload, RELOAD_MS);
})();
