// The pool the extension uses, compiled once here (and so checked by clang's thread-safety analysis).

#include "port_pool.h"

namespace OrvixPyx {

template class BasicPortPool<PortPoolImplementation>;
template class BasicPooledPort<PortPoolImplementation>;

}  // namespace OrvixPyx
