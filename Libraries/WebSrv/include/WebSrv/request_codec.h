#pragma once

// The wire form of the requests a WebSocket connection carries. The connection reads every text message
// through it and writes every answer through it, and knows nothing of the form itself: whoever makes the
// listeners (and the outgoing connections) hands them the one the server speaks.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "OrvixSrv/ErrorValue.h"

namespace OrvixSrv {

class ISymbolStorage;
class Session;
struct AnswerOverrides;
struct RequestData;

class IRequestCodec {
public:
    virtual ~IRequestCodec() = default;

    // Reads one text message into a new request, which is made even when the text is no request (the
    // answer then carries the failure). `session` comes in as the connection's and leaves as the message
    // names it.
    virtual ErrorValue decode(std::string_view text, Session& session, ISymbolStorage* symbols,
                              std::shared_ptr<RequestData>& request) const = 0;
    // The answer to `request` as the text of one message.
    virtual std::string encode(RequestData& request, Session const& session, char const* server_id, uint32_t json_flags,
                               AnswerOverrides const* overrides, ISymbolStorage* symbols) const = 0;
    // A request that carries only a failure, to be answered with encode.
    virtual std::shared_ptr<RequestData> make_error(ErrorValue code, std::string const& reason) const = 0;

    // What the connection reads and sets on a request between decode and encode.
    virtual uint16_t request_type(RequestData const& request) const = 0;
    virtual void set_session_id(RequestData& request, char const* id) const = 0;
    virtual void set_error(RequestData& request, ErrorValue code, char const* reason) const = 0;
    virtual void add_server_timing(RequestData& request, std::string name, int64_t time_ns) const = 0;
};

}  // namespace OrvixSrv
