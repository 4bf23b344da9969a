// Stand-in for the host's configuration read, which the configuration access of the host provides.

#include "ext_host.h"

namespace OrvixSrv {

Value ExtHost::get_value(char const* name, char const* domain) {
    Value value;
    config_handler_.get_value(value, name, domain);
    return value;
}

}  // namespace OrvixSrv
