<%
-- The text with "{0}", "{1}", ... filled by the values in order; the text and the values are escaped, except
-- the value at `html_at`, which is HTML already.
local function fill(text, values, html_at)
  local out, rest = "", text
  while true do
    local from, to, digit = string.find(rest, "{(%d)}")
    if from == nil then break end
    local index = tonumber(digit) + 1
    local value = values[index] or ""
    out = out .. hmi.html_escape(string.sub(rest, 1, from - 1)) .. (index == html_at and value or hmi.html_escape(value))
    rest = string.sub(rest, to + 1)
  end
  return out .. hmi.html_escape(rest)
end
%>
<% if POST_ERROR ~= nil and POST_ERROR ~= "" then %>
<div id="post_error" class="error" role="alert"<% if POST_FIELD ~= nil then %> data-field="{{ POST_FIELD }}"<% end %>>
<% if POST_METHOD ~= nil then %><%= fill(POST_ERROR, {POST_METHOD, POST_METHOD_ERROR_HTML or ""}, 2) |html %><% else %><%= fill(POST_ERROR, {POST_FIELD or ""}, 0) |html %><% end %>
</div>
<% end %>
<section aria-labelledby="server_list_title">
<h2 id="server_list_title">{{ TITLE_SERVER_LIST }}</h2>
<div id="servers">{{ content|html }}</div>
</section>
<section aria-labelledby="add_title">
<h2 id="add_title">{{ TITLE_ADD }}</h2>
<form id="add_form" class="add-form" method="post" action="/">
<input type="hidden" name="csrf_token" value="{{ csrf_token }}">
<p><label for="add_name">{{ TITLE_ADD_NAME }}</label>
<input id="add_name" name="add_name" value="{{ add_name }}" required autocomplete="off"></p>
<p><label for="add_port">{{ TITLE_ADD_PORT }}</label>
<input id="add_port" name="add_port" type="number" min="1" max="65535" value="{{ add_port }}" required></p>
<p><label for="add_port_ssl">{{ TITLE_ADD_PORT_SSL }}</label>
<input id="add_port_ssl" name="add_port_ssl" type="number" min="1" max="65535" value="{{ add_port_ssl }}"></p>
<fieldset><legend>{{ TITLE_PROTOCOL }}</legend>
<label><input type="checkbox" id="add_ipv4" name="add_ipv4" value="1"<% if add_ipv4 then %> checked<% end %>> {{ TITLE_IPV4 }}</label>
<label><input type="checkbox" id="add_ipv6" name="add_ipv6" value="1"<% if add_ipv6 then %> checked<% end %>> {{ TITLE_IPV6 }}</label>
</fieldset>
<p><label for="add_password">{{ TITLE_INITIALIZE_ADMIN }}</label>
<input id="add_password" name="add_password" type="password" value="{{ add_password }}" required autocomplete="new-password"></p>
<p><label for="add_password_confirm">{{ TITLE_CONFIRM_PASSWORD }}</label>
<input id="add_password_confirm" type="password" autocomplete="new-password"></p>
<p id="password_mismatch" class="error" role="alert" hidden>{{ TITLE_PASSWORD_MISMATCH }}</p>
<p><button type="submit" id="add_button">{{ TITLE_LINK_ADD }}</button></p>
</form>
</section>
