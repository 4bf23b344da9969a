#pragma once

// Running module code as a script through the extension's listener, in the configuration directory that
// every script run of the test process shares (page_archive.h).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Helper/binary_data.h"
#include "OrvixSrvExt.h"
#include "json_values.h"
#include "lua_test_files.h"
#include "null_connection.h"
#include "page_archive.h"

namespace OrvixLua::Testing {

// A connection that keeps the body of the last response.
class BodyConnection : public OrvixSrv::Testing::NullConnection {
public:
    BodyConnection(uint32_t socket_id, char const* session_id) : NullConnection(socket_id, session_id) {}
    using NullConnection::send_response;
    int send_response(OrvixSrv::IBinaryData& answer, OrvixSrv::Session const&, uint32_t,
                      std::shared_ptr<OrvixSrv::IHttpListenerRequestCallback>) override {
        auto* const data = answer.binary_data();
        body = std::string(data->body().begin(), data->body().end());
        return 0;
    }
    std::string body;
};

// Runs the body of a Lua function as a script through the listener (o is the module "OrvixSrv", J the
// compact JSON of a value or "nil") and gives what it returns as text (a handle by its value), or "error: "
// and the message of a Lua error. The request's CURRENT_DOMAIN is "Plant".
inline std::string run_module_code(OrvixSrv::IOrvixSrvScriptListener* listener, OrvixSrv::Context const& caller,
                                   BodyConnection& connection, std::string const& code) {
    static int count = 0;
    std::string const source =
        "return { run = function(env)\n"
        "  local o = require('OrvixSrv')\n"
        "  local function J(v) return v == nil and 'nil' or (o.json_string(v):gsub('[ \\n]', '')) end\n"
        "  local ok, r = pcall(function()\n" +
        code +
        "\n  end)\n"
        "  if ok and type(r) == 'userdata' then r = r:value() end\n"
        "  r = ok and tostring(r) or ('error: ' .. tostring(r))\n"
        "  return 200, {}, function() local v = r r = nil return v end\n"
        "end }";
    std::filesystem::path const file = config_directory() / ("module_" + std::to_string(++count) + ".lua");
    write_text_file(file, source);
    OrvixSrv::BinaryData response;
    response.set_file_name(file.string());
    OrvixSrv::Value request =
        OrvixSrv::Testing::json_value(R"({"REQUEST_METHOD": "GET", "SERVER_OPCODE": 1, "CURRENT_DOMAIN": "Plant"})");
    request.get_object().insert("CONFIG_DIRECTORY", OrvixSrv::Value(config_directory().string().c_str()));
    connection.body = "(nothing sent)";
    if (listener == nullptr) return "(no listener)";
    listener->execute(caller, &connection, request, &response);
    return connection.body;
}

}  // namespace OrvixLua::Testing
