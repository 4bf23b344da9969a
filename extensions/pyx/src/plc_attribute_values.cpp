/*
 * Builds a Map value from an attribute list, one string per pair, leaving out names the extension
 * state ignores; flag word and border positions are not carried over.
 */
#include "OrvixSrv/Views.h"
#include "extension_state.h"
#include "plc_attributes.h"

namespace OrvixPyx {

OrvixSrv::Value PlcAttributes::to_value(PlcAttributes const& list, ExtensionState const& state) {
    OrvixSrv::Value map;
    map.set_type(OrvixSrv::ValueType::Map);
    OrvixSrv::ObjectView const members = map.ensure_object();
    for (Entry const& entry : list.entries_) {
        if (state.is_ignored_plc_attribute(entry.first)) continue;
        members.insert(entry.first, OrvixSrv::Value(std::string_view(entry.second)));
    }
    return map;
}

}  // namespace OrvixPyx
