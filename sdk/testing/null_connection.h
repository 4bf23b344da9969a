#pragma once

// A web connection for tests: it carries a session (keeping its own socket id when another session is set),
// takes every answer without sending it and answers SUCCESS. Tests derive from it and override only what they
// record or answer. Its users link the helper library, whose client record a connection hands out.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Helper/client_info.h"
#include "OrvixSrv/ConnectionHost.h"

namespace OrvixSrv::Testing {

class NullConnection : public IOrvixSrvSyncHost {
public:
    NullConnection(uint32_t socket_id, std::string const& session_id) {
        session_.set_socket_id(socket_id);
        session_.set_id(session_id.c_str());
    }

    int send_response(std::shared_ptr<BinaryData>, Session const&, uint32_t, std::shared_ptr<OrvixWebSrv::IRequest>,
                      std::shared_ptr<IActiveFile>) override {
        return 0;
    }
    int send_response(IBinaryData&, Session const&, uint32_t) override { return 0; }
    int send_response(IBinaryData&, Session const&, uint32_t, std::shared_ptr<IHttpListenerRequestCallback>) override {
        return 0;
    }
    ErrorValue send_answer(std::shared_ptr<RequestData> request, AnswerOverrides const&) override {
        return send_answer(std::move(request));
    }
    ErrorValue send_answer(std::shared_ptr<RequestData>) override { return ErrorValue::SUCCESS; }
    ErrorValue send_text(std::string const&) override { return ErrorValue::SUCCESS; }
    Value server_variables() const override { return Value(); }
    String remote_address() const override { return String(); }
    Session session() const override {
        std::lock_guard const lock(session_mutex_);
        return session_;
    }
    std::string session_id() const override {
        std::lock_guard const lock(session_mutex_);
        return session_.id();
    }
    void set_session(Session const& session) override {
        std::lock_guard const lock(session_mutex_);
        uint32_t const socket_id = session_.socket_id();
        session_ = session;
        session_.set_socket_id(socket_id);
    }
    void close(int32_t, char const*) override {}
    ClientInfo client_info() const override { return {}; }
    bool is_websocket() const override { return true; }
    bool is_internal() const override { return false; }

protected:
    mutable std::mutex session_mutex_;
    Session session_;
};

}  // namespace OrvixSrv::Testing
