-- The translator of page templates into Lua code. A template is text with embedded Lua:
--   <% statements %>    run where they stand;
--   <%= expression %>   writes the value of the expression.
-- translate(text) answers the Lua code of the template: its text and its output tags become calls of
-- __write, which the code that runs the page provides, and its statement blocks stay as they are.

local lp = {}

-- A long-bracket literal of the text; the level is one that the text never closes.
local function literal(text)
  local level = 1
  while text:find("]" .. string.rep("=", level) .. "]", 1, true) do
    level = level + 1
  end
  local equals = string.rep("=", level)
  -- The line break after the opening bracket is dropped by Lua, so a leading one of the text stays.
  return "[" .. equals .. "[\n" .. text .. "]" .. equals .. "]"
end

function lp.translate(text)
  local code, kept = {}, 1
  while true do
    local first = text:find("<%", kept, true)
    if not first then break end
    local last = text:find("%>", first + 2, true)
    if not last then
      error("page template: a Lua tag opened at byte " .. first .. " is not closed", 0)
    end
    if first > kept then
      code[#code + 1] = "__write(" .. literal(text:sub(kept, first - 1)) .. ")\n"
    end
    if text:sub(first + 2, first + 2) == "=" then
      -- On a line of its own, so that a comment at the end of the expression cannot swallow the bracket.
      code[#code + 1] = "__write(" .. text:sub(first + 3, last - 1) .. "\n)\n"
    else
      code[#code + 1] = text:sub(first + 2, last - 1) .. "\n"
    end
    kept = last + 2
  end
  if kept <= #text then
    code[#code + 1] = "__write(" .. literal(text:sub(kept)) .. ")\n"
  end
  return table.concat(code)
end

return lp
