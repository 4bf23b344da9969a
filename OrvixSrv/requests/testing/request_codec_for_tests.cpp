/*
 * Hands tests one shared JSON codec, built on the first call and reused afterwards.
 */
#include "request_codec_for_tests.h"

#include "requests/json_request_codec.h"

namespace OrvixSrv::Testing {

std::shared_ptr<IRequestCodec const> make_json_request_codec() {
    static auto const codec = std::make_shared<JsonRequestCodec const>();
    return codec;
}

}  // namespace OrvixSrv::Testing
