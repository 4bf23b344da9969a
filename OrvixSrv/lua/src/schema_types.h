#pragma once

// The value type a JSON schema node admits, as the configuration pages read it.

#include "OrvixSrvExt.h"

namespace OrvixSrv {

ValueType type_from_schema(ConstValueRef schema) noexcept;

}  // namespace OrvixSrv
