/*
 * Passes a request under "/Config/ExtensionData/" to a callback made for it. The path yields the
 * domain, which goes into the context, and the request line, headers and body become members of
 * one Map that the callback's start receives. The result of start decides who answers: on SKIP, or
 * for a chunked request, nothing is sent from here; otherwise an error status goes out through the
 * connection.
 */
#include "files/extension_data_route.h"

#include <string>
#include <vector>

#include "Helper/binary_data.h"
#include "Helper/encoding.h"
#include "Helper/key_rules.h"
#include "Helper/request_path.h"
#include "Helper/string_helper.h"
#include "WebSrv/http_request.h"

namespace OrvixSrv {

namespace {

constexpr std::string_view kExtensionDataPrefix = "/Config/ExtensionData/";
constexpr int32_t kRouteNotFound = 404;
constexpr int32_t kRouteFailed = 500;

// The domain named by the path (without its query), or empty when the path names none a listener could have
// registered under: a path that sanitising would change, or a part that is no valid key.
std::string route_domain(std::string_view target) {
    std::string_view const path = target.substr(0, target.find_first_of("?#"));
    if (File::sanitize_request_path(path) != path) return {};
    std::vector<std::string> const parts = Strings::split(path, "/");
    // "/Config/ExtensionData/Sales" splits into an empty part, "Config", "ExtensionData" and
    // "Sales". Parts after the fourth are allowed and do not change the domain.
    if (parts.size() < 4 || !parts[0].empty() || parts[1] != "Config" || parts[2] != "ExtensionData") return {};
    std::string const& domain = parts[3];
    if (domain.empty() || !Encoding::is_valid_utf8(domain.c_str())) return {};
    if (validate_key(domain.c_str(), "", false).result() != ErrorValue::SUCCESS) return {};
    return domain;
}

Value request_value(OrvixWebSrv::HttpRequest& request, BinaryData const& answer) {
    Value value;
    value.set_type(ValueType::Map);
    ObjectView const members = value.get_object();
    members.insert("id", Value(static_cast<long long>(request.identifier())));
    // The requests that carry the later chunks of a chunked body have no request line of their own.
    if (!(request.is_chunked() && (request.flags() & OrvixWebSrv::HttpRequestFlag::SkipParse) != 0)) {
        // Rebuilds the line from its parsed parts, for example "POST /Config/ExtensionData/Sales
        // HTTP/1.1".
        std::string const line = request.method() + " " + request.uri_text() + " HTTP/" +
                                 std::to_string(request.major_version()) + "." +
                                 std::to_string(request.minor_version());
        members.insert("request", Value(std::string_view(line)));
    }
    if (!request.headers().empty()) {
        Value headers;
        // A list of Maps with one entry each keeps the order of the headers and lets a name occur
        // twice, which a single Map could not.
        VectorView const lines = headers.ensure_vector();
        for (OrvixWebSrv::HeaderLine const& header : request.headers()) {
            Value line;
            line.set_type(ValueType::Map);
            line.get_object().insert(header.first, Value(std::string_view(header.second)));
            lines << std::move(line);
        }
        members.insert("headers", std::move(headers));
    }
    std::vector<uint8_t> const& held = answer.body();
    bool const sends_body = request.method() == "POST" || request.method() == "PUT";
    // Bytes already held by the answer come first; the request's own data is used only for POST
    // and PUT. With no bytes at all the member "body" is left out.
    std::vector<uint8_t> const& bytes = !held.empty() || !sends_body ? held : request.data();
    if (!bytes.empty()) members.insert("body", Value(Binary{bytes.size(), bytes.data()}));
    return value;
}

void answer_status(Context const& context, std::shared_ptr<IOrvixSrvHost> const& connection,
                   std::shared_ptr<OrvixWebSrv::HttpRequest> const& request, std::shared_ptr<BinaryData> const& answer,
                   int32_t status) {
    // The request may be null here, since forward_extension_data also reports its own missing
    // arguments through this function; without a connection or an answer there is nothing to send.
    if (!connection || !answer) return;
    answer->set_status_code(status);
    answer->set_body({});
    answer->set_flags(answer->flags() | kBinaryDataErrorTemplate);
    uint32_t const flags = (request ? request->flags() : 0U) | OrvixWebSrv::HttpRequestFlag::HeaderPending |
                           OrvixWebSrv::HttpRequestFlag::FinalChunk | OrvixWebSrv::HttpRequestFlag::NoCache;
    connection->send_response(answer, context.session(), flags, request, nullptr);
}

}  // namespace

bool is_extension_data_target(std::string_view target) { return target.starts_with(kExtensionDataPrefix); }

void forward_extension_data(Context context, std::shared_ptr<IOrvixSrvHost> const& connection,
                            std::shared_ptr<OrvixWebSrv::HttpRequest> const& request,
                            std::shared_ptr<BinaryData> const& answer, HttpListenerMaker const& make) {
    auto const sync_host = std::dynamic_pointer_cast<IOrvixSrvSyncHost>(connection);
    // This test comes before request and answer are dereferenced below.
    if (!request || !answer || !sync_host || !make) {
        answer_status(context, connection, request, answer, kRouteFailed);
        return;
    }
    std::string const domain = route_domain(request->uri_text());
    if (domain.empty()) {
        answer_status(context, connection, request, answer, kRouteNotFound);
        return;
    }
    context.set_domain(domain.c_str());
    Value const value = request_value(*request, *answer);
    std::shared_ptr<IHttpListenerRequestCallback> const bridge = make(sync_host, request);
    // A maker that returns no callback counts as UNEXPECTED and so leads to 500.
    ResultPair const started = bridge ? bridge->start(context, value) : ResultPair(ErrorValue::UNEXPECTED);
    // A chunked request gets no status from here whatever start returned, so a failure is not
    // answered at this point either.
    if (started.result() == ErrorValue::SKIP || request->is_chunked()) return;
    answer_status(context, connection, request, answer,
                  started.result() == ErrorValue::NOT_IMPLEMENTED ? kRouteNotFound : kRouteFailed);
}

}  // namespace OrvixSrv
