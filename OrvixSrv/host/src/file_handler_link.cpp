/*
 * Answers the file handler's questions by passing each one to the ExtHost service that knows the
 * answer: configuration, sessions, requests, access, extensions or lifecycle. Most calls go
 * straight through. Access to files is decided here from the caller's groups and a cached copy of
 * the file rules, which is the one piece of state that changes and has its own mutex. Reading a
 * domain's configuration for export and finding its localization directory share one write-access
 * check. The OAuth steps go to free functions that are given the host.
 */
#include "file_handler_link.h"

#include <memory>

#include "Helper/mutex.h"
#include "Helper/server_names.h"
#include "Helper/thread_annotations.h"
#include "config/config_handler.h"
#include "config/configuration_reads.h"
#include "config/extension_config.h"
#include "config/value_record.h"
#include "host/export_listener_call.h"
#include "host/ext_host.h"
#include "host/extension_service.h"
#include "host/group_access_cache.h"
#include "host/http_listener_request.h"
#include "host/lifecycle.h"
#include "host/listener_call.h"
#include "host/request_entry.h"
#include "oauth_login_link.h"

namespace OrvixSrv {

namespace {

// As long as the server command Export waits for a domain's export listener.
constexpr std::chrono::milliseconds kExportLimit{30000};

class FileHandlerLink final : public IFileHandlerHost {
public:
    explicit FileHandlerLink(ExtHost& host) : host_(host) {}

    Value server_setting(char const* key) override { return host_.get_value(key, kServerDomain); }
    Timestamp config_timestamp() override { return host_.config_timestamp(kServerDomain); }
    bool is_creator_or_ide_mode() const override { return host_.is_creator_or_ide_mode(); }
    // The caller learns only whether the lookup succeeded, since the kind of failure is dropped.
    // Use the session data only when the result is true.
    bool session_data(Session const& session, SessionData& out) override {
        return host_.sessions().get_session_data(session, out) == ErrorValue::SUCCESS;
    }
    std::shared_ptr<IOrvixSrvSyncHost> find_connection(uint32_t socket_id) override {
        return host_.sessions().find_connection(socket_id);
    }
    Threading& threading() override { return host_.threading(); }
    JsonSchemaStorage& schema_storage() override { return host_.schema_storage(); }
    // The lambda refers to the caller's function object without copying it, so that object must
    // stay alive until the gated call is over. The host's shutdown timeout goes along with every
    // listener, whatever its type.
    ErrorValue call_listener(Listener const& record,
                             std::function<ErrorValue(IOrvixSrvListener&)> const& call) override {
        return gated_invoke<IOrvixSrvListener, ErrorValue>(
            record, host_.shutdown_timeout(), [&call](IOrvixSrvListener& listener) { return call(listener); });
    }
    std::shared_ptr<IHttpListenerRequestCallback>
    make_http_bridge(std::shared_ptr<IOrvixSrvSyncHost> connection,
                     std::shared_ptr<OrvixWebSrv::HttpRequest> request) override {
        // The bridge needs the file handler to look up the domain's HTTP listener; without one it
        // answers NOT_IMPLEMENTED.
        return make_http_listener_request(std::move(connection), std::move(request), host_.file_handler());
    }
    std::string server_state_json(Context const& context, SessionData const& caller, int /*version*/) override {
        // Both versions are one document.
        return host_.lifecycle().server_state_json(context, caller);
    }
    Value domain_setting(char const* domain, char const* key) override { return host_.get_value(key, domain); }
    Value context_setting(Context const& context, char const* key) override {
        return host_.get_config_value(context, key);
    }
    std::string csrf_token(Session const& session) override { return host_.requests().csrf_token(session); }
    bool is_service() const override { return host_.is_service(); }
    std::string service_name() const override { return host_.lifecycle().service_name(); }
    bool is_ide_mode() const override { return host_.is_ide_mode(); }
    Timestamp domain_config_timestamp(std::string const& domain) override { return host_.config_timestamp(domain); }
    std::string extension_directory(std::string const& name, std::string const& domain,
                                    std::string const& path) override {
        return host_.extensions().extension_config_file(name, domain, path);
    }
    // Either source is enough: a domain without a domain object still counts as known when it has
    // a loaded entry. The second lookup runs only when the first finds nothing.
    bool knows_domain(std::string const& domain) override {
        return host_.get_domain(domain.c_str()) != nullptr || host_.get_loaded_domain_entry(domain.c_str()).has_value();
    }

    // Works in three steps: find the caller's groups, weigh the path against the cached rules with
    // those groups' settings, then withdraw the access of a caller who must log in but has no
    // group list.
    CallerAccess caller_access(Context const& context, SessionData const& data, std::string_view path) override {
        CallerAccess out;
        ValueRecord record;
        ConfigHandler& config = host_.config_handler();
        ErrorValue const groups = config.get_user_groups(context.session(), data, record);
        // Taken over before the result is looked at, so the login requirement is reported even
        // when the group lookup fails.
        out.auth_required = record.auth_required;
        // A failed lookup may not leave a partial list behind. The empty value is not a Vector, so
        // with auth_required set the check below brings the access down to 0.
        if (groups != ErrorValue::SUCCESS) record.groups = Value();
        // Holding the pointer keeps both rule trees alive during the evaluation, even if another
        // thread replaces the cached copy meanwhile.
        std::shared_ptr<FileRules const> const rules = file_rules();
        out.access =
            config.evaluate_file_access(path, ConstValueRef(rules->files), ConstValueRef(rules->files_regex),
                                        config.collect_group_settings(ConstValueRef(record.groups)), ConstValueRef());
        // The rules alone grant everything to a list of no groups; a caller who must log in and has no group
        // (nobody has logged in, or the user is in none) may read nothing but what is public.
        if (out.auth_required && record.groups.type() != ValueType::Vector) out.access->access = 0;
        return out;
    }
    ErrorValue check_admin_password(Context const& context, SessionData const& data) override {
        return host_.config_handler().check_admin_password(context.session(), data.client.server_url);
    }
    ResultPair check_login(Context& context, std::string const& user_name, std::string const& password,
                           std::string const& csrf_token, bool persistent, ConstValueRef extra) override {
        return host_.requests().check_login_request(context, user_name, password, csrf_token, persistent, extra,
                                                    &context.session());
    }
    bool two_factor_setup_required(std::string const& user) override {
        return host_.access().two_factor_setup_required(user);
    }
    void refresh_session(Context const& context, SessionData& data) override {
        // The user's settings go into the data first, because the next call hands that same data
        // to the session; in the other order the session would get it without them. store_session
        // leaves this step out.
        host_.sessions().apply_user_settings(data.qualified_user_name(), data);
        host_.sessions().update_session(context.session().id(), data);
    }
    void store_session(Context const& context, SessionData const& data) override {
        host_.sessions().update_session(context.session().id(), data);
    }
    ErrorValue exec(Context const& context, Command& command) override { return host_.exec(context, &command); }

    // An unknown domain or an empty configuration gives FILE_NOT_FOUND, and only then is write
    // access checked. Both outputs are assigned after the last check, so an error leaves them as
    // the caller passed them.
    ErrorValue export_source(Context const& context, SessionData const& data, std::string const& domain,
                             Value& configuration, std::string& config_version) override {
        // Held for the whole method, because the extension pointer below is a raw one obtained
        // from this domain.
        std::shared_ptr<IDomain> const found = host_.get_domain(domain.c_str());
        ExtensionConfig* const extension = found ? domain_extension_config(*found) : nullptr;
        if (extension == nullptr) return ErrorValue::FILE_NOT_FOUND;
        Value value;
        host_.config_handler().get_value(ValueRef(value), "", domain.c_str());
        if (value.type() == ValueType::Null) return ErrorValue::FILE_NOT_FOUND;
        remove_excluded_config_keys({}, domain.c_str(), ValueRef(value));
        if (!may_write_config(context, data, domain)) return ErrorValue::INSUFFICIENT_ACCESS;
        config_version = extension->config_version();
        configuration = std::move(value);
        return ErrorValue::SUCCESS;
    }
    // Access is checked before the domain is looked up, so a caller without write access gets
    // INSUFFICIENT_ACCESS even for an unknown domain. The outputs are set only on success.
    ErrorValue localization_source(Context const& context, SessionData const& data, std::string const& domain,
                                   std::string& directory, std::string& extension) override {
        if (!may_write_config(context, data, domain)) return ErrorValue::INSUFFICIENT_ACCESS;
        std::shared_ptr<IDomain> const found = host_.get_domain(domain.c_str());
        ExtensionConfig* const config = found ? domain_extension_config(*found) : nullptr;
        if (config == nullptr) return ErrorValue::INVALID_DOMAIN;
        // The directory the extension was loaded from: a built-in extension names no PATH and lies beside the
        // program, not in the working directory.
        directory = host_.extensions().extension_directory_of(config->domain_data());
        extension = config->extension_name();
        return ErrorValue::SUCCESS;
    }
    // There are three cases: a listener is called with the 30 second limit, a domain without one
    // keeps its value unchanged, and the server's own domain goes to the configuration handler.
    ResultPair before_export(Listener const* listener, Context const& context, Value& value) override {
        if (listener != nullptr) return call_before_export(host_, *listener, context, value, kExportLimit);
        // The server's configuration handler prepares the server's own configuration when nobody else does.
        if (std::string_view(context.domain()) != kServerDomain) return ResultPair();
        // Both value arguments refer to the same tree, so the read-only one is no snapshot of the
        // state before the call.
        return host_.config_handler().before_export(context.with_domain(kServerDomain), "", ValueRef(value),
                                                    ConstValueRef(value), "");
    }
    std::string localize_server_text(Context const& context, std::string const& name) override {
        Message message;
        message.set_name(name.c_str());
        message.set_domain(kServerDomain);
        // The text is copied into a string of its own while the localized message still exists.
        return std::string(host_.localize(context, &message).name());
    }
    void set_oauth_state(Context const& context, SessionData const& data, BinaryData& answer,
                         std::string const& cookie_name, std::string const& redirect_uri) override {
        oauth_set_state(host_, context, data, answer, cookie_name, redirect_uri);
    }
    ResultPair oauth_callback(Context& context, SessionData& data, BinaryData& answer,
                              OrvixWebSrv::HttpRequest& request, std::string const& external_url) override {
        // The namespace must be written out: the member of the same name hides the free function,
        // and the bare name would find only the member.
        return OrvixSrv::oauth_callback(host_, context, data, answer, request, external_url);
    }
    ResultPair oauth_default_redirect(Context const& context, SessionData& data, BinaryData& answer,
                                      std::string const& path, std::string const& query,
                                      std::string const& redirect_uri) override {
        return OrvixSrv::oauth_default_redirect(host_, context, data, answer, path, query, redirect_uri);
    }

private:
    // FILES and FILESREGEX as of one configuration stamp: every file request checks its access against them,
    // and copying both trees from the store on each request cost more than the check itself.
    struct FileRules {
        Timestamp stamp;
        Value files;
        Value files_regex;
    };

    // Returns the cached rules while their stamp is not older than the configuration's, and
    // otherwise reads them anew. With a cached stamp of 5, a current stamp of 5 returns the cache
    // and 6 causes a read. The caller must not hold rules_mutex_, as it is locked here.
    std::shared_ptr<FileRules const> file_rules() EXCLUDES(rules_mutex_) {
        // Taken before the trees are read. If the configuration changes during the read, the copy
        // carries the older stamp and the next call reads again; a stamp taken afterwards could
        // mark old rules as current.
        Timestamp const stamp = host_.config_timestamp(kServerDomain);
        {
            MutexLock const lock(rules_mutex_);
            if (rules_ && !(rules_->stamp < stamp)) return rules_;
        }
        // Read outside the lock: two threads meeting a change at once both read it, and either result stands.
        auto fresh = std::make_shared<FileRules>();
        fresh->stamp = stamp;
        ConfigHandler& config = host_.config_handler();
        config.get_value(ValueRef(fresh->files_regex), "FILESREGEX", kServerDomain, kDefaultConfiguration);
        config.get_value(ValueRef(fresh->files), "FILES", kServerDomain, kDefaultConfiguration);
        MutexLock const lock(rules_mutex_);
        // Another thread may have stored its copy during the read. A thread that comes with stamp
        // 6 and finds 7 keeps the 7 and returns that, so the cache never goes back to an older
        // stamp.
        if (!rules_ || rules_->stamp < stamp) rules_ = std::move(fresh);
        return rules_;
    }

    // Whether the caller may write the domain's configuration symbol "<domain>.Config".
    bool may_write_config(Context const& context, SessionData const& data, std::string const& domain) {
        ValueRecord groups;
        host_.config_handler().get_user_groups(context.session(), data, groups);
        Command command((domain + ".Config").c_str());
        // New for each check, so no group result is carried over from one caller or configuration
        // to the next.
        GroupAccessCache cache;
        return host_.access().check_write_access(context, groups, command, cache, nullptr) == ErrorValue::SUCCESS;
    }

    // Not owned: the host must outlive this object.
    ExtHost& host_;
    Mutex rules_mutex_;
    // Null until the first file request. The copy is replaced as a whole and never changed once
    // stored, so the mutex guards only the pointer and readers use the trees without it.
    std::shared_ptr<FileRules const> rules_ GUARDED_BY(rules_mutex_);
};

}  // namespace

// The caller owns the link and must destroy it before the host.
std::unique_ptr<IFileHandlerHost> make_file_handler_link(ExtHost& host) {
    return std::make_unique<FileHandlerLink>(host);
}

}  // namespace OrvixSrv
