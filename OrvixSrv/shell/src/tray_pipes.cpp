/*
 * Carries out the tray's commands on the host and builds the service manager's state text. The
 * pair object owns a command pipe and a state pipe on one host.
 */
#include "tray_pipes.h"

#include <string_view>

#include "OrvixSrv/Views.h"
#include "requests/json_protocol.h"

namespace OrvixSrv {

namespace {

constexpr char kWebInterfacePort[] = "webInterfacePort";

}  // namespace

void SysTrayCommandPipe::on_message(std::string const& text) {
    if (text.empty() || !host().is_active()) return;
    if (text == std::string_view(kShutdown)) {
        host().stop(0);
    } else if (text == std::string_view(kRestart)) {
        host().restart();
    }
}

std::string SysTrayServiceStatePipe::message() {
    Value object;
    // Widened to 32 bits with its value kept, so that a port above 32767, such as 65535, stays
    // positive.
    object.set_type(ValueType::Struct)
        .get_object()
        .insert(kWebInterfacePort, Value(static_cast<int32_t>(web_interface_port_)));
    std::string text;
    if (OrvixJsonProtocol::encode_json_message(ConstValueRef(object), text, JsonMessageFormat::Compact) !=
        ErrorValue::SUCCESS) {
        // After a failed encoding the message is empty, whatever the encoder had written.
        text.clear();
    }
    return text;
}

SysTrayNamedPipe::SysTrayNamedPipe(std::shared_ptr<IPipeHost> const& host)
    : command_(std::make_shared<SysTrayCommandPipe>(host, nullptr)),
      state_(std::make_shared<SysTrayServerStatePipe>(host, nullptr)) {}

bool SysTrayNamedPipe::start() {
    bool const serving = state_->start();
    command_->start();
    return serving;
}

}  // namespace OrvixSrv
