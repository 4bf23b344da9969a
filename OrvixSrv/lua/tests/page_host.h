#pragma once

// A host for the configuration-page functions: commands are answered from a table by their name (and the
// symbol or configuration name of their write value), every command is recorded, and the server-internal
// face answers symbol categories and localizations from members the test sets.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OrvixSrvExt.h"
#include "WebSrv/internal_host.h"
#include "json_values.h"
#include "lua/lua_handler.h"
#include "lua/lua_state_registry.h"
#include "lua/orvix_module.h"
#include "null_host.h"

namespace OrvixSrv::Testing {

struct Answer {
    ErrorValue result = ErrorValue::SUCCESS;
    Value read;
};

struct SentCommand {
    std::string name;
    std::string write;   // compact JSON
    std::string paging;  // compact JSON, "null" without paging
    uint32_t options = 0;
};

class PageHost : public NullHost, public IInternalHost {
public:
    // The key of a command: its name, and " " with the write value's "symbol" (or "name") when it has one.
    static std::string key_of(Command const& command) {
        std::string key = command.name();
        ConstValueRef const write = command.write_value();
        for (char const* member : {"symbol", "name"}) {
            ConstValueRef const text = write[member];
            if (text.bound() && text.type() == ValueType::String) return key + " " + text.get_string();
        }
        return key;
    }

    void answer(std::string const& key, char const* json, ErrorValue result = ErrorValue::SUCCESS) {
        answers[key] = Answer{result, json == nullptr ? Value() : json_value(json)};
    }

    ErrorValue exec(Context const&, Command* command) override {
        sent.push_back({command->name(), json_text(command->write_value()),
                        command->has_paging() ? json_text(*command->paging()) : "null",
                        static_cast<uint32_t>(command->options())});
        auto const found = answers.find(key_of(*command));
        if (found == answers.end()) {
            command->set_server_result(ErrorValue::INVALID_SYMBOL);
            return ErrorValue::SUCCESS;
        }
        command->set_server_result(found->second.result);
        command->set_read_value(found->second.read);
        return ErrorValue::SUCCESS;
    }
    ErrorValue exec(Context&, CommandGroup* group) override {
        group->set_result(group_result);
        return group_call_result;
    }
    String localize(Context const&, ILocalizable* text) override {
        return String((std::string("text of ") + text->domain() + "/" + text->name()).c_str());
    }

    int64_t uptime() const override { return 0; }
    Context server_context() const override { return Context(); }
    JsonSchemaStorage& schema_storage() override { std::abort(); }
    Value& get_symbol_categories(Value& out, char const* domain) override {
        auto const found = categories.find(domain);
        return out = found != categories.end() ? found->second : Value();
    }
    void get_localizations(Value& out, char const* locale, char const* domain) override {
        asked_locale = locale;
        auto const found = localizations.find(domain);
        out = found != localizations.end() ? found->second : Value();
    }

    std::map<std::string, Answer> answers;
    std::vector<SentCommand> sent;
    std::map<std::string, Value> categories;
    std::map<std::string, Value> localizations;
    std::string asked_locale;
    uint32_t group_result = 0;
    ErrorValue group_call_result = ErrorValue::SUCCESS;

    // The names of the commands sent, in order, joined by ",".
    std::string sent_names() const {
        std::string names;
        for (SentCommand const& command : sent) names += (names.empty() ? "" : ",") + command.name;
        return names;
    }
};

// A runtime owner on a PageHost, registered for its state.
class OwnedPage {
public:
    explicit OwnedPage(PageHost& host) {
        Context context("OrvixLua");
        context.session().set_id("S1");
        context.session().set_locale("de");
        handler = std::make_shared<OrvixLua::LuaHandler>(&host, nullptr, context, false, open_orvix_module, nullptr);
        registration_ = std::make_unique<OrvixLua::LuaStateRegistry::Registration>(handler->state(), 9, handler);
    }
    ~OwnedPage() {
        registration_.reset();
        handler.reset();
    }
    OwnedPage(OwnedPage const&) = delete;
    OwnedPage& operator=(OwnedPage const&) = delete;

    std::shared_ptr<OrvixLua::LuaHandler> handler;

private:
    std::unique_ptr<OrvixLua::LuaStateRegistry::Registration> registration_;
};

}  // namespace OrvixSrv::Testing
