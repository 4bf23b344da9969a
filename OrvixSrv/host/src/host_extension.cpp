/*
 * Represents the server itself as an extension whose load, init and unload steps do no work, built
 * with a domain entry that is enabled and required.
 */
#include "host/host_extension.h"

#include <utility>

#include "OrvixSrv/Views.h"

namespace OrvixSrv {

ResultPair HostExtension::load(IOrvixSrvExtHost*, std::string const&) { return {}; }

ResultPair HostExtension::init(Context const&, Value const&) { return {}; }

ErrorValue HostExtension::prepare_unload() { return ErrorValue::SUCCESS; }

String HostExtension::error_string(ErrorValue) const { return String(); }

std::shared_ptr<HostExtension> make_host_extension() {
    Value entry;
    ObjectView const members = entry.ensure_object();
    members.insert("ENABLED", Value(true));
    members.insert("REQUIRED", Value(true));
    members.insert("NAME", kServerDomain);
    // The entry is moved away here, so its members must be inserted before this line.
    GuardedDomainData const creator(kServerDomain, std::move(entry));
    return std::make_shared<HostExtension>(creator);
}

}  // namespace OrvixSrv
