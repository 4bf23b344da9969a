/*
 * Lets connection code decode, adjust and encode a RequestData through an interface; the class has
 * no fields, so session, symbols and overrides arrive with each call.
 */
#pragma once

// The server's JSON request form behind the web connections' codec interface.

#include "WebSrv/request_codec.h"

namespace OrvixSrv {

class JsonRequestCodec final : public IRequestCodec {
public:
    ErrorValue decode(std::string_view text, Session& session, ISymbolStorage* symbols,
                      std::shared_ptr<RequestData>& request) const override;
    std::string encode(RequestData& request, Session const& session, char const* server_id, uint32_t json_flags,
                       AnswerOverrides const* overrides, ISymbolStorage* symbols) const override;
    std::shared_ptr<RequestData> make_error(ErrorValue code, std::string const& reason) const override;

    // Uses RequestData's constants: 0 is a subscription, 1 a read-write request, 2 an event.
    uint16_t request_type(RequestData const& request) const override;
    void set_session_id(RequestData& request, char const* id) const override;
    void set_error(RequestData& request, ErrorValue code, char const* reason) const override;
    // `time_ns` is a wall-clock mark, as in ServerTimingMark::time, not a duration.
    void add_server_timing(RequestData& request, std::string name, int64_t time_ns) const override;
};

}  // namespace OrvixSrv
