#include "host/config_handler_events.h"

#include <utility>

#include "Helper/log.h"
#include "config/config_handler.h"
#include "host_names.h"
#include "requests/request_data.h"

namespace OrvixSrv {

void ConfigHandlerEvents::on_event(std::shared_ptr<RequestData> const& event) {
    if (event == nullptr) return;
    // One group of the server domain whose one command reads the event.
    auto const group = event->command_groups.find(kServerDomain);
    if (group == event->command_groups.end() || group->second.empty()) return;
    Command const* const command = std::as_const(group->second)[0];
    if (command == nullptr) return;
    handler_.on_server_event(command->read_value());
}

std::string ConfigHandlerEvents::locale() const { return kEnglish; }

}  // namespace OrvixSrv
