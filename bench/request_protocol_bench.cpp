// The JSON request protocol against the SDK's own JSON code doing the bare text work. decode: a request of
// 20 commands (about 2 KB) becomes a RequestData with its command groups; the peer reads the same text into a
// value. encode: the answer of a subscription run of 200 commands is written; the peer writes the same answer
// value as text. The last lines compare the two times (the peer's ÷ ours).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "OrvixSrv/Session.h"
#include "OrvixSrv/Value.h"
#include "bench_ratio.h"
#include "requests/json_protocol.h"
#include "requests/request_data.h"

namespace {

using namespace OrvixSrv;

// Commands of a few shapes, as a panel sends them: reads, writes of numbers and texts, a structured write.
std::string request_text(int commands, char const* request_type, char const* interval) {
    std::string text = std::string("{\"requestType\":\"") + request_type + "\"" + interval + ",\"commands\":[";
    for (int i = 0; i < commands; ++i) {
        if (i != 0) text += ',';
        std::string const symbol =
            "\"symbol\":\"Plant.Line" + std::to_string(i % 4) + "::Motor" + std::to_string(i) + "\"";
        switch (i % 4) {
        case 0: text += "{" + symbol + "}"; break;
        case 1: text += "{" + symbol + ",\"writeValue\":" + std::to_string(i * 12.5) + "}"; break;
        case 2: text += "{" + symbol + ",\"writeValue\":\"speed setpoint " + std::to_string(i) + "\"}"; break;
        default:
            text += "{" + symbol +
                    ",\"commandOptions\":[\"SendErrorMessage\"],\"writeValue\":{\"mode\":" + std::to_string(i % 3) +
                    ",\"limits\":[0,100,250],\"enabled\":true}}";
        }
    }
    return text + "]}";
}

struct Decoded {
    std::shared_ptr<RequestData> request = RequestData::create();
    Session session;
};

Decoded decode_or_die(std::string const& text) {
    Decoded decoded;
    OrvixJsonProtocol protocol(false);
    if (protocol.decode_request(text, *decoded.request, decoded.session) != ErrorValue::SUCCESS) {
        std::fprintf(stderr, "the benchmark request does not decode\n");
        std::abort();
    }
    return decoded;
}

std::string const& small_request() {
    static std::string const text = request_text(20, "ReadWrite", "");
    return text;
}

// A subscription run whose 200 commands all carry a read value, ready to be answered.
Decoded& subscription_run() {
    static Decoded run = [] {
        Decoded decoded = decode_or_die(request_text(200, "Subscription", ",\"intervalTime\":500"));
        int i = 0;
        for (auto& [domain, group] : decoded.request->command_groups) {
            for (std::size_t index = 0; index < group.size(); ++index) {
                Command& command = *group[index];
                if (i % 2 == 0) {
                    command.set_read_value(Value(i * 0.25));
                } else {
                    command.set_read_value(Value(("state " + std::to_string(i)).c_str()));
                }
                ++i;
            }
        }
        return decoded;
    }();
    return run;
}

void BM_DecodeRequest(benchmark::State& state) {
    std::string const& text = small_request();
    for (auto _ : state) {
        Decoded decoded;
        OrvixJsonProtocol protocol(false);
        benchmark::DoNotOptimize(protocol.decode_request(text, *decoded.request, decoded.session));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadRequestJson(benchmark::State& state) {
    std::string const& text = small_request();
    for (auto _ : state) {
        Value value;
        benchmark::DoNotOptimize(value.parse_json(text.data(), text.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_EncodeAnswer(benchmark::State& state) {
    Decoded& run = subscription_run();
    OrvixJsonProtocol protocol(false);
    std::string out;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(protocol.encode_response(*run.request, run.session, "bench", out));
    }
}

void BM_WriteAnswerJson(benchmark::State& state) {
    Decoded& run = subscription_run();
    std::string answer;
    OrvixJsonProtocol(false).encode_response(*run.request, run.session, "bench", answer);
    Value value;
    if (value.parse_json(answer.data(), answer.size()).result() != ErrorValue::SUCCESS) std::abort();
    std::string out;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(value.encode_json(out));
    }
}

BENCHMARK(BM_DecodeRequest);
BENCHMARK(BM_ReadRequestJson);
BENCHMARK(BM_EncodeAnswer);
BENCHMARK(BM_WriteAnswerJson);

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::run(argc, argv,
                            {{"decode", "sdk-json", "BM_DecodeRequest", "BM_ReadRequestJson"},
                             {"encode", "sdk-json", "BM_EncodeAnswer", "BM_WriteAnswerJson"}});
}
