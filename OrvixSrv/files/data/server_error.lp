<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<% if reverse_proxy ~= nil and reverse_proxy ~= "" then %><base href="{{ reverse_proxy|html }}"><% end %>
<% if show_refresh then %><meta http-equiv="refresh" content="5"><% end %>
<title>{{ result }}</title>
<% if css then %><style>{{ css|html }}</style><% end %>
<% if config_modern_css ~= nil and config_modern_css ~= "" then %><style>{{ config_modern_css|html }}</style><% end %>
<% if custom_css ~= nil and custom_css ~= "" then %><style>{{ custom_css|html }}</style><% end %>
</head>
<body>
<main class="server-page">
<h1>{{ result }}</h1>
<div role="alert">{{ message|html }}</div>
<% if description ~= nil and description ~= "" then %><p>{{ description }}</p><% end %>
<% if show_link then %><p><a href="/">Start page</a></p><% end %>
<% if show_reload then %><p><a href="javascript:location.reload()">Reload</a></p><% end %>
</main>
</body>
</html>
