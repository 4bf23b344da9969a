// Writes the smallest assembly image the server's image check reads, with a chosen machine type and file
// header characteristics, for the .NET checks' tests and the sample extension.
//
//   make_test_assembly OUT.dll [--machine=0x8664] [--characteristics=0x0022]

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "dotnet/pe_image.h"

namespace {

// Reads a 16-bit number and leaves value alone when it refuses the text. Base 0 makes strtoul go
// by the prefix, so "0x8664" and "34404" give the same number.
bool number_of(std::string const& text, uint16_t& value) {
    char* end = nullptr;
    unsigned long const parsed = std::strtoul(text.c_str(), &end, 0);
    // Empty text needs its own test: nothing is parsed, yet end points at the terminator just as
    // after a good number. A number too big for unsigned long comes back as the largest one and
    // fails the range check.
    if (text.empty() || end == nullptr || *end != '\0' || parsed > 0xFFFF) return false;
    value = static_cast<uint16_t>(parsed);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string output;
    uint16_t machine = OrvixSrv::Dotnet::kMachineX64;
    uint16_t characteristics = 0x0022;
    for (int i = 1; i < argc; ++i) {
        std::string const argument = argv[i];
        bool good = true;
        if (argument.rfind("--machine=", 0) == 0) {
            good = number_of(argument.substr(10), machine);
        } else if (argument.rfind("--characteristics=", 0) == 0) {
            good = number_of(argument.substr(18), characteristics);
        } else if (output.empty() && argument.rfind("--", 0) != 0) {
            // A second bare argument finds output taken and is refused by the last branch.
            output = argument;
        } else {
            good = false;
        }
        if (!good) {
            std::cerr << "make_test_assembly: cannot use " << argument << "\n";
            return 2;
        }
    }
    if (output.empty()) {
        std::cerr << "usage: make_test_assembly OUT.dll [--machine=N] [--characteristics=N]\n";
        return 2;
    }
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    std::string const bytes = OrvixSrv::Dotnet::minimal_pe_image(machine, characteristics);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    // The stream is tested after close because buffered bytes may reach the disk only then; a
    // failed open or write also shows up here.
    if (!file) {
        std::cerr << "make_test_assembly: cannot write " << output << "\n";
        return 1;
    }
    return 0;
}
