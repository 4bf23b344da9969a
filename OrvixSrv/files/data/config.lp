<%
-- The configuration pages: one template for every page below /Config. The page variables (env) say which
-- page was asked for; the page's script (js/config.js) reads and writes the values over the server's
-- WebSocket, so what the template writes is the frame, the navigation and the page's own facts.
local domain = env.CURRENT_DOMAIN or ""
-- "/Config" itself keeps its path as its domain: it is the overview, as "/Config/" is.
if domain == "/Config" then domain = "" end
local configuration = env.CURRENT_CONFIGURATION or "default"
local builtin = { Client = true, Log = true, Sessions = true }
local kind = "domain"
if domain == "" then
  kind = "start"
elseif builtin[domain] then
  kind = string.lower(domain)
end
local title = domain == "" and "Configuration" or domain
-- The most events the log page lists (the Lua extension's LOG_PAGE_MAX_ENTRIES); the script has its own
-- default when it is not set.
local max_entries = type(env.MAX_LOG_ENTRIES) == "number" and tostring(env.MAX_LOG_ENTRIES) or ""
local custom_css = type(env.CUSTOM_CSS) == "string" and env.CUSTOM_CSS or ""
-- A style sheet cannot close its element.
custom_css = custom_css:gsub("</", "<\\/")
local hide_nav = type(env.QUERY_STRING) == "string" and env.QUERY_STRING:find("HideNav", 1, true) ~= nil and
                 env.QUERY_STRING:find("HideNav=false", 1, true) == nil
local function current(page)
  if page == domain then return ' aria-current="page"' end
  return ""
end
%><!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{ title }} - OrvixSrv configuration</title>
<link rel="stylesheet" href="/Config/css/config.css">
<link rel="stylesheet" href="/Config/css/config_dark.css" media="(prefers-color-scheme: dark)">
<% if custom_css ~= "" then %><style>{{ custom_css|html }}</style><% end %>
</head>
<body>
<a class="skip" href="#content">Skip to the content</a>
<% if not hide_nav then %>
<nav aria-label="Configuration pages">
<ul id="pages">
<li><a href="/Config/"<%= current("")|html %>>Overview</a></li>
<li><a href="/Config/OrvixSrv"<%= current("OrvixSrv")|html %>>OrvixSrv</a></li>
<li><a href="/Config/Client"<%= current("Client")|html %>>Client</a></li>
<li><a href="/Config/Log"<%= current("Log")|html %>>Log</a></li>
<li><a href="/Config/Sessions"<%= current("Sessions")|html %>>Sessions</a></li>
<li><a href="/Config/Users">Users</a></li>
</ul>
</nav>
<% end %>
<main id="content" data-page="{{ kind }}" data-domain="{{ domain }}" data-configuration="{{ configuration }}"
      data-updated="{{ env.CONFIG_UPDATED or "" }}" data-max-entries="{{ max_entries }}">
<h1>{{ title }}</h1>
<p id="status" role="status" aria-live="polite"></p>
<% if kind == "start" then %>
<p>Choose a page: the server's own settings, this client, the event log, the active sessions, or an extension
below.</p>
<h2>Extensions</h2>
<ul id="extensions"></ul>
<% elseif kind == "client" then %>
<dl class="facts">
<dt>Address</dt><dd>{{ env.REMOTE_ADDR or "" }}</dd>
<dt>Browser</dt><dd>{{ env.USER_AGENT or "" }}</dd>
<dt>Language</dt><dd>{{ env.SESSION_LOCALE or "" }}</dd>
<dt>Automatic logoff after (ms)</dt><dd>{{ env.AUTO_LOGOFF_MS or "" }}</dd>
<dt>Connection</dt><dd>{{ env.PROTOCOL or "" }}</dd>
</dl>
<% elseif kind == "log" then %>
<p>Download the log: <a href="/Export/Log?format=JSON" download>JSON</a>, <a href="/Export/Log?format=HTML"
   download>HTML</a>, <a href="/Export/Log?format=CSV" download>CSV</a></p>
<table id="log">
<caption>The latest events, newest first; new ones appear as they come</caption>
<thead><tr><th scope="col">Time</th><th scope="col">Severity</th><th scope="col">Domain</th><th scope="col">Event</th><th scope="col">Alarm state</th></tr></thead>
<tbody></tbody>
</table>
<% elseif kind == "sessions" then %>
<table id="sessions">
<caption>Active sessions by client address</caption>
<thead><tr><th scope="col">Client</th><th scope="col">Session</th><th scope="col">User</th><th scope="col">This browser</th></tr></thead>
<tbody></tbody>
</table>
<% else %>
<form id="settings" novalidate>
<p>Configuration <strong>{{ configuration }}</strong> of the domain <strong>{{ domain }}</strong>.</p>
<div id="fields"></div>
<p><button type="submit" name="Save">Save</button></p>
</form>
<% end %>
</main>
<script src="/Config/js/config_values.js"></script>
<script src="/Config/js/config.js"></script>
</body>
</html>
