<%
-- The event log as a download: one table, its columns in the order of data.order with their localized
-- captions, one row per event. `data` is the server's value: its members are read with get and value.
local function member(node, key)
  if node == nil then return nil end
  return node:get(key)
end
local function elements(node)
  local out = {}
  if node == nil then return out end
  for i = 0, node:size() - 1 do out[#out + 1] = node:get(tostring(i)) end
  return out
end
local function text(node)
  if node == nil then return "" end
  local value = node:value()
  if value == nil then return "" end
  return tostring(value)
end
local order = {}
for _, column in ipairs(elements(member(data, "order"))) do order[#order + 1] = text(column) end
local captions = member(data, "localizations")
local rows = elements(member(data, "list"))
%><!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{{ title }}</title>
</head>
<body>
<table>
<caption>{{ title }}</caption>
<thead><tr><% for _, field in ipairs(order) do %><th scope="col">{{ text(member(captions, field)) }}</th><% end %></tr></thead>
<tbody>
<% for _, row in ipairs(rows) do %><tr><% for _, field in ipairs(order) do %><td>{{ text(member(row, field)) }}</td><% end %></tr>
<% end %></tbody>
</table>
</body>
</html>
