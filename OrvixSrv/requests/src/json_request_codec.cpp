/*
 * Turns JSON request texts into request records and records back into answer texts. Both
 * directions build a JSON protocol object for the one call and give it the caller's symbol storage
 * before using it, so the codec carries nothing from one call to the next. The remaining methods
 * write straight into the record they are given or read from it.
 */
#include "requests/json_request_codec.h"

#include <utility>

#include "requests/json_protocol.h"
#include "requests/request_data.h"

namespace OrvixSrv {

ErrorValue JsonRequestCodec::decode(std::string_view text, Session& session, ISymbolStorage* symbols,
                                    std::shared_ptr<RequestData>& request) const {
    // The record is replaced before parsing starts, so the caller holds a fresh one even when
    // decoding returns an error.
    request = RequestData::create();
    OrvixJsonProtocol protocol(false);
    protocol.set_symbol_storage(symbols);
    return protocol.decode_request(text, *request, session);
}

std::string JsonRequestCodec::encode(RequestData& request, Session const& session, char const* server_id,
                                     uint32_t json_flags, AnswerOverrides const* overrides,
                                     ISymbolStorage* symbols) const {
    OrvixJsonProtocol protocol(false);
    protocol.set_symbol_storage(symbols);
    std::string text;
    protocol.build_response(request, session, server_id, text, json_flags, overrides);
    return text;
}

std::shared_ptr<RequestData> JsonRequestCodec::make_error(ErrorValue code, std::string const& reason) const {
    auto request = RequestData::create();
    request->error_code = code;
    request->error_reason = reason;
    return request;
}

uint16_t JsonRequestCodec::request_type(RequestData const& request) const { return request.request_type; }

void JsonRequestCodec::set_session_id(RequestData& request, char const* id) const { request.session.set_id(id); }

void JsonRequestCodec::set_error(RequestData& request, ErrorValue code, char const* reason) const {
    // A null or empty reason keeps the earlier text; the code is overwritten either way.
    if (reason != nullptr && reason[0] != '\0') request.error_reason = reason;
    request.error_code = code;
}

void JsonRequestCodec::add_server_timing(RequestData& request, std::string name, int64_t time_ns) const {
    request.server_timing.push_back({std::move(name), time_ns});
}

}  // namespace OrvixSrv
