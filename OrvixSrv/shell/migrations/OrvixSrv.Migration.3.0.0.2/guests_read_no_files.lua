-- Guests read no project file by default from this version on: where a login is required, a client that has
-- not logged in gets the login page instead of the files. A stored guests' group that still holds what the
-- first start wrote (file access 1 and no file rules of the group's own) takes the new default. Any other
-- value is a choice of the project's (another file access, or rules that grant guests some paths) and stays.
local MAP, STRUCT, INT = 6, 7, 2

local function is_object(value)
  local kind = value:type()
  return kind == MAP or kind == STRUCT
end

return {
  migrate = function(path, groups, configuration)
    if not is_object(groups) then return end
    local guests = groups:get("__SystemGuests")
    if guests == nil or not is_object(guests) then return end
    local access = guests:get("FILEACCESS")
    if access == nil or access:value() ~= 1 then return end
    local files = guests:get("FILES")
    if files ~= nil and files:size() > 0 then return end
    access:set(0)
    access:convert(INT)
  end
}
