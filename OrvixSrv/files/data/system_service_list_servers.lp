<form id="server_form" method="post" action="/">
<input type="hidden" name="csrf_token" value="{{ csrf_token }}">
<table class="server-list">
<thead><tr><th scope="col">{{ TITLE_NAME }}</th><th scope="col">{{ TITLE_PROJECT }}</th><th scope="col">{{ TITLE_ENDPOINTS }}</th><th scope="col">{{ TITLE_PID }}</th><th scope="col">{{ TITLE_ENABLED }}</th><th scope="col"></th></tr></thead>
<tbody>
<%
-- The rows as plain tables: the server hands them over as a list of value objects.
local ROW_KEYS = {"NAME", "PROJECT", "ENABLED", "SETTINGS", "PID", "ENDPOINTS", "ENDPOINT", "RECENTLY_ADDED",
                  "PENDING_REMOVAL", "LAST_ERROR_HTML"}
local list = {}
if rows ~= nil then
  for index = 0, rows:size() - 1 do
    local entry = rows:get(tostring(index))
    local row = {}
    for _, key in ipairs(ROW_KEYS) do
      local member = entry and entry:get(key)
      if member ~= nil then row[key] = member:value() end
    end
    list[#list + 1] = row
  end
end
%>
<% for _, row in ipairs(list) do %>
<tr class="server<% if row.RECENTLY_ADDED then %> recent<% end %><% if not row.ENABLED then %> disabled<% end %>" data-name="{{ row.NAME }}" data-pid="{{ row.PID }}" data-enabled="<% if row.ENABLED then %>true<% else %>false<% end %>">
<th scope="row">{{ row.NAME }}</th>
<td><% if row.PROJECT ~= nil and row.PROJECT ~= "" then %>{{ row.PROJECT }}<% else %><span class="muted">{{ TITLE_NO_PROJECT }}</span><% end %></td>
<td>{{ row.ENDPOINTS|html }}<% if row.ENDPOINT ~= nil and row.ENDPOINT ~= "" then %><a href="{{ row.ENDPOINT|html }}/Config" target="_blank" rel="noopener">{{ TITLE_CONFIG_PAGE }}</a><% end %></td>
<td class="pid"><% if row.PID ~= "0" then %>{{ row.PID }}<% elseif row.ENABLED then %>{{ TITLE_PENDING }}<% end %></td>
<td><% if row.ENABLED then %>&#10003;<% else %>&#8211;<% end %></td>
<td class="actions">
<% if not row.PENDING_REMOVAL then %>
<% if row.ENABLED then %><button type="submit" name="disable" value="{{ row.NAME }}">{{ TITLE_LINK_DISABLE }}</button><% else %><button type="submit" name="enable" value="{{ row.NAME }}">{{ TITLE_LINK_ENABLE }}</button><% end %>
<button type="submit" name="factory_reset" value="{{ row.NAME }}" data-confirm="{{ TITLE_CONFIRM_FACTORY_RESET }}">{{ TITLE_LINK_FACTORY_RESET }}</button>
<% end %>
<button type="submit" name="remove" value="{{ row.NAME }}" data-confirm="{{ TITLE_CONFIRM_REMOVE }}">{{ TITLE_LINK_REMOVE }}</button>
</td>
</tr>
<% if row.LAST_ERROR_HTML ~= nil and row.LAST_ERROR_HTML ~= "" then %><tr class="server-error"><td colspan="6" class="error">{{ row.LAST_ERROR_HTML|html }}</td></tr><% end %>
<% end %>
<% if #list == 0 then %><tr><td colspan="6" class="muted">{{ TITLE_NO_ENTRIES }}</td></tr><% end %>
</tbody>
</table>
</form>
