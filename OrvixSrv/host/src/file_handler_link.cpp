#include "file_handler_link.h"

#include "Helper/server_names.h"
#include "host/ext_host.h"
#include "host/extension_service.h"
#include "host/http_listener_request.h"
#include "host/lifecycle.h"
#include "host/listener_call.h"
#include "host/request_entry.h"

namespace OrvixSrv {

namespace {

class FileHandlerLink final : public IFileHandlerHost {
public:
    explicit FileHandlerLink(ExtHost& host) : host_(host) {}

    Value server_setting(char const* key) override { return host_.get_value(key, kServerDomain); }
    Timestamp config_timestamp() override { return host_.config_timestamp(kServerDomain); }
    bool is_creator_or_ide_mode() const override { return host_.is_creator_or_ide_mode(); }
    bool session_data(Session const& session, SessionData& out) override {
        return host_.sessions().get_session_data(session, out) == ErrorValue::SUCCESS;
    }
    std::shared_ptr<IOrvixSrvSyncHost> find_connection(uint32_t socket_id) override {
        return host_.sessions().find_connection(socket_id);
    }
    Threading& threading() override { return host_.threading(); }
    JsonSchemaStorage& schema_storage() override { return host_.schema_storage(); }
    ErrorValue call_listener(Listener const& record,
                             std::function<ErrorValue(IOrvixSrvListener&)> const& call) override {
        return gated_invoke<IOrvixSrvListener, ErrorValue>(
            record, host_.shutdown_timeout(), [&call](IOrvixSrvListener& listener) { return call(listener); });
    }
    std::shared_ptr<IHttpListenerRequestCallback>
    make_http_bridge(std::shared_ptr<IOrvixSrvSyncHost> connection,
                     std::shared_ptr<OrvixWebSrv::HttpRequest> request) override {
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
    bool knows_domain(std::string const& domain) override {
        return host_.get_domain(domain.c_str()) != nullptr || host_.get_loaded_domain_entry(domain.c_str()).has_value();
    }

private:
    ExtHost& host_;
};

}  // namespace

std::unique_ptr<IFileHandlerHost> make_file_handler_link(ExtHost& host) {
    return std::make_unique<FileHandlerLink>(host);
}

}  // namespace OrvixSrv
