/*
 * Builds the commands, requests and responses exchanged with a process, and converts them to and
 * from JSON values. Optional parts have a has_ flag beside them, which the setters keep in step
 * and the writers consult. Reading goes from the outside in: read_response uses read_request,
 * which uses read_command, and the first failure is returned at once with the path of the
 * offending member where paths are asked for. Writing follows the same nesting, each part being
 * built in its own value and then moved into its parent.
 */
#include <string>
#include <utility>
#include <vector>

#include "dotnet/process_response.h"
#include "values/json_enum_form.h"
#include "values/json_record_form.h"

namespace sep {

using OrvixSrv::ConstValueRef;
using OrvixSrv::ErrorValue;
using OrvixSrv::ResultPair;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

// has_domain is computed from the member, as the parameter has been moved from. Members are
// initialised in declaration order, so domain must be declared before has_domain, and likewise
// arguments before has_arguments in the constructors below.
ProcessCommand::ProcessCommand(std::string type_name, std::string method_name, std::string domain_name)
    : type(std::move(type_name)), method(std::move(method_name)), domain(std::move(domain_name)),
      has_domain(!domain.empty()) {}

ProcessCommand::ProcessCommand(std::string type_name, std::string method_name, std::string domain_name, Arguments args)
    : type(std::move(type_name)), method(std::move(method_name)), domain(std::move(domain_name)),
      arguments(std::move(args)), has_domain(!domain.empty()), has_arguments(!arguments.empty()) {}

ProcessCommand::ProcessCommand(std::string type_name, std::string method_name, Arguments args)
    : type(std::move(type_name)), method(std::move(method_name)), arguments(std::move(args)),
      has_arguments(!arguments.empty()) {}

// An empty text removes the domain rather than storing an empty one, the same rule as in the
// constructors.
void ProcessCommand::set_domain(std::string text) {
    domain = std::move(text);
    has_domain = !domain.empty();
}

// An empty map counts as no arguments, which keeps write_command from producing an object that
// read_command would refuse.
void ProcessCommand::set_arguments(Arguments args) {
    arguments = std::move(args);
    has_arguments = !arguments.empty();
}

// Sets the flag whatever the value is, unlike the domain and arguments setters, so an empty value
// still counts as returned. The two overloads below wrap their argument and end up here.
void ProcessCommand::set_return_value(TypedValue value) {
    return_value = std::move(value);
    has_return_value = true;
}

void ProcessCommand::set_return_value(OrvixSrv::Value const& value) { set_return_value(TypedValue(value)); }

void ProcessCommand::set_return_value(OrvixSrv::ErrorValue code) { set_return_value(TypedValue(code)); }

// Gives 0, 2, 4 and so on, so ids made here are even, also after the 32-bit counter wraps. The
// atomic step keeps concurrent callers from getting the same number.
uint32_t next_message_id() {
    static std::atomic<uint32_t> counter{0};
    return counter.fetch_add(2);
}

// Takes the id and both flags as given and draws nothing from the counter, whereas the two
// constructors below use up a new id each.
ProcessRequest::ProcessRequest(uint32_t message_id, ProcessCommand&& call, OrvixSrv::Context&& caller,
                               bool with_command, bool with_context)
    : id(message_id), command(std::move(call)), context(std::move(caller)), has_command(with_command),
      has_context(with_context) {}

ProcessRequest::ProcessRequest(ProcessCommand call)
    : id(next_message_id()), command(std::move(call)), has_command(true) {}

ProcessRequest::ProcessRequest(ProcessCommand call, OrvixSrv::Context caller)
    : id(next_message_id()), command(std::move(call)), context(std::move(caller)), has_command(true),
      has_context(true) {}

void ProcessRequest::set_command(ProcessCommand const& call) {
    command = call;
    has_command = true;
}

void ProcessRequest::set_context(OrvixSrv::Context caller) {
    context = std::move(caller);
    has_context = true;
}

namespace {

// An empty path means that the caller wants no member names in its errors.
ResultPair object_error(std::string const& path) {
    return path.empty() ? ResultPair(ErrorValue::TYPE_MISMATCH) : ResultPair(ErrorValue::TYPE_MISMATCH, path);
}

// "type" and "method": present means a non-empty string.
ResultPair read_name(ConstValueRef json, char const* key, std::string& target, uint32_t flags,
                     std::string const& path) {
    ConstValueRef const member = json[key];
    if (!member.bound()) {
        if ((flags & kRequireFields) != 0) return ResultPair(ErrorValue::REQUIRED_FIELD, member_text(path, key));
        return {};
    }
    if (member.type() != ValueType::String) return ResultPair(ErrorValue::TYPE_MISMATCH, member_text(path, key));
    std::string text(member.get_string());
    if (text.empty()) return ResultPair(ErrorValue::INVALID_PARAMETER, member_text(path, key));
    target = std::move(text);
    return {};
}

// These texts are optional even under kRequireFields, but one that is present must be a non-empty
// string. The setter comes in as a member pointer, so one function serves all four fields.
ResultPair read_error_text(ConstValueRef json, char const* key, std::string const& path,
                           void (ErrorInfo::*set)(std::string), ErrorInfo& error) {
    ConstValueRef const member = json[key];
    if (!member.bound()) return {};
    if (member.type() != ValueType::String) return ResultPair(ErrorValue::TYPE_MISMATCH, member_text(path, key));
    std::string text(member.get_string());
    if (text.empty()) return ResultPair(ErrorValue::INVALID_PARAMETER, member_text(path, key));
    (error.*set)(std::move(text));
    return {};
}

bool failed(ResultPair const& result) { return result.result() != ErrorValue::SUCCESS; }

// Discards what out held, so it must run before anything is inserted. The returned reference
// points at out, which has to outlive it.
ValueRef make_struct(Value& out) {
    ValueRef root(out);
    root.clear();
    root.set_type(ValueType::Struct);
    return root;
}

}  // namespace

// Fills command as it goes, so after a failure it may hold some of the new fields. read_request
// therefore passes a local command and copies it over on success.
ResultPair read_command(ConstValueRef json, ProcessCommand& command, uint32_t flags, std::string const& path) {
    if (!OrvixSrv::is_object_value(json)) return object_error(path);
    ResultPair result = read_name(json, "type", command.type, flags, path);
    if (failed(result)) return result;
    result = read_name(json, "method", command.method, flags, path);
    if (failed(result)) return result;
    if (ConstValueRef const domain = json["domain"]; domain.bound()) {
        if (domain.type() != ValueType::String)
            return ResultPair(ErrorValue::TYPE_MISMATCH, member_text(path, "domain"));
        // Unlike type and method, an empty domain is accepted and simply leaves has_domain false.
        command.set_domain(domain.get_string());
    }
    if (ConstValueRef const arguments = json["arguments"]; arguments.bound()) {
        if (!OrvixSrv::is_object_value(arguments))
            return ResultPair(ErrorValue::TYPE_MISMATCH, member_text(path, "arguments"));
        std::string const arguments_path = child_path(path, "arguments");
        Arguments read;
        for (auto const& [name, member] : arguments.get_object().entries()) {
            // These two names are refused as arguments, and the error names the arguments object
            // rather than the entry.
            if (name == "context" || name == "host")
                return ResultPair(ErrorValue::INVALID_PARAMETER, member_text(path, "arguments"));
            TypedValue value;
            result = read_typed_value(member, value, flags, child_path(arguments_path, name));
            if (failed(result)) return result;
            read.emplace(std::string(name), std::move(value));
        }
        // An empty object is an error; a command without arguments has to leave the member out.
        if (read.empty()) return ResultPair(ErrorValue::INVALID_PARAMETER, member_text(path, "arguments"));
        // Set after each entry was read, so a bad entry does not leave half a map in command.
        command.set_arguments(std::move(read));
    }
    if (ConstValueRef const returned = json["returnValue"]; returned.bound()) {
        TypedValue value;
        result = read_typed_value(returned, value, flags, child_path(path, "returnValue"));
        if (failed(result)) return result;
        command.set_return_value(std::move(value));
    }
    return {};
}

// Without kRequireFields a missing code leaves error.code as it was. Inner errors are read by the
// same function with the same flags, so a required code is required at each depth.
ResultPair read_error(ConstValueRef json, ErrorInfo& error, uint32_t flags, std::string const& path) {
    if (!OrvixSrv::is_object_value(json)) return object_error(path);
    if (ConstValueRef const code = json["code"]; code.bound()) {
        if (code.type() == ValueType::Int) {
            error.code = static_cast<ErrorValue>(code.get_int32());
        } else if (code.type() == ValueType::UInt32) {
            // Codes are signed, but a sender may write them unsigned: 4294967295 becomes -1.
            error.code = static_cast<ErrorValue>(static_cast<int32_t>(code.get_uint32()));
        } else {
            return ResultPair(ErrorValue::TYPE_MISMATCH, member_text(path, "code"));
        }
    } else if ((flags & kRequireFields) != 0) {
        return ResultPair(ErrorValue::REQUIRED_FIELD, member_text(path, "code"));
    }
    ResultPair result = read_error_text(json, kErrorMessageKey, path, &ErrorInfo::set_message, error);
    if (!failed(result)) result = read_error_text(json, kErrorReasonKey, path, &ErrorInfo::set_reason, error);
    if (!failed(result)) result = read_error_text(json, kErrorDomainKey, path, &ErrorInfo::set_domain, error);
    if (!failed(result)) result = read_error_text(json, kErrorPositionKey, path, &ErrorInfo::set_position, error);
    if (failed(result)) return result;
    ConstValueRef const errors = json[kErrorErrorsKey];
    if (!errors.bound()) return {};
    if (errors.type() != ValueType::Vector) return ResultPair(ErrorValue::TYPE_MISMATCH, member_text(path, "errors"));
    std::vector<ErrorInfo> nested;
    std::string const errors_path = child_path(path, "errors");
    for (uint64_t i = 0; i < errors.size(); ++i) {
        ErrorInfo element;
        // With no path the elements get none either, as a bare "[0]" would otherwise look like a
        // path and switch names on. With one, the index is appended to it, so the first element
        // ends in "[0]".
        std::string const element_path = path.empty() ? std::string() : errors_path + "[" + std::to_string(i) + "]";
        result = read_error(errors[i], element, flags, element_path);
        if (failed(result)) return result;
        nested.push_back(std::move(element));
    }
    error.set_errors(std::move(nested));
    return {};
}

// Sets the id before the command and context are read, so a failure in either leaves a changed id
// behind. The command and the context themselves are replaced after they were read in full.
ResultPair read_request(ConstValueRef json, ProcessRequest& request, uint32_t flags, std::string const& path) {
    if (!OrvixSrv::is_object_value(json)) return ResultPair(ErrorValue::TYPE_MISMATCH);
    if (ConstValueRef const id = json["id"]; id.bound()) {
        if (id.type() == ValueType::UInt32) {
            // Both integer kinds are accepted as long as the number fits an unsigned id: 7 passes
            // in either form, while -1 is a type mismatch.
            request.id = id.get_uint32();
        } else if (id.type() == ValueType::Int && id.get_int32() >= 0) {
            request.id = static_cast<uint32_t>(id.get_int32());
        } else {
            return ResultPair(ErrorValue::TYPE_MISMATCH, member_text(path, "id"));
        }
    } else if ((flags & kRequireFields) != 0) {
        return ResultPair(ErrorValue::REQUIRED_FIELD, member_text(path, "id"));
    } else {
        // Overwrites the id the request was constructed with, so one from next_message_id does not
        // pass for an id that was received.
        request.id = 0;
    }
    bool const name_paths = (flags & kNamePaths) != 0;
    if (ConstValueRef const command = json["command"]; command.bound()) {
        ProcessCommand read;
        ResultPair result = read_command(command, read, flags, name_paths ? "command" : "");
        if (failed(result)) return result;
        request.set_command(read);
    } else if ((flags & kRequireFields) != 0) {
        return ResultPair(ErrorValue::REQUIRED_FIELD, member_text(path, "command"));
    }
    if (ConstValueRef const context = json["context"]; context.bound()) {
        OrvixSrv::Context read;
        ResultPair result;
        // The context is optional even under kRequireFields, and it is read with the default flags
        // instead of the caller's.
        OrvixSrv::context_from_json(result, context, read, kDefaultMessageFlags, name_paths ? "context" : "");
        if (failed(result)) return result;
        request.set_context(std::move(read));
    }
    return {};
}

ResultPair read_response(ConstValueRef json, ProcessResponse& response, uint32_t flags, std::string const& path) {
    if (!OrvixSrv::is_object_value(json)) return ResultPair(ErrorValue::TYPE_MISMATCH);
    // A response need not repeat the command, so the requirement is dropped here. That also makes
    // type and method optional inside a command that is present, and it is why the id is checked
    // separately below.
    ResultPair result = read_request(json, response, flags & ~kRequireFields, path);
    if (failed(result)) return result;
    if ((flags & kRequireFields) != 0 && !json.contains("id"))
        return ResultPair(ErrorValue::REQUIRED_FIELD, member_text(path, "id"));
    if (ConstValueRef const error = json["error"]; error.bound()) {
        ErrorInfo read;
        // Uses the caller's full flags again, so under kRequireFields an error must have its code.
        result = read_error(error, read, flags, (flags & kNamePaths) != 0 ? "error" : "");
        if (failed(result)) return result;
        response.set_error(read);
    }
    return {};
}

// Type and method are written in each case, and kHeaderOnly stops after them, leaving out domain,
// arguments and return value.
void write_command(ProcessCommand const& command, Value& out, uint32_t flags) {
    auto object = make_struct(out).get_object();
    object.insert("type", command.type.c_str());
    object.insert("method", command.method.c_str());
    if ((flags & kHeaderOnly) != 0) return;
    if (command.has_domain) object.insert("domain", command.domain.c_str());
    if (command.has_arguments) {
        Value arguments;
        auto members = make_struct(arguments).get_object();
        for (auto const& [name, value] : command.arguments) {
            Value written;
            write_typed_value(value, written, flags);
            members.insert(name, std::move(written));
        }
        // Tested again because has_arguments is a separate field; an empty object would be refused
        // by read_command.
        if (!command.arguments.empty()) object.insert("arguments", std::move(arguments));
    }
    if (command.has_return_value) {
        Value written;
        write_typed_value(command.return_value, written, flags);
        object.insert("returnValue", std::move(written));
    }
}

// The code is written even without any text. Inner errors are written by the same function into a
// list, in their stored order, and an empty list is left out.
void write_error(ErrorInfo const& error, Value& out, uint32_t flags) {
    auto object = make_struct(out).get_object();
    object.insert(kErrorCodeKey, Value(static_cast<int>(error.code)));
    if (error.has_message) object.insert(kErrorMessageKey, error.message.c_str());
    if (error.has_reason) object.insert(kErrorReasonKey, error.reason.c_str());
    if (error.has_domain) object.insert(kErrorDomainKey, error.domain.c_str());
    if (error.has_position) object.insert(kErrorPositionKey, error.position.c_str());
    if (error.has_errors && !error.errors.empty()) {
        Value nested;
        auto list = ValueRef(nested).ensure_vector();
        for (ErrorInfo const& inner : error.errors) {
            Value written;
            write_error(inner, written, flags);
            list << std::move(written);
        }
        object.insert(kErrorErrorsKey, std::move(nested));
    }
}

// Also writes the request part of a response. Under kHeaderOnly the command shrinks to type and
// method, but the id is still written, so the message can be matched.
void write_request(ProcessRequest const& request, Value& out, uint32_t flags) {
    auto object = make_struct(out).get_object();
    object.insert("id", Value(static_cast<unsigned int>(request.id)));
    if (request.has_command) {
        Value command;
        write_command(request.command, command, flags);
        object.insert("command", std::move(command));
    }
    if (request.has_context) {
        Value context;
        OrvixSrv::context_to_json(request.context, context, flags);
        object.insert("context", std::move(context));
    }
}

void write_response(ProcessResponse const& response, Value& out, uint32_t flags) {
    // Must come first, because it clears out before filling it; an error inserted earlier would be
    // lost. The error is then added to the same object through a new reference.
    write_request(response, out, flags);
    if (response.has_error) {
        Value error;
        write_error(response.error, error, flags);
        ValueRef(out).get_object().insert("error", std::move(error));
    }
}

}  // namespace sep
