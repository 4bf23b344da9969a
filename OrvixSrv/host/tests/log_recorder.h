#pragma once

// The SDK's host as the container tests see it: every log line's name and positional parameters, as
// "NAME|first|second|...". The SDK's host pointer is process-wide and never cleared, so the one recorder
// outlives every test.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "Helper/json_text.h"
#include "OrvixSrvExt.h"
#include "null_host.h"

namespace OrvixSrv::Testing {

class LogRecorder final : public NullHost {
public:
    ErrorValue send(Context const&, ConstMessageView message, EventLifetime) override {
        ConstValueRef const parameters = message.parameters();
        std::string line = message.name();
        for (char const* key : {"0", "1", "2", "3"}) {
            ConstValueRef const parameter = parameters[key];
            if (!parameter.bound()) break;
            line += "|" + (parameter.type() == ValueType::String ? std::string(parameter.get_string())
                                                                 : Json::to_string(parameter));
        }
        std::lock_guard const lock(mutex_);
        lines_.push_back(std::move(line));
        return ErrorValue::SUCCESS;
    }
    std::vector<std::string> lines() const {
        std::lock_guard const lock(mutex_);
        return lines_;
    }
    bool has(std::string const& line) const { return count(line) != 0; }
    std::size_t count(std::string const& line) const {
        std::vector<std::string> const all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    // Lines that begin with `start`.
    std::size_t count_starting(std::string const& start) const {
        std::vector<std::string> const all = lines();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](std::string const& line) { return line.starts_with(start); }));
    }
    void clear() {
        std::lock_guard const lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline LogRecorder& log_recorder() {
    static LogRecorder* const recorder = new LogRecorder;
    return *recorder;
}

}  // namespace OrvixSrv::Testing
