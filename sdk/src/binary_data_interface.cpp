#include "OrvixSrv/BinaryData.h"

// Out of line, so that the interface has one vtable and one type_info in the process: the web server casts the
// record an extension filled back to its own class.

namespace OrvixSrv {

IBinaryData::~IBinaryData() = default;

}  // namespace OrvixSrv
