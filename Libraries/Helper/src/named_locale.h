#pragma once

#include <locale>
#include <string>

namespace OrvixSrv {

// The locale of one of the server's locale names («en-US») with all categories; throws std::runtime_error
// when the system has no such locale.
std::locale make_named_locale(std::string const& name);

}  // namespace OrvixSrv
