#pragma once

// A web connection for the host's tests: it carries a session, a remote address and a client record, and
// records every answer it is handed (with the overrides it came with). It can be told to refuse answers as a
// closing connection does.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Helper/client_info.h"
#include "OrvixSrv/ConnectionHost.h"
#include "null_connection.h"
#include "requests/json_protocol.h"
#include "requests/request_data.h"

namespace OrvixSrv::Testing {

class FakeWebConnection : public NullConnection {
public:
    struct Answer {
        std::shared_ptr<RequestData> request;
        std::optional<AnswerOverrides> overrides;
    };

    FakeWebConnection(uint32_t socket_id, std::string address, std::string session_id = "")
        : NullConnection(socket_id, session_id), address_(std::move(address)) {
        client_.client_ip = address_;
    }

    ErrorValue send_answer(std::shared_ptr<RequestData> request, AnswerOverrides const& overrides) override {
        std::lock_guard const lock(mutex_);
        answers_.push_back({std::move(request), overrides});
        return closing_ ? ErrorValue::FINISHED : ErrorValue::SUCCESS;
    }
    ErrorValue send_answer(std::shared_ptr<RequestData> request) override {
        std::lock_guard const lock(mutex_);
        answers_.push_back({std::move(request), std::nullopt});
        return closing_ ? ErrorValue::FINISHED : ErrorValue::SUCCESS;
    }
    String remote_address() const override { return String(address_.c_str()); }
    ClientInfo client_info() const override {
        std::lock_guard const lock(mutex_);
        return client_;
    }
    bool is_internal() const override { return !client_info().external; }

    void set_client(ClientInfo client) {
        std::lock_guard const lock(mutex_);
        client_ = std::move(client);
    }
    void set_closing(bool closing) {
        std::lock_guard const lock(mutex_);
        closing_ = closing;
    }
    std::vector<Answer> answers() const {
        std::lock_guard const lock(mutex_);
        return answers_;
    }

private:
    mutable std::mutex mutex_;
    std::string const address_;
    ClientInfo client_;
    bool closing_ = false;
    std::vector<Answer> answers_;
};

}  // namespace OrvixSrv::Testing
