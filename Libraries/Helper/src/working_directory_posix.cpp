#include <unistd.h>

#include <cerrno>
#include <string>

#include "path_components.h"

namespace OrvixSrv::File::detail {

std::string working_directory() {
    // The directory may be deeper than any fixed buffer; grow until it fits.
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(buffer.find('\0'));
            return buffer;
        }
        if (errno != ERANGE) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace OrvixSrv::File::detail
