#pragma once

// How the parts of the device extension raise their log entries: a message handed to the extension object,
// which stamps it with the extension's domain and the time and sends it through the host.

#include <initializer_list>
#include <string>

#include "OrvixSrv/Records.h"
#include "OrvixSrv/Value.h"

namespace OrvixPyx {

class ILoggingAdapter {
public:
    ILoggingAdapter() = default;
    ILoggingAdapter(ILoggingAdapter const&) = delete;
    ILoggingAdapter& operator=(ILoggingAdapter const&) = delete;
    virtual ~ILoggingAdapter() = default;

    virtual void log(OrvixSrv::Message& message) = 0;
};

// A message of that severity and name whose parameters "0", "1", ... are the values given, in order.
OrvixSrv::Message make_message(OrvixSrv::Severity severity, char const* name,
                               std::initializer_list<OrvixSrv::Value> parameters = {});

// A result code as the log entries show it: "0x" and eight lower-case hexadecimal digits.
std::string hex_code(uint32_t code);

}  // namespace OrvixPyx
