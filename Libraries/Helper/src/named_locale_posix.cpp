#include "named_locale.h"

namespace OrvixSrv {

namespace {

constexpr char kCodesetSuffix[] = ".UTF-8";

}  // namespace

// The server's names join language and region with '-' («de-DE»); the system names them «de_DE.UTF-8».
// A name that already carries a codeset, and one without a region («C», «POSIX»), is passed on as it is.
std::locale make_named_locale(std::string const& name) {
    if (name.find('.') != std::string::npos || name.find('-') == std::string::npos) {
        return std::locale(name);
    }
    std::string system_name = name;
    for (char& c : system_name) {
        if (c == '-') {
            c = '_';
        }
    }
    system_name += kCodesetSuffix;
    return std::locale(system_name);
}

}  // namespace OrvixSrv
