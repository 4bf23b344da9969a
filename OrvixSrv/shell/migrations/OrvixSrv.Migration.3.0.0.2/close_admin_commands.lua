-- A server configuration stored before this version keeps, in its SYMBOLS, the access 3 that the manifests
-- gave the administrators' commands then; an ACCESS already stored survives every later registration of the
-- manifests, so without this step those commands stay open to every group whose SYMBOLACCESS is 3. An entry
-- that still holds 3 takes 0, the access the manifests give these commands now: the administrators keep them
-- and a group is given one by its own SYMBOLS entry. Any other access was set on purpose and stays.
local closed = {
  "ListActiveSessions",
  "OrvixUserManagement.AddUser",
  "OrvixUserManagement.RemoveUser",
  "OrvixUserManagement.RenameUser",
  "OrvixUserManagement.EnableUser",
  "OrvixUserManagement.DisableUser",
  "OrvixUserManagement.ListUsers",
  "OrvixUserManagement.ListDisabledUsers",
  "OrvixUserManagement.Reset2FA",
  "OrvixSqliteLogger.Clear",
  "OrvixSqliteLogger.ClearLocalizations",
  "OrvixPyx.PyxSyncReadDeviceInfoReq",
  "OrvixPyx.PyxSyncReadReq",
  "OrvixPyx.PyxSyncReadStateReq",
  "OrvixPyx.PyxSyncWriteReq",
  "OrvixPyx.PyxSyncReadWriteReq",
  "OrvixPyx.PyxSyncWriteControlReq",
  "OrvixPyx.RuntimePorts",
}

-- The value type of an integer (the setter makes a number a double).
local INT = 2

return {
  migrate = function(path, symbols)
    for _, name in ipairs(closed) do
      local entry = symbols:get(name)
      local access = entry and entry:get("ACCESS")
      if access and access:value() == 3 then
        access:set(0)
        access:convert(INT)
      end
    end
  end,
}
