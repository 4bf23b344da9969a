/*
 * Builds log messages with positional parameters and the text form of result codes; nothing is
 * sent here, so the caller passes the message on to an `ILoggingAdapter`.
 */
#include "logging_adapter.h"

#include "Helper/numbers.h"
#include "OrvixSrv/Views.h"

namespace OrvixPyx {

OrvixSrv::Message make_message(OrvixSrv::Severity severity, char const* name,
                               std::initializer_list<OrvixSrv::Value> parameters) {
    OrvixSrv::Message message;
    message.set_name(name);
    message.set_severity(severity);
    OrvixSrv::ObjectView const members = message.parameters().ensure_object();
    std::size_t position = 0;
    for (OrvixSrv::Value const& parameter : parameters) {
        // The post-increment names the first value "0"; an empty list inserts nothing.
        members.insert(std::to_string(position++), parameter);
    }
    return message;
}

std::string hex_code(uint32_t code) { return OrvixSrv::Strings::to_hex_string(code, true, true, false); }

}  // namespace OrvixPyx
