// Fuzz target of the JSON request protocol. The same bytes go to the request decoder and to the payload
// reader, each with its own copy so that a read past the size is caught; whatever was decoded is then
// written as an answer. No input may crash, leak or leave an answer that the reader refuses, and a request
// read straight from its text must be the request that its parsed tree gives.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Value.h"
#include "requests/json_protocol.h"

namespace {

using namespace OrvixSrv;

[[noreturn]] void differs(char const* what) {
    std::fprintf(stderr, "request_protocol_fuzz: the request read from its text differs from its tree in %s\n", what);
    std::abort();
}

std::string answer_of(RequestData& request, Session const& session) {
    std::string answer;
    OrvixJsonProtocol(false).encode_response(request, session, "fuzz", answer);
    return answer;
}

// The decoder reads most requests straight from their text instead of through a tree of the whole text:
// whatever it makes of a text is what the text's tree makes of it (decode_fields reads the tree). A text
// that does not parse is read as a tree either way.
void same_as_tree(std::string_view text, ErrorValue decoded, RequestData& request, Session const& session) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    Value root;
    if (text.empty() || root.parse_json(text.data(), text.size()).result() != ErrorValue::SUCCESS) return;
    auto tree = RequestData::create();
    Session tree_session;
    OrvixJsonProtocol tree_decoder(false);
    ErrorValue const from_tree = tree_decoder.decode_fields(root, *tree, tree_session, kDecodeResolveDomain);
    if (decoded != from_tree) differs("the result");
    if (request.error_code != tree->error_code || request.error_reason != tree->error_reason) differs("the error");
    if (std::memcmp(&request.id, &tree->id, sizeof request.id) != 0) differs("the id");
    if (request.request_type != tree->request_type || request.interval_time != tree->interval_time) {
        differs("the request type or interval");
    }
    if (request.customer_data != tree->customer_data || request.server_id != tree->server_id) {
        differs("the customer data or server id");
    }
    // A request that keeps its own hash keeps its number as hash; each record has a number of its own.
    uint32_t const hash = request.request_hash == request.request_number ? 0 : request.request_hash;
    uint32_t const tree_hash = tree->request_hash == tree->request_number ? 0 : tree->request_hash;
    if (hash != tree_hash) differs("the request hash");
    if (std::string_view(session.id()) != tree_session.id()) differs("the session id");
    if (request.command_groups.size() != tree->command_groups.size()) differs("the groups");
    for (auto const& [domain, group] : request.command_groups) {
        auto const found = tree->command_groups.find(domain);
        if (found == tree->command_groups.end() || found->second.size() != group.size()) differs("a group");
        for (std::size_t i = 0; i < group.size(); ++i) {
            Command const& a = *group[i];
            Command const& b = *found->second[i];
            if (std::string_view(a.name()) != b.name() || a.options() != b.options() ||
                a.mapper()->state_flags() != b.mapper()->state_flags() || a.version() != b.version() ||
                a.result() != b.result() || std::string_view(a.reason()) != b.reason() ||
                std::string_view(a.customer_data()) != b.customer_data() ||
                Value(a.write_value()) != Value(b.write_value()) || Value(a.read_value()) != Value(b.read_value()) ||
                Value(a.extension_data()) != Value(b.extension_data()) || a.has_paging() != b.has_paging() ||
                (a.has_paging() && *a.paging() != *b.paging())) {
                differs("a command");
            }
        }
    }
    if (request.command_order.size() != tree->command_order.size() ||
        !std::equal(request.command_order.begin(), request.command_order.end(), tree->command_order.begin())) {
        differs("the command positions");
    }
    if (answer_of(request, session) != answer_of(*tree, tree_session)) differs("the answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    using namespace OrvixSrv;
    // Exactly `size` bytes on the heap: the sanitizer sees any read beyond them.
    std::unique_ptr<char[]> const bytes(new char[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(bytes.get(), data, size);
    std::string_view const text(bytes.get(), size);

    auto request = RequestData::create();
    Session session;
    OrvixJsonProtocol decoder(false);
    ErrorValue const decoded = decoder.decode_request(text, *request, session);
    same_as_tree(text, decoded, *request, session);

    OrvixJsonProtocol reader(false);
    ResultPair out;
    Value payload;
    Context context;
    auto payload_request = RequestData::create();
    reader.parse_payload(out, text, payload, &context, payload_request.get(), "fuzz");

    for (RequestData* decoded : {request.get(), payload_request.get()}) {
        std::string answer;
        OrvixJsonProtocol writer(false);
        if (writer.encode_response(*decoded, session, "fuzz", answer) != ErrorValue::SUCCESS) std::abort();
        Value back;
        if (back.parse_json(answer.data(), answer.size()).result() != ErrorValue::SUCCESS) {
            std::fprintf(stderr, "request_protocol_fuzz: unreadable answer: %s\n", answer.c_str());
            std::abort();
        }
    }
    std::string message;
    OrvixJsonProtocol::encode_json_message(payload, message, JsonMessageFormat::Compact);
    return 0;
}
