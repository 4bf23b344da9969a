// Fuzz target of the JSON request protocol. The same bytes go to the request decoder and to the payload
// reader, each with its own copy so that a read past the size is caught; whatever was decoded is then
// written as an answer. No input may crash, leak or leave an answer that the reader refuses.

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
#include "json_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    using namespace OrvixSrv;
    // Exactly `size` bytes on the heap: the sanitizer sees any read beyond them.
    std::unique_ptr<char[]> const bytes(new char[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(bytes.get(), data, size);
    std::string_view const text(bytes.get(), size);

    auto request = RequestData::create();
    Session session;
    OrvixJsonProtocol decoder(false);
    decoder.decode_request(text, *request, session);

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
    OrvixJsonProtocol::encode_json_message(payload, message, 0);
    return 0;
}
