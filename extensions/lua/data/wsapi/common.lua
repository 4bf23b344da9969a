-- Helpers for the server's Lua scripts. A script returns a table whose function run(env) answers a status,
-- a table of response headers and an iterator over the pieces of the body; env holds the request's variables
-- and, when the server gives a configuration directory, the request body behind env.input.read.

local common = {}

-- The reason texts of the statuses scripts answer most.
common.status_texts = {
  [200] = "OK",
  [204] = "No Content",
  [302] = "Found",
  [304] = "Not Modified",
  [400] = "Bad Request",
  [403] = "Forbidden",
  [404] = "Not Found",
  [500] = "Internal Server Error",
}

-- An iterator over a body given as one string, a list of strings and numbers, or nothing.
function common.body_iterator(body)
  if body == nil then
    return function() return nil end
  end
  if type(body) ~= "table" then
    local pending = body
    return function()
      local piece = pending
      pending = nil
      return piece
    end
  end
  local index = 0
  return function()
    index = index + 1
    return body[index]
  end
end

-- The request body as one string ("" when the request has none).
function common.request_body(env)
  local input = env and env.input
  if type(input) ~= "table" or type(input.read) ~= "function" then
    return ""
  end
  return input.read() or ""
end

-- Percent escapes decoded; with form set, '+' stands for a blank.
function common.url_decode(text, form)
  if form then
    text = text:gsub("+", " ")
  end
  return (text:gsub("%%(%x%x)", function(hex) return string.char(tonumber(hex, 16)) end))
end

-- The parameters of a query text: pairs split at '&', names and values form-decoded; pairs without '=' are
-- skipped and the first occurrence of a name wins.
function common.parse_query(text)
  local parameters = {}
  for pair in string.gmatch(text or "", "[^&]+") do
    local name, value = pair:match("^([^=]*)=(.*)$")
    if name then
      name = common.url_decode(name, true)
      if parameters[name] == nil then
        parameters[name] = common.url_decode(value, true)
      end
    end
  end
  return parameters
end

return common
