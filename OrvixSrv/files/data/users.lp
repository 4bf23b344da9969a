<%
-- The accounts of the user management ("/Config/Users"): the list with each account's groups and state, the
-- form that adds an account (name, password, group) and the button that enables a disabled or locked one. The
-- script (js/users.js) sends the user management's commands over the page's WebSocket, with the rights of
-- whoever is logged in.
local custom_css = type(env.CUSTOM_CSS) == "string" and env.CUSTOM_CSS or ""
-- A style sheet cannot close its element.
custom_css = custom_css:gsub("</", "<\\/")
%><!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Users - OrvixSrv configuration</title>
<link rel="stylesheet" href="/Config/css/config.css">
<link rel="stylesheet" href="/Config/css/config_dark.css" media="(prefers-color-scheme: dark)">
<% if custom_css ~= "" then %><style>{{ custom_css|html }}</style><% end %>
</head>
<body>
<a class="skip" href="#content">Skip to the content</a>
<nav aria-label="Configuration pages">
<ul id="pages">
<li><a href="/Config/">Overview</a></li>
<li><a href="/Config/Users" aria-current="page">Users</a></li>
</ul>
</nav>
<main id="content" data-page="users">
<h1>Users</h1>
<section id="users" data-domain="OrvixUserManagement" aria-labelledby="accountsTitle">
<p id="usersStatus" role="status" aria-live="polite"></p>
<h2 id="accountsTitle">Accounts</h2>
<table id="accounts">
<caption>The accounts of the user management</caption>
<thead><tr><th scope="col">User</th><th scope="col">Groups</th><th scope="col">State</th><th scope="col">Action</th></tr></thead>
<tbody></tbody>
</table>
<form id="addUser">
<h2>Add an account</h2>
<p><label for="newUserName">User name</label><br>
<input id="newUserName" name="userName" autocomplete="off" required></p>
<p><label for="newPassword">Password</label><br>
<input id="newPassword" name="password" type="password" autocomplete="new-password" required></p>
<p><label for="newGroup">Group</label><br>
<select id="newGroup" name="group"></select></p>
<p><button type="submit" name="Add user">Add user</button></p>
</form>
</section>
</main>
<script src="/Config/js/users.js"></script>
</body>
</html>
