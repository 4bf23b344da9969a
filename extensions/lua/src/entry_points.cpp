// The two entry points the server looks up by name after loading the library.

#include "extension_entry_points.h"
#include "lua_extension.h"

ORVIX_EXTENSION_ENTRY_POINTS(OrvixLua::OrvixLua)
