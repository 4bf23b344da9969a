// Fuzz target of the device extension's value coding and handle answers, over the sample runtime's types:
// arbitrary bytes decoded as each type, arbitrary JSON values encoded as each type, and arbitrary answers to a
// handle and information request. Nothing may crash, leak, loop or read past its input; a base value that was
// encoded and decoded encodes to the same bytes again; a handle answer never leaves a record in a state the
// fetch does not set.
//
// The first byte chooses the mode, the second the type (or the number of paths); the rest is the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Helper/json_text.h"
#include "base_types.h"
#include "symbol_fixture.h"
#include "symbol_handles.h"
#include "value_reader.h"
#include "value_writer.h"

namespace {

using OrvixPyx::DatatypePtr;
using OrvixSrv::Value;

[[noreturn]] void fault(char const* what, std::string const& type) {
    std::fprintf(stderr, "pyx_value_codec_fuzz: %s for type %s\n", what, type.c_str());
    std::abort();
}

struct Sample {
    Sample() : runtime(state.get_or_add_runtime("PLC1")) {
        OrvixPyx::Testing::cache_sample(*runtime);
        runtime->code_page = 1252;
        OrvixSrv::MutexLock lock(runtime->datatypes.mutex());
        runtime->datatypes.for_each([&](std::string const& name, DatatypePtr const&) { names.push_back(name); });
    }

    OrvixPyx::ExtensionState state;
    OrvixPyx::RuntimeConfigPtr runtime;
    std::vector<std::string> names;
};

Sample& sample() {
    static Sample* const made = new Sample();
    return *made;
}

bool is_base(OrvixPyx::Datatype const& type) {
    return type.kind() != 5 && !OrvixPyx::is_structured_kind(type.kind()) && !type.is_pointer_or_reference();
}

std::vector<uint8_t> encode(Sample& s, DatatypePtr const& type, OrvixSrv::ConstValueRef value, bool& ok) {
    std::vector<uint8_t> bytes;
    OrvixPyx::ValueWriter writer(false, s.runtime, &s.state);
    ok = !writer.write_symbol_value("MAIN.x", type, value, bytes, 0, {}, 0, OrvixPyx::kGrowBuffer).failed();
    return bytes;
}

void decode_and_check(Sample& s, DatatypePtr const& type, std::vector<uint8_t> const& bytes, bool check_round_trip) {
    OrvixPyx::ValueReader reader(&s.state, s.runtime, 0);
    Value decoded;
    if (reader.read_checked("MAIN.x", type, bytes, decoded, {}, 0, false).failed()) return;
    if (reader.offset() > bytes.size() && type->size() <= bytes.size()) fault("offset past the span", type->name());
    if (!check_round_trip || !is_base(*type) || type->size() != bytes.size()) return;
    bool ok = false;
    std::vector<uint8_t> const again = encode(s, type, decoded, ok);
    if (!ok) return;
    OrvixPyx::ValueReader second(&s.state, s.runtime, 0);
    Value twice;
    if (second.read_checked("MAIN.x", type, again, twice, {}, 0, false).failed())
        fault("re-encoded bytes unread", type->name());
    bool ok_twice = false;
    if (encode(s, type, twice, ok_twice) != again || !ok_twice) fault("encoding is not stable", type->name());
}

// A fresh runtime per answer: the answers register types and records of their own.
void handle_answer(uint8_t selector, uint8_t const* data, std::size_t size) {
    Sample s;
    static std::vector<std::string> const paths = {"MAIN.nCounter", "MAIN.stMotor.nSpeed", "MAIN.fbPump#M_Start",
                                                   "MAIN.aValues[3]"};
    std::vector<std::string> const asked(paths.begin(), paths.begin() + 1 + selector % paths.size());
    OrvixPyx::HandleInfoPlan const plan =
        OrvixPyx::build_handle_info_request(asked, nullptr, 1252, &s.runtime->symbols, true);
    std::vector<std::string> retry;
    OrvixPyx::parse_handle_info_response(s.state, std::span<uint8_t const>(data, size), plan, *s.runtime, true, &retry,
                                         false);
    for (auto const& [path, key] : plan.entries) {
        OrvixPyx::SymbolInfoPtr const record = s.runtime->symbols.find_locked(key);
        if (record == nullptr) continue;
        auto const state = static_cast<int>(record->handle_state);
        if (state != 0 && state != 2 && state != 3 && state != 5 && state != 6) fault("unexpected handle state", path);
        if (record->handle_state == OrvixPyx::HandleState::InfoTooLong &&
            record->status > OrvixPyx::kMaxSymbolEntryLength)
            fault("entry length asked for beyond the ceiling", path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    if (size < 2) return 0;
    uint8_t const mode = data[0] % 3;
    uint8_t const selector = data[1];
    data += 2;
    size -= 2;
    if (mode == 2) {
        handle_answer(selector, data, size);
        return 0;
    }
    Sample& s = sample();
    std::string const& name = s.names[selector % s.names.size()];
    DatatypePtr const type = s.runtime->datatypes.find_locked(name);
    if (type == nullptr) return 0;
    if (mode == 0) {
        decode_and_check(s, type, std::vector<uint8_t>(data, data + size), true);
        return 0;
    }
    Value const value = OrvixSrv::Json::parse(std::string_view(reinterpret_cast<char const*>(data), size));
    bool ok = false;
    std::vector<uint8_t> const bytes = encode(s, type, value, ok);
    if (ok) decode_and_check(s, type, bytes, true);
    return 0;
}
