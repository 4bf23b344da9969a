#pragma once

// The server's log entries. An entry is a message that is raised through the host when the entry is
// destroyed, so the usual form is a temporary built and sent in one statement:
//
//     Log(Severity::Warning, "SESSION_START", kServerDomain) << session_id << user;
//
// The host wraps the message into an event, localises it by its name and parameters and hands it to the
// event listeners (the logger extension among them). An entry belongs to one thread.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Helper/server_names.h"
#include "OrvixSrvExt.h"

namespace OrvixSrv {

class Log : public Message {
public:
    // Localisation texts address positional parameters by the keys "0" to "9"; there is no eleventh.
    static constexpr uint64_t kMaxPositionalParameters = 10;

    // The domain text is kept, not copied: a literal or a text that outlives the entry.
    Log(Severity severity, char const* name, char const* domain);
    // Sent with this context (its session and domain); the context must outlive the entry.
    Log(Severity severity, char const* name, Context const& context);
    // A temporary context would be gone before a named entry is sent.
    Log(Severity severity, char const* name, Context const&& context) = delete;

    // Copies would raise the same entry twice.
    Log(Log const&) = delete;
    Log& operator=(Log const&) = delete;

    // Sends the entry; a missing host drops it, and a failing one is ignored.
    ~Log() override;

    // The entry is not sent when it is destroyed: for entries still waiting when their sender is gone.
    void drop() noexcept { dropped_ = true; }

    // Store the value under the key of the current positional count, which stays as it is; nothing is stored
    // once all ten keys are taken.
    void add_parameter(std::string_view text);
    // A null text stores a Null value.
    void add_parameter(char const* text);
    void add_parameter(int32_t value);
    void add_parameter(uint32_t value);
    void add_parameter(int64_t value);
    void add_parameter(long long value) { add_parameter(static_cast<int64_t>(value)); }
    // Stored as a signed 64-bit integer while it fits, from 2^63 on as its decimal text.
    void add_parameter(uint64_t value);
    void add_parameter(unsigned long long value) { add_parameter(static_cast<uint64_t>(value)); }
    void add_parameter(double value);
    void add_parameter(bool value);

    // The next positional parameter; beyond the tenth the value is dropped.
    template <class T>
    Log& operator<<(T const& value) {
        if (parameter_count_ < kMaxPositionalParameters) {
            add_parameter(value);
            ++parameter_count_;
        }
        return *this;
    }

    // Named parameters share the parameter map with the positional ones but do not count among them.
    void add_named_parameter(char const* key, std::string_view text);
    void add_named_parameter(char const* key, char const* text);
    void add_named_parameter(char const* key, int32_t value);
    void add_named_parameter(char const* key, uint32_t value);
    void add_named_parameter(char const* key, bool value);

private:
    ObjectView parameter_map();

    uint64_t parameter_count_ = 0;
    Context const* context_ = nullptr;
    char const* domain_ = nullptr;
    bool dropped_ = false;
};

// Collects an entry to be sent later: the entries go out when the list releases them, in the order they were
// appended.
Log& append_log(std::vector<std::shared_ptr<Log>>& list, Severity severity, char const* name, char const* domain);

// Diagnostics entries that the extension host passes on only while the matching diagnostics switch is on.
bool is_extension_process_message(ConstMessageView message);
bool is_session_diag_message(ConstMessageView message);
bool is_session_message(ConstMessageView message);

}  // namespace OrvixSrv
