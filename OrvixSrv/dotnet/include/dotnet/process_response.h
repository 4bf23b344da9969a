#pragma once

// The messages of the .NET channel: one JSON object per WebSocket text message, carrying an id, optionally a
// call (interface, method, domain, named typed arguments, return value), optionally the caller's Context and,
// in the full message, optionally an error. The same shape serves the server's calls into the process, the
// process's calls into the server and the replies to both.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "Helper/sep_error_info.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "dotnet/message_flags.h"
#include "dotnet/typed_value.h"

namespace sep {

// Arguments by name, ordered byte-wise.
using Arguments = std::map<std::string, TypedValue>;

struct ProcessCommand {
    std::string type;
    std::string method;
    std::string domain;
    Arguments arguments;
    TypedValue return_value;
    bool has_domain = false;
    bool has_arguments = false;
    bool has_return_value = false;

    ProcessCommand() = default;
    ProcessCommand(std::string type_name, std::string method_name, std::string domain_name);
    ProcessCommand(std::string type_name, std::string method_name, std::string domain_name, Arguments args);
    ProcessCommand(std::string type_name, std::string method_name, Arguments args);

    void set_domain(std::string text);
    void set_arguments(Arguments args);
    void set_method(std::string text) { method = std::move(text); }
    void set_return_value(TypedValue value);
    void set_return_value(OrvixSrv::Value const& value);
    void set_return_value(OrvixSrv::ErrorValue code);
};

// The next id of a request the server makes: 0, 2, 4, ..., wrapping at 2^32.
uint32_t next_message_id();

struct ProcessRequest {
    uint32_t id = 0;
    ProcessCommand command;
    OrvixSrv::Context context;
    bool has_command = false;
    bool has_context = false;

    ProcessRequest() = default;
    ProcessRequest(uint32_t message_id, ProcessCommand&& call, OrvixSrv::Context&& caller, bool with_command,
                   bool with_context);
    // A new id, a default Context that is not sent.
    explicit ProcessRequest(ProcessCommand call);
    ProcessRequest(ProcessCommand call, OrvixSrv::Context caller);

    void set_command(ProcessCommand const& call);
    void set_context(OrvixSrv::Context caller);
};

struct ProcessResponse : ProcessRequest {
    ErrorInfo error;
    bool has_error = false;

    ProcessResponse() = default;
    void set_error(ErrorInfo const& info) {
        error = info;
        has_error = true;
    }
};

// Readers fill the record from a parsed message; the first failure is returned and the record is then to be
// discarded. `path` names the object in error texts.
OrvixSrv::ResultPair read_command(OrvixSrv::ConstValueRef json, ProcessCommand& command, uint32_t flags,
                                  std::string const& path);
OrvixSrv::ResultPair read_error(OrvixSrv::ConstValueRef json, ErrorInfo& error, uint32_t flags,
                                std::string const& path);
OrvixSrv::ResultPair read_request(OrvixSrv::ConstValueRef json, ProcessRequest& request, uint32_t flags,
                                  std::string const& path);
OrvixSrv::ResultPair read_response(OrvixSrv::ConstValueRef json, ProcessResponse& response, uint32_t flags,
                                   std::string const& path);

// Writers replace `out` with a struct of the members present.
void write_command(ProcessCommand const& command, OrvixSrv::Value& out, uint32_t flags);
void write_error(ErrorInfo const& error, OrvixSrv::Value& out, uint32_t flags);
void write_request(ProcessRequest const& request, OrvixSrv::Value& out, uint32_t flags);
void write_response(ProcessResponse const& response, OrvixSrv::Value& out, uint32_t flags);

}  // namespace sep
