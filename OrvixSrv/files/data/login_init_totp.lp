<%
-- The forced set-up of two-factor authentication: the page shows a new secret and takes a code of it; both
-- go to "/Login" (js/login.js), which stores the secret once the code matches.
%><!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Set up two-factor authentication - OrvixSrv</title>
<link rel="stylesheet" href="/Config/css/config.css">
<link rel="stylesheet" href="/Config/css/config_dark.css" media="(prefers-color-scheme: dark)">
</head>
<body>
<main id="content" data-page="init-totp">
<h1>Set up two-factor authentication</h1>
<p id="status" role="alert" aria-live="assertive"></p>
<form id="login" method="post" action="/Login" data-setup="true">
<input type="hidden" name="CSRF_TOKEN" value="{{ env.CSRF_TOKEN or "" }}">
<input type="hidden" name="userName" value="">
<input type="hidden" name="password" value="">
<p>Add this secret to your authenticator app: <code id="secret"></code></p>
<p><label for="twoFactorToken">Code from the authenticator app</label><br>
<input id="twoFactorToken" name="twoFactorToken" inputmode="numeric" autocomplete="one-time-code" required
       autofocus></p>
<p><button type="submit" name="Confirm">Confirm</button></p>
</form>
<p><a href="/Logout">Log out</a></p>
</main>
<script src="/Config/js/login.js"></script>
</body>
</html>
