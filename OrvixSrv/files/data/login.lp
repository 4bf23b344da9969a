<%
-- The login page: user name and password, posted by js/login.js to "/Login", whose JSON answer says whether
-- the login succeeded, a second factor is asked for, or the user must set one up first. While the built-in
-- administrator has no password yet, the server has no user to log in with: the page offers to set that
-- password instead (the first user), which the script sends as the user management's AddUser; the session
-- that set it is logged in with it. The page asks what the administrator's AddUser from this caller would
-- meet: once the window after the start for that password is over, it says how the password can still be set.
local orvix = require("OrvixSrv")
local password_state = orvix.check_init_password()
local first_user = password_state == orvix.HMI_E_INITIALIZE_PASSWORD
local restart_required = password_state == orvix.HMI_E_RESTART_REQUIRED
local custom_css = type(env.CUSTOM_CSS) == "string" and env.CUSTOM_CSS or ""
custom_css = custom_css:gsub("</", "<\\/")
%><!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Log in - OrvixSrv</title>
<link rel="stylesheet" href="/Config/css/config.css">
<link rel="stylesheet" href="/Config/css/config_dark.css" media="(prefers-color-scheme: dark)">
<% if custom_css ~= "" then %><style>{{ custom_css|html }}</style><% end %>
</head>
<body>
<main id="content" data-page="login">
<% if first_user then %>
<h1>Create the first user</h1>
<p id="status" role="alert" aria-live="assertive"></p>
<p>The server has no user yet. Choose the password of its administrator; you are logged in with it afterwards.</p>
<form id="firstUser" method="post" action="/Login?method=AddUser">
<input type="hidden" name="CSRF_TOKEN" value="{{ env.CSRF_TOKEN or "" }}">
<p><label for="userName">User name</label><br>
<input id="userName" name="userName" value="__SystemAdministrator" autocomplete="username" readonly></p>
<p><label for="password">Password</label><br>
<input id="password" name="password" type="password" autocomplete="new-password" required autofocus></p>
<p><label for="repeatPassword">Repeat the password</label><br>
<input id="repeatPassword" type="password" autocomplete="new-password" required></p>
<p><button type="submit" name="Create user">Create user</button></p>
</form>
<% else %>
<h1>Log in</h1>
<p id="status" role="alert" aria-live="assertive"></p>
<% if restart_required then %>
<p id="notice">The built-in administrator has no password, and the 300 seconds after the start in which it may be
set are over. Restart the server and open /Login within 300 seconds to create it here, or stop the server and run
it once with --initializeAdminPassword.</p>
<% end %>
<form id="login" method="post" action="/Login">
<input type="hidden" name="CSRF_TOKEN" value="{{ env.CSRF_TOKEN or "" }}">
<p><label for="userName">User name</label><br>
<input id="userName" name="userName" autocomplete="username" required autofocus></p>
<p><label for="password">Password</label><br>
<input id="password" name="password" type="password" autocomplete="current-password" required></p>
<div id="secondFactor" hidden>
<p id="secretText" hidden>Add this secret to your authenticator app: <code id="secret"></code></p>
<p><label for="twoFactorToken">Code from the authenticator app</label><br>
<input id="twoFactorToken" name="twoFactorToken" inputmode="numeric" autocomplete="one-time-code"></p>
</div>
<p><label><input name="Persistent" type="checkbox" value="true"> Stay logged in</label></p>
<p><button type="submit" name="Log in">Log in</button></p>
</form>
<% end %>
</main>
<script src="/Config/js/login.js"></script>
</body>
</html>
