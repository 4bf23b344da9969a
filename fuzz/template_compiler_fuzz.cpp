// Feeds arbitrary text to the page-template compiler, as the project's page templates reach it through
// read_file, and checks what the pages rely on besides not crashing or hanging: the compiler never joins
// or splits lines (a placeholder or tag never spans one, and no rewrite writes a line end), and a text
// holding no opener comes back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lua/template_compiler.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Line feeds, carriage returns, and the UTF-8 forms of U+2028 and U+2029.
std::size_t line_ends(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\n' || text[at] == '\r') {
            ++count;
        } else if (text.substr(at, 3) == "\xE2\x80\xA8" || text.substr(at, 3) == "\xE2\x80\xA9") {
            ++count;
            at += 2;
        }
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    std::string const text(reinterpret_cast<char const*>(data), size);
    std::string page = text;
    OrvixSrv::TemplateCompiler::compile(page);
    require(line_ends(page) == line_ends(text));
    if (text.find("{{") == std::string::npos && text.find("<%=") == std::string::npos) require(page == text);
    return 0;
}
