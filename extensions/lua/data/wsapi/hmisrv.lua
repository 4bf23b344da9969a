-- The renderer of the server's page templates (".lp"). A template is HTML text with embedded Lua:
--   <% statements %>          run where they stand;
--   <%= expression %>         writes the value, HTML-escaped;
--   {{ expression }}          the same, with an optional filter behind a vertical bar:
--                             |html writes it unescaped, |floor rounds it down, |lang writes the escaped
--                             localized text of the key in the server's domain, |lang_html that text unescaped.
-- An output tag whose expression already escapes or localizes is left as it is, and a placeholder or tag
-- that runs over a line break is not rewritten. run(env) answers the page as a response table; an error
-- in the template is raised, and the server answers it with its error page.

local hmisrv = {}

local function trim(text)
  return (text:gsub("^%s+", ""):gsub("%s+$", ""))
end

-- Line terminators that end a placeholder or tag match: LF, CR, U+2028 and U+2029.
local function holds_line_break(text)
  return text:find("[\r\n]") ~= nil or text:find("\226\128[\168\169]") ~= nil
end

-- Replaces every shortest `open` ... `close` on one line by replace(inner); the text is left as it is when
-- nothing matched.
local function rewrite(text, open, close, replace)
  local pieces, kept, search, matched = {}, 1, 1, false
  while true do
    local first = text:find(open, search, true)
    if not first then break end
    local last = text:find(close, first + #open, true)
    if not last then break end
    local inner = text:sub(first + #open, last - 1)
    if holds_line_break(inner) then
      search = first + 1
    else
      pieces[#pieces + 1] = text:sub(kept, first - 1)
      pieces[#pieces + 1] = replace(inner)
      kept = last + #close
      search = kept
      matched = true
    end
  end
  if not matched then return text end
  pieces[#pieces + 1] = text:sub(kept)
  return table.concat(pieces)
end

local function placeholder(inner)
  local expression = trim(inner)
  -- The key is taken as it stands before the filter, blanks included.
  local key = expression:match("^(.*)|lang_html$")
  if key then
    return '<%= localize.localize("' .. key .. '", "OrvixSrv") %>'
  end
  key = expression:match("^(.*)|lang$")
  if key then
    return '<%= hmi.html_escape(localize.localize("' .. key .. '", "OrvixSrv")) %>'
  end
  return "<%= " .. expression .. " %>"
end

local function output_tag(inner)
  local expression = trim(inner)
  local value = expression:match("^(.*)|floor$")
  if value then
    return "<%= math.floor(" .. value .. ") %>"
  end
  value = expression:match("^(.*)|html$")
  if value then
    return "<%= " .. value .. " %>"
  end
  if expression:find("hmi.html_escape", 1, true) or expression:find("localize.localize", 1, true) then
    return "<%= " .. expression .. " %>"
  end
  return "<%= hmi.html_escape( " .. expression .. " ) %>"
end

-- The template with its placeholders turned into output tags and every output tag escaping its value.
function hmisrv.compile(text)
  return rewrite(rewrite(text, "{{", "}}", placeholder), "<%=", "%>", output_tag)
end

-- The Lua code of a compiled template, by the same translator that the server's own pages use.
hmisrv.translate = require("cgilua.lp").translate

-- A string with ASCII letters, digits, '_' and every byte from 128 up kept and every other byte written as
-- a decimal character reference; a number stays a number.
function hmisrv.html_escape(value)
  if type(value) == "number" then return value end
  if value == nil then return "" end
  return (tostring(value):gsub("[^%w_\128-\255]", function(byte) return "&#" .. byte:byte() .. ";" end))
end

local function server_module()
  local loaded, module = pcall(require, "OrvixSrv")
  if loaded and type(module) == "table" then return module end
  return nil
end

-- The page's text: in a request of a domain that domain's own page of that name first, then the page by
-- the name the request gave.
local function read_page(server, name, domain)
  if type(server.read_file) ~= "function" then return nil end
  if type(domain) == "string" and domain ~= "" then
    local own = server.read_file(domain .. "/" .. name:match("[^/\\]*$"))
    if own then return own end
  end
  return (server.read_file(name))
end

-- Runs a compiled template with env and answers the page text. The page code sees the globals of the state
-- (the configuration page data among them), env, hmi.html_escape and localize.localize.
function hmisrv.render(compiled, env, server)
  local pieces = {}
  local page = setmetatable({}, { __index = _G })
  page.env = env
  page.hmi = { html_escape = hmisrv.html_escape }
  page.localize = {
    localize = function(key, domain)
      if server and type(server.get_localized_string) == "function" then
        return server.get_localized_string(key, domain) or key
      end
      return key
    end,
  }
  page.__write = function(value)
    if value ~= nil then pieces[#pieces + 1] = tostring(value) end
  end
  local chunk, problem = load(hmisrv.translate(compiled), "=" .. tostring(env and env.SCRIPT_FILENAME or "page"),
    "t", page)
  if not chunk then error(problem, 0) end
  chunk()
  return table.concat(pieces)
end

function hmisrv.run(env)
  local name = env.SCRIPT_FILENAME
  if type(name) ~= "string" or name == "" then
    error("page template: no page named", 0)
  end
  local server = server_module()
  if not server then
    error("page template: the server module is not available", 0)
  end
  local text = read_page(server, name, env.CURRENT_DOMAIN)
  if type(text) ~= "string" then
    error("page template not found: " .. name, 0)
  end
  -- The server's reader compiles ".hmilp" templates itself; compiling twice would escape "|html" values.
  if not name:find("%.hmilp$") then
    text = hmisrv.compile(text)
  end
  return { status = 200, headers = {}, body = { hmisrv.render(text, env, server) } }
end

return hmisrv
