// The pipes' view of the host object: its pool, its state, its state record and its stop.

#include "ext_host_pipes.h"

#include "auth/session_data.h"
#include "host/ext_host.h"
#include "tray_pipes.h"

namespace OrvixSrv {

namespace {

class ExtHostPipeHost final : public IPipeHost {
public:
    explicit ExtHostPipeHost(ExtHost& host) : host_(host) {}

    Threading& threading() override { return host_.threading(); }
    bool is_active() const override { return host_.is_active(); }
    std::string server_state_json() override { return host_.lifecycle().server_state_json(Context(), SessionData()); }
    void stop(int32_t status) override { (void)host_.lifecycle().stop(status); }
    void restart() override {
        Lifecycle& lifecycle = host_.lifecycle();
        // The service manager starts an instance again itself.
        if (host_.is_service()) {
            (void)lifecycle.stop(0);
            return;
        }
        // No successor for a server that will not stop: it would wait for the working directory in vain.
        if (!lifecycle.accepts_stop()) return;
        // Without a successor the server stays: a restart that only stopped it would leave nobody serving.
        uint32_t const successor = lifecycle.restart().start_successor();
        if (successor != 0) (void)lifecycle.stop(static_cast<int32_t>(successor));
    }

private:
    ExtHost& host_;
};

}  // namespace

std::shared_ptr<IPipeHost> make_ext_host_pipe_host(ExtHost& host) { return std::make_shared<ExtHostPipeHost>(host); }

std::shared_ptr<SysTrayNamedPipe> start_server_tray_pipes(ExtHost& host) {
    auto pipes = std::make_shared<SysTrayNamedPipe>(make_ext_host_pipe_host(host));
    pipes->start();
    return pipes;
}

}  // namespace OrvixSrv
