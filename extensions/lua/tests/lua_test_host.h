#pragma once

// What the Lua extension's tests share: a host that answers configuration values per domain and key, records
// what the extension registers, names and sends, and offers the server-internal face; the extension library
// opened as the server opens it.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Helper/server_names.h"
#include "OrvixSrvExt.h"
#include "WebSrv/internal_host.h"
#include "json_values.h"
#include "null_host.h"

namespace OrvixLua::Testing {

using OrvixSrv::Context;
using OrvixSrv::ErrorValue;
using OrvixSrv::Value;

inline constexpr char kLuaDomain[] = "OrvixLua";
using OrvixSrv::kServerDomain;

class LuaTestHost : public OrvixSrv::Testing::NullHost, public OrvixSrv::IInternalHost {
public:
    struct Registration {
        OrvixSrv::IOrvixSrvListener* listener = nullptr;
        std::string domain;
        bool named = false;
        bool with_settings = false;
    };

    void set_config(std::string const& domain, std::string const& key, Value value) {
        std::lock_guard const lock(mutex_);
        config_[{domain, key}] = std::move(value);
    }
    void remove_config(std::string const& domain, std::string const& key) {
        std::lock_guard const lock(mutex_);
        config_.erase({domain, key});
    }
    // The keys asked for, as domain + "/" + key, in order.
    std::vector<std::string> config_reads() const {
        std::lock_guard const lock(mutex_);
        return config_reads_;
    }

    Value get_config_value(Context const& context, char const* name) override {
        std::lock_guard const lock(mutex_);
        config_reads_.push_back(std::string(context.domain()) + "/" + name);
        auto const found = config_.find({context.domain(), name});
        return found != config_.end() ? found->second : Value();
    }

    using NullHost::register_listener;
    ErrorValue register_listener(Context const& context, OrvixSrv::IOrvixSrvListener* listener, char const* name,
                                 Value const* settings) override {
        std::lock_guard const lock(mutex_);
        registrations.push_back({listener, context.domain(), name != nullptr, settings != nullptr});
        return registration_result;
    }
    ErrorValue set_friendly_name(Context const& context, char const* name) override {
        std::lock_guard const lock(mutex_);
        friendly_names.push_back(std::string(context.domain()) + "=" + name);
        return friendly_name_result;
    }

    // ---- IInternalHost
    int64_t uptime() const override { return 0; }
    Context server_context() const override { return Context(); }
    OrvixSrv::JsonSchemaStorage& schema_storage() override { std::abort(); }
    Value& get_symbol_categories(Value& out, char const* domain) override {
        std::lock_guard const lock(mutex_);
        auto const found = symbol_categories.find(domain);
        return out = found != symbol_categories.end() ? found->second : Value();
    }
    void get_localizations(Value& out, char const* locale, char const* domain) override {
        std::lock_guard const lock(mutex_);
        auto const found = localizations.find({locale, domain});
        out = found != localizations.end() ? found->second : Value();
    }

    // Set before the extension runs: the manifest categories per domain, the texts per locale and domain.
    std::map<std::string, Value> symbol_categories;
    std::map<std::pair<std::string, std::string>, Value> localizations;

    ErrorValue registration_result = ErrorValue::SUCCESS;
    ErrorValue friendly_name_result = ErrorValue::SUCCESS;
    std::vector<Registration> registrations;
    std::vector<std::string> friendly_names;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Value> config_;
    std::vector<std::string> config_reads_;
};

inline Context domain_context(char const* domain) {
    Context context;
    context.set_domain(domain);
    return context;
}

// The extension library, loaded once per process and kept, as the server keeps its extensions until it exits.
struct LuaLibrary {
    void* handle = nullptr;
    OrvixSrv::ExtGetApiVersionFunction get_api_version = nullptr;
    OrvixSrv::ExtCreateFunction create = nullptr;
};

inline LuaLibrary const& lua_library() {
    static LuaLibrary const library = [] {
        LuaLibrary loaded;
        loaded.handle = dlopen(ORVIX_LUA_PATH, RTLD_NOW | RTLD_LOCAL);
        if (loaded.handle == nullptr) return loaded;
        loaded.get_api_version = reinterpret_cast<OrvixSrv::ExtGetApiVersionFunction>(
            dlsym(loaded.handle, OrvixSrv::kExtGetApiVersionEntry));
        loaded.create = reinterpret_cast<OrvixSrv::ExtCreateFunction>(dlsym(loaded.handle, OrvixSrv::kExtCreateEntry));
        return loaded;
    }();
    return library;
}

// An extension object made by the library's ext_create, destroyed through its virtual destructor.
struct LoadedExtension {
    OrvixSrv::IOrvixSrvExt* extension = nullptr;

    explicit LoadedExtension(OrvixSrv::IOrvixSrvExtHost* host) {
        LuaLibrary const& library = lua_library();
        if (library.create != nullptr) library.create(host, &extension);
    }
    ~LoadedExtension() { delete extension; }
    LoadedExtension(LoadedExtension const&) = delete;
    LoadedExtension& operator=(LoadedExtension const&) = delete;

    // The listener the extension registered at init, as the file handler holds it.
    static OrvixSrv::IOrvixSrvScriptListener* script_listener(LuaTestHost const& host) {
        if (host.registrations.empty()) return nullptr;
        return dynamic_cast<OrvixSrv::IOrvixSrvScriptListener*>(host.registrations.back().listener);
    }
};

}  // namespace OrvixLua::Testing
