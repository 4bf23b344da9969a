#pragma once

// A host that answers localizations with a readable text and commands with a prepared result, for the
// functions that act for a runtime owner.

#include <string>

#include "null_host.h"

namespace OrvixSrv::Testing {

class RecordingHost : public NullHost {
public:
    // "<domain>/<name>(<parameter 0>,<parameter 1>,...)"
    String localize(Context const&, ILocalizable* localizable) override {
        std::string text = std::string(localizable->domain()) + "/" + localizable->name() + "(";
        ConstValueRef const parameters = localizable->parameters();
        for (char const* key : {"0", "1", "2"}) {
            if (parameters.contains(key)) text += std::string(parameters[key].get_string()) + ",";
        }
        return String((text + ")").c_str());
    }

    ErrorValue exec(Context const& context, Command* command) override {
        last_session = context.session().id();
        command->set_server_result(command_result);
        command->set_extension_result(extension_result);
        return call_result;
    }

    ErrorValue call_result = ErrorValue::SUCCESS;
    ErrorValue command_result = ErrorValue::SUCCESS;
    uint32_t extension_result = 0;
    std::string last_session;
};

}  // namespace OrvixSrv::Testing
