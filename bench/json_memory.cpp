// How much memory a read tree of the 5 MB events document takes, with the SDK's reader and with each peer:
//   memory <library>: <number>x
// the growth of the peak resident size while the library reads the text and holds its document, divided
// by the size of the text. Each library is measured in a process of its own (this program runs itself
// again with the library's name), so that none reuses memory another has freed. Before the read the text
// lies in one buffer of its own size, and the peak is reset to what is resident then.

#define RAPIDJSON_SSE2
#include <rapidjson/document.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/value_node.h"
#include "json_documents.h"

namespace {

constexpr char const* kLibraries[] = {"ours", "rapidjson", "simdjson", "nlohmann"};
constexpr char kLibraryOption[] = "--library";

// VmHWM of this process in bytes; 0 when /proc does not tell.
long long peak_resident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atoll(line.c_str() + 6) * 1024;
    }
    return 0;
}

// Makes the peak what is resident now, so that the memory the generator used and freed does not hide the
// reader's growth below an older peak.
bool reset_peak() {
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5";
    clear_refs.flush();
    return clear_refs.good();
}

int measure(std::string_view library) {
    simdjson::padded_string const text(json_documents::make_event_document());
    if (!reset_peak()) std::fprintf(stderr, "json_memory: the peak cannot be reset; the figure may be low\n");
    long long const before = peak_resident();
    bool ok = false;
    // Every document stays alive until the peak after the read has been taken.
    OrvixSrv::Detail::ValueNode tree;
    rapidjson::Document rapid;
    simdjson::dom::parser parser;
    nlohmann::json lohmann;
    if (library == "ours") {
        std::string error;
        ok = OrvixSrv::Detail::json_parse(text.data(), text.size(), &tree, error) == OrvixSrv::ErrorValue::SUCCESS;
    } else if (library == "rapidjson") {
        rapid.Parse(text.data(), text.size());
        ok = !rapid.HasParseError();
    } else if (library == "simdjson") {
        simdjson::dom::element element;
        ok = parser.parse(text).get(element) == simdjson::SUCCESS;
    } else if (library == "nlohmann") {
        lohmann = nlohmann::json::parse(text.data(), text.data() + text.size(), nullptr, false);
        ok = !lohmann.is_discarded();
    }
    long long const after = peak_resident();
    if (!ok || before == 0) {
        std::fprintf(stderr, "json_memory: %.*s could not read the document\n", static_cast<int>(library.size()),
                     library.data());
        return 1;
    }
    std::printf("memory %.*s: %.2fx\n", static_cast<int>(library.size()), library.data(),
                static_cast<double>(after - before) / static_cast<double>(text.size()));
    std::fflush(stdout);
    OrvixSrv::Detail::value_drop(&tree);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kLibraryOption) == 0) return measure(argv[2]);
    std::printf("document events %zu bytes\n", json_documents::make_event_document().size());
    std::fflush(stdout);
    int result = 0;
    for (char const* library : kLibraries) {
        pid_t const child = ::fork();
        if (child == 0) {
            char* const args[] = {argv[0], const_cast<char*>(kLibraryOption), const_cast<char*>(library), nullptr};
            ::execv("/proc/self/exe", args);
            std::perror("json_memory: exec");
            ::_exit(127);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            result = 1;
        }
    }
    return result;
}
