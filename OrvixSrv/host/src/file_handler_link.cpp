#include "file_handler_link.h"

#include "Helper/server_names.h"
#include "host/ext_host.h"
#include "host/http_listener_request.h"
#include "host/listener_call.h"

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

private:
    ExtHost& host_;
};

}  // namespace

std::unique_ptr<IFileHandlerHost> make_file_handler_link(ExtHost& host) {
    return std::make_unique<FileHandlerLink>(host);
}

}  // namespace OrvixSrv
