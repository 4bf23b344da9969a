// Stand-ins until the configuration page's data is merged: the page gets no data and every "$data" reference
// reaches nothing. Both are weak, so the real definitions replace them; delete this file with that merge.

#include <map>
#include <string>

#include "config_page_calls.h"
#include "lua_handler.h"

namespace OrvixSrv {

__attribute__((weak)) Value resolve_data_reference(std::string const&, std::string const&, ConstValueRef,
                                                   std::string* resolved_path_out, std::string* last_element_out) {
    if (resolved_path_out != nullptr && last_element_out != nullptr) {
        resolved_path_out->clear();
        last_element_out->clear();
    }
    return Value();
}

}  // namespace OrvixSrv

namespace OrvixLua {

__attribute__((weak)) void LuaHandler::init_config_page(std::string const&, std::map<std::string, std::string> const&) {
}

}  // namespace OrvixLua
