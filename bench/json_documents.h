#pragma once

// The JSON documents of the JSON benchmarks, generated from fixed seeds so that every run, every program
// and every library sees the same bytes:
//   command  - a request of about 2 KB as a web client sends it (compact, members in the client's order);
//   config   - a configuration file of about 500 KB (indented, nested 14 levels deep, many keys);
//   events   - an array of about 5 MB of event records as they are stored (compact);
//   events17 - the same records with 32-bit tag values widened to double, which need 17 digits.

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace json_documents {

// ---- Document generation

// splitmix64: a small generator whose sequence is the same on every platform and standard library.
class Random {
public:
    explicit Random(uint64_t seed) noexcept : state_(seed) {}
    uint64_t next() noexcept {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) noexcept { return next() % n; }
    bool one_in(uint64_t n) noexcept { return below(n) == 0; }
    template <class T, std::size_t N>
    T const& pick(T const (&items)[N]) noexcept {
        return items[below(N)];
    }

private:
    uint64_t state_;
};

void append_format(std::string& out, char const* format, auto... args) {
    char buf[256];
    int const n = std::snprintf(buf, sizeof buf, format, args...);
    out.append(buf, static_cast<std::size_t>(n));
}

// A number with a fraction, as sensors and scaled tags deliver them: two to six decimals.
inline void append_decimal(std::string& out, Random& rng, int64_t range) {
    int const decimals = 2 + static_cast<int>(rng.below(5));
    int64_t scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    int64_t const whole = static_cast<int64_t>(rng.below(static_cast<uint64_t>(range)));
    int64_t const frac = static_cast<int64_t>(rng.below(static_cast<uint64_t>(scale)));
    append_format(out, "%s%" PRId64 ".%0*" PRId64, rng.one_in(4) ? "-" : "", whole, decimals, frac);
}

inline void append_time(std::string& out, Random& rng, int64_t& seconds) {
    seconds += static_cast<int64_t>(rng.below(5));
    int64_t const day = seconds / 86400;
    int64_t const s = seconds % 86400;
    append_format(out, "\"2024-%02d-%02dT%02d:%02d:%02d.%07dZ\"", static_cast<int>(1 + day / 28 % 12),
                  static_cast<int>(1 + day % 28), static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60), static_cast<int>(rng.below(10000000)));
}

constexpr char const* kDevices[] = {"Motor", "Pump", "Valve", "Conveyor", "Tank", "Heater", "Fan", "Mixer"};
constexpr char const* kSignals[] = {"Speed", "Temperature", "Pressure", "Level", "Current", "Setpoint", "State"};

inline std::string make_command_document() {
    Random rng(1);
    std::string out = R"({"requestType":"WriteTags","id":"c1d7a5e2-4b1f-4f3a-9c55-1e0f2a3b4c5d",)"
                      R"("clientInfo":{"application":"Operator panel 3","user":"operator","locale":"de-DE"},)"
                      R"("commands":[)";
    for (int i = 0; i < 10; ++i) {
        if (i != 0) out += ',';
        append_format(out, R"({"symbol":"PLC1::MAIN::%s_%02d.%s","writeValue":)", rng.pick(kDevices),
                      static_cast<int>(rng.below(40)), rng.pick(kSignals));
        switch (i % 4) {
        case 0: append_decimal(out, rng, 2000); break;
        case 1: append_format(out, "%d", static_cast<int>(rng.below(100000))); break;
        case 2: out += rng.one_in(2) ? "true" : "false"; break;
        default: out += R"("Manual \"override\" by shift B")"; break;
        }
        append_format(out,
                      R"(,"commandOptions":{"timeout":%d,"confirm":%s,"quality":192,"reason":"Setpoint change"},)"
                      R"("sequence":%d,"tags":["line%d","shift-b"]})",
                      static_cast<int>(1000 * (1 + rng.below(10))), rng.one_in(2) ? "true" : "false", 1000 + i,
                      static_cast<int>(rng.below(8)));
    }
    out += R"(],"timeout":30000,"transactional":false})";
    return out;
}

constexpr char const* kConfigKeys[] = {
    "name",        "enabled",    "pollIntervalMs", "timeoutMs",   "retryCount", "scale",
    "offset",      "unit",       "description",    "address",     "port",       "deadband",
    "highLimit",   "lowLimit",   "mode",           "priority",    "logLevel",   "archiveCycle",
    "displayName", "format",     "readOnly",       "substitute",  "startValue", "acquisition",
    "maxBatch",    "connection", "station",        "rack",        "slot",       "protocol",
    "encoding",    "bufferSize", "keepAliveMs",    "compression", "owner",      "comment",
};
constexpr std::size_t kConfigKeyCount = sizeof kConfigKeys / sizeof kConfigKeys[0];
constexpr int kConfigDepth = 14;

inline void indent(std::string& out, int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

inline void append_config_scalar(std::string& out, Random& rng, std::string_view key) {
    switch (rng.below(6)) {
    case 0: append_format(out, "%d", static_cast<int>(rng.below(100000))); break;
    case 1: append_decimal(out, rng, 10000); break;
    case 2: out += rng.one_in(2) ? "true" : "false"; break;
    case 3: append_format(out, "%" PRIu64, uint64_t{1} << 33 | rng.below(uint64_t{1} << 32)); break;
    default:
        append_format(out, "\"%.*s of %s %d\"", static_cast<int>(key.size()), key.data(), rng.pick(kDevices),
                      static_cast<int>(rng.below(100)));
        break;
    }
}

// One object of the configuration: a random selection of distinct keys in a random order, most of them
// scalars, one nested object until the depth is reached and now and then an array.
inline void append_config_object(std::string& out, Random& rng, int level) {
    std::size_t order[kConfigKeyCount];
    for (std::size_t i = 0; i < kConfigKeyCount; ++i) order[i] = i;
    std::size_t const members = 5 + rng.below(6);
    for (std::size_t i = 0; i < members; ++i) std::swap(order[i], order[i + rng.below(kConfigKeyCount - i)]);
    out += '{';
    for (std::size_t i = 0; i < members; ++i) {
        indent(out, level + 1);
        append_format(out, "\"%s\": ", kConfigKeys[order[i]]);
        append_config_scalar(out, rng, kConfigKeys[order[i]]);
        out += ',';
    }
    if (rng.one_in(3)) {
        indent(out, level + 1);
        out += "\"values\": [";
        std::size_t const n = 4 + rng.below(12);
        for (std::size_t i = 0; i < n; ++i) {
            if (i != 0) out += ", ";
            append_decimal(out, rng, 500);
        }
        out += "],";
    }
    indent(out, level + 1);
    if (level < kConfigDepth) {
        out += "\"settings\": ";
        append_config_object(out, rng, level + 1);
    } else {
        out += "\"settings\": null";
    }
    indent(out, level);
    out += '}';
}

inline std::string make_config_document() {
    Random rng(2);
    std::string out = "{\n  \"formatVersion\": 3,\n  \"product\": \"Plant configuration\",\n  \"connections\": [";
    for (int i = 0; out.size() < 500 * 1000; ++i) {
        if (i != 0) out += ',';
        indent(out, 2);
        append_config_object(out, rng, 2);
    }
    out += "\n  ]\n}\n";
    return out;
}

constexpr char const* kDomains[] = {"Alarming", "Diagnostics", "Security", "Runtime"};
constexpr char const* kEventNames[] = {"Overtemperature", "HighPressure",   "LowLevel", "MotorFault",
                                       "LoginFailed",     "Übertemperatur", "DoorOpen", "CommunicationLost"};

// `widened`: the value is a 32-bit tag value widened to double and written with the 17 digits that read it
// back exactly, as a server that forwards such tags writes it (a reader that is not exact to the last bit
// misreads some of them).
inline std::string make_event_document(bool widened = false) {
    Random rng(3);
    std::string out = "[";
    int64_t seconds = 5 * 86400;
    for (int i = 0; out.size() < 5 * 1000 * 1000; ++i) {
        if (i != 0) out += ',';
        append_format(out, R"({"domain":"%s","name":"%s_%02d.%s","payload":{"severity":%d,"parameters":{)",
                      rng.pick(kDomains), rng.pick(kDevices), static_cast<int>(rng.below(40)), rng.pick(kEventNames),
                      static_cast<int>(1 + rng.below(4)));
        out += R"("value":)";
        if (widened) {
            std::string decimal;
            append_decimal(decimal, rng, 200);
            append_format(out, "%.17g", static_cast<double>(std::strtof(decimal.c_str(), nullptr)));
        } else {
            append_decimal(out, rng, 200);
        }
        out += R"(,"limit":)";
        append_format(out, "%d.0", static_cast<int>(50 + rng.below(100)));
        append_format(out, R"(,"unit":"%s","tag":"PLC1::MAIN::%s_%02d.%s","acknowledged":%s,"count":%d},)",
                      rng.one_in(3) ? "°C" : "bar", rng.pick(kDevices), static_cast<int>(rng.below(40)),
                      rng.pick(kSignals), rng.one_in(2) ? "true" : "false", static_cast<int>(rng.below(1000)));
        out += R"("timeRaised":)";
        append_time(out, rng, seconds);
        out += R"(},"timeReceived":)";
        append_time(out, rng, seconds);
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace json_documents
