/*
 * Turns requests to a remote server into JSON text and its answers back into request data.
 * Encoding and the changes to a request go straight to the JSON codec; only decoding differs, in
 * that it keeps the session passed in untouched.
 */
#include "remote_request_codec.h"

#include <string>

#include "OrvixSrv/Session.h"
#include "requests/json_protocol.h"
#include "requests/json_request_codec.h"
#include "requests/request_data.h"

namespace OrvixSrv::s2s {

namespace {

class RemoteRequestCodec final : public IRequestCodec {
public:
    ErrorValue decode(std::string_view text, Session& /*session*/, ISymbolStorage* /*symbols*/,
                      std::shared_ptr<RequestData>& request) const override {
        // Created before decoding, so the caller holds a request object even when an error is
        // returned.
        request = RequestData::create();
        // The connection's own session stays as it is: the peer's id belongs to the answer alone.
        Session answered;
        OrvixJsonProtocol protocol(false);
        ErrorValue const decoded = protocol.decode_text(text, *request, answered, kDecodeNoDefaultDomain);
        // The id the peer sent travels with the answer; S2S::Impl::on_response reads it there and
        // passes it to handle_login_answer, which stores it after a successful Login.
        request->session.set_id(answered.id());
        return decoded;
    }
    std::string encode(RequestData& request, Session const& session, char const* server_id, uint32_t json_flags,
                       AnswerOverrides const* overrides, ISymbolStorage* symbols) const override {
        return json_.encode(request, session, server_id, json_flags, overrides, symbols);
    }
    std::shared_ptr<RequestData> make_error(ErrorValue code, std::string const& reason) const override {
        return json_.make_error(code, reason);
    }
    uint16_t request_type(RequestData const& request) const override { return json_.request_type(request); }
    void set_session_id(RequestData& request, char const* id) const override { json_.set_session_id(request, id); }
    void set_error(RequestData& request, ErrorValue code, char const* reason) const override {
        json_.set_error(request, code, reason);
    }
    void add_server_timing(RequestData& request, std::string name, int64_t time_ns) const override {
        json_.add_server_timing(request, std::move(name), time_ns);
    }

private:
    JsonRequestCodec json_;
};

}  // namespace

std::shared_ptr<IRequestCodec const> remote_request_codec() {
    // Built once, on the first call, and then shared by all callers; the initialization of a local
    // static is thread-safe in C++, and the codec is handed out as const.
    static std::shared_ptr<IRequestCodec const> const codec = std::make_shared<RemoteRequestCodec>();
    return codec;
}

}  // namespace OrvixSrv::s2s
