#include "schema_navigation.h"

namespace OrvixPyx {

OrvixSrv::ConstValueRef find_keyword(OrvixSrv::ConstValueRef, OrvixSrv::ConstValueRef, std::string_view) {
    return {};
}

SchemaLookup find_schema_for_path(OrvixSrv::Value const&, std::string const&) { return {}; }

}  // namespace OrvixPyx
