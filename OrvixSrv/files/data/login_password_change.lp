<%
-- The forced password change: the current and the new password go to the user management extension's
-- ChangePassword over the page's WebSocket (js/login.js); then the page the user asked for follows.
%><!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Change your password - OrvixSrv</title>
<link rel="stylesheet" href="/Config/css/config.css">
<link rel="stylesheet" href="/Config/css/config_dark.css" media="(prefers-color-scheme: dark)">
</head>
<body>
<main id="content" data-page="password-change">
<h1>Change your password</h1>
<p>Your password must be changed before you go on.</p>
<p id="status" role="alert" aria-live="assertive"></p>
<form id="passwordChange">
<p><label for="currentPassword">Current password</label><br>
<input id="currentPassword" name="currentPassword" type="password" autocomplete="current-password" required
       autofocus></p>
<p><label for="newPassword">New password</label><br>
<input id="newPassword" name="newPassword" type="password" autocomplete="new-password" required></p>
<p><label for="repeatPassword">New password again</label><br>
<input id="repeatPassword" name="repeatPassword" type="password" autocomplete="new-password" required></p>
<p><button type="submit" name="Change password">Change password</button></p>
</form>
<p><a href="/Logout">Log out</a></p>
</main>
<script src="/Config/js/login.js"></script>
</body>
</html>
