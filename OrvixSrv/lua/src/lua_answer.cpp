// The steps every runner ends with: the answer on the connection, the failed request and its error page.

#include <string>

#include "Helper/text_escapes.h"
#include "OrvixSrv/ConnectionHost.h"
#include "lua/lua_answer.h"
#include "lua/lua_handler.h"
#include "lua_shared.h"

namespace OrvixLua {

using namespace OrvixSrv;

namespace {

// The bits the file handler expects on every script answer, beside the request's own opcode bits.
constexpr uint32_t kAnswerBits = 0x830;
// HTTP "No Content": a cancelled script is answered without an error page.
constexpr int32_t kCancelledStatus = 204;
constexpr int32_t kUnansweredStatus = 500;
constexpr char kScriptError[] = "SCRIPT_ERROR";
constexpr char kLuaError[] = "LUA_ERROR";
constexpr char kSystemAdministrator[] = "OrvixUserManagement::__SystemAdministrator";
constexpr char kErrorPageStart[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" \"http://www.w3.org/TR/html4/loose.dtd\">"
    "<html lang=\"en\"><title>Error</title><body><b>lua: fatal error:</b><br> ";
constexpr char kErrorPageEnd[] = "</body></html>";

// Gives -1 without sending when the connection is null or not a synchronous host.
int send_on(IOrvixSrvHost* connection, IBinaryData& response, Session const& session, uint32_t flags) {
    auto* const sync = dynamic_cast<IOrvixSrvSyncHost*>(connection);
    if (sync == nullptr) return -1;
    return sync->send_response(response, session, flags, nullptr);
}

}  // namespace

// The status is set before the checks, so it stays on the response even when nothing is sent. The
// response must not be null.
ErrorValue LuaHandler::send(int32_t status, IOrvixSrvHost* connection, IBinaryData* response) {
    response->set_status(status);
    ConstValueRef const opcode = ConstValueRef(variables_)["SERVER_OPCODE"];
    if (!opcode.bound() || opcode.type() != ValueType::Int) return ErrorValue::INVALID_FIELD;
    // Checked here because the result of send_on is dropped below, so an unusable connection would
    // go unnoticed.
    if (dynamic_cast<IOrvixSrvSyncHost*>(connection) == nullptr) return ErrorValue::INVALID_PARAMETER;
    // The connection copies and queues the response; what it reports changes nothing for the script.
    send_on(connection, *response, context_.session(), static_cast<uint32_t>(opcode.get_int32()) | kAnswerBits);
    return ErrorValue::SUCCESS;
}

// Call it while the error message is still on top of the Lua stack, where write_error_page reads
// it. A cancelled script gets neither page nor notice, and its status replaces the given one.
ErrorValue LuaHandler::fail(IOrvixSrvHost* connection, IBinaryData* response, int32_t status) {
    if (cancelled()) {
        status = kCancelledStatus;
    } else {
        write_error_page(response, status);
    }
    return send(status, connection, response);
}

void LuaHandler::write_error_page(IBinaryData* response, int32_t status) {
    lua_State* const state = state_;
    if (state == nullptr) return;
    int const type = lua_type(state, -1);
    // Another kind of error value gives no page and no notice; fail still sends the status.
    if (type != LUA_TSTRING && type != LUA_TNUMBER) return;
    size_t length = 0;
    char const* const text = lua_tolstring(state, -1, &length);
    // Copied with its length, since the text belongs to Lua and may contain zero bytes.
    std::string const message(text, length);

    // Without HTML errors, users other than the system administrator get only a localized general
    // text; the Lua message may reveal internals.
    if (!html_errors_ && std::string_view(context_.session().user()) != kSystemAdministrator) {
        std::string const body = localize(kLuaDomain, kScriptError);
        response->set_data(body.size(), body.data());
        response->set_flags(response->flags() | kUseErrorTemplate);
        response->set_status(status);
    } else {
        // The message may quote the request or a file; escaped, it cannot add markup or script to the page.
        std::string body = kErrorPageStart;
        body += Encoding::html_escape(message);
        body += kErrorPageEnd;
        response->set_data(body.size(), body.data());
        response->set_status(status);
        response->set_content_type("text/html");
    }

    // The notice carries the unescaped message in both cases, so the detail withheld from the user
    // still reaches the host. Without a host the page stands alone.
    if (host_ == nullptr) return;
    // A copy, so that the request's own context keeps its domain.
    Context context(context_);
    context.set_domain(kLuaDomain);
    Message notice;
    notice.set_domain(kLuaDomain);
    notice.set_severity(Severity::Error);
    notice.set_name(kLuaError);
    notice.parameters().ensure_object().insert("0", Value(std::string_view(message)));
    host_->send(context, static_cast<ConstMessageView>(notice), EventLifetime::Persistent);
}

// Needs no handler, only the request's variables. Unlike LuaHandler::send, it still answers when
// the opcode is missing or no Int: the bits are then 0 and the flags just 0x830.
void send_unanswered(IOrvixSrvHost* connection, IBinaryData* response, ConstValueRef variables,
                     Session const& session) {
    if (response == nullptr) return;
    response->set_status(kUnansweredStatus);
    ConstValueRef const opcode = variables["SERVER_OPCODE"];
    uint32_t const bits = opcode.bound() && opcode.type() == ValueType::Int ? opcode.get_uint32() : 0;
    send_on(connection, *response, session, bits | kAnswerBits);
}

}  // namespace OrvixLua
