/*
 * Stands in for a host connection where a test needs one but not its effects. The class holds no
 * state, so calls need no particular order and nothing passes between them: a session given to
 * set_session is not what session returns afterwards. The sends drop their arguments and report 0
 * or SUCCESS, so the calling code goes on as if they had worked.
 */
#pragma once

// A connection that answers every host operation with nothing; tests override the operations they watch.

#include <cstdint>
#include <memory>
#include <string>

#include "Helper/client_info.h"
#include "OrvixSrv/ConnectionHost.h"

namespace OrvixWebSrv::testing {

class QuietConnection : public OrvixSrv::IOrvixSrvSyncHost {
public:
    // A derived class that overrides one send_response overload hides the other two for calls made
    // through its own type. Calls through the interface still reach all three.
    int send_response(std::shared_ptr<OrvixSrv::BinaryData>, OrvixSrv::Session const&, uint32_t,
                      std::shared_ptr<IRequest>, std::shared_ptr<OrvixSrv::IActiveFile>) override {
        return 0;
    }
    int send_response(OrvixSrv::IBinaryData&, OrvixSrv::Session const&, uint32_t) override { return 0; }
    OrvixSrv::ErrorValue send_answer(std::shared_ptr<OrvixSrv::RequestData>,
                                     OrvixSrv::AnswerOverrides const&) override {
        return OrvixSrv::ErrorValue::SUCCESS;
    }
    OrvixSrv::ErrorValue send_answer(std::shared_ptr<OrvixSrv::RequestData>) override {
        return OrvixSrv::ErrorValue::SUCCESS;
    }
    OrvixSrv::Value server_variables() const override { return {}; }
    OrvixSrv::String remote_address() const override { return {}; }
    OrvixSrv::Session session() const override { return {}; }
    std::string session_id() const override { return {}; }
    void set_session(OrvixSrv::Session const&) override {}
    void close(int32_t, char const*) override {}
    int send_response(OrvixSrv::IBinaryData&, OrvixSrv::Session const&, uint32_t,
                      std::shared_ptr<OrvixSrv::IHttpListenerRequestCallback>) override {
        return 0;
    }
    OrvixSrv::ErrorValue send_text(std::string const&) override { return OrvixSrv::ErrorValue::SUCCESS; }
    OrvixSrv::ClientInfo client_info() const override { return {}; }
    bool is_websocket() const override { return false; }
    bool is_internal() const override { return false; }
};

}  // namespace OrvixWebSrv::testing
