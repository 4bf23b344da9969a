#pragma once

// Reading and writing the values of a runtime's symbols for the commands of one request, with as few device
// requests as possible: the paths resolved and their handles fetched, the sub-requests planned, partial writes
// of structures merged into the current bytes, at most six sum requests sent in a fixed order (previous values,
// writes, setters, reads, getters, method calls), the online-change counter compared with the one the state
// watcher last saw, and every command handed its value or result from the answers.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "extension_result.h"
#include "extension_state.h"
#include "method_calls.h"
#include "pyx_connection.h"
#include "request_plan.h"
#include "runtime_maps.h"
#include "subscription.h"
#include "value_reader.h"

namespace OrvixPyx {

// Sets the read value and result of every command (Command address -> symbol path within the runtime). The
// result is that of the request as a whole; every command carries its own.
OrvixSrv::ExtensionResult read_symbol_values(ExtensionState& state, RuntimeStatusMap& statuses,
                                             OrvixSrv::CommandTexts const& commands, RuntimeConfigPtr const& runtime,
                                             int32_t port, Subscription* subscription);

// The answers of one group's sum requests.
struct WriteRequestData {
    PyxReply previous_values;
    PyxReply writes;
    PyxReply setters;
    PyxReply reads;
    PyxReply getters;
    PyxReply method_calls;
    // Of the first request that failed.
    uint32_t code = 0;
    std::string reason;
};

OrvixSrv::ExtensionResult merge_read_before_write(ExtensionState& state, RequestKeyMap const& keys,
                                                  RuntimeConfigPtr const& runtime, PyxConnection& connection,
                                                  SumRequestPlan& plan);
WriteRequestData execute_sum_requests(PyxConnection& connection, SumRequestPlan const& plan, RequestKeyMap const& keys,
                                      RequestLimits const& limits);
OrvixSrv::ExtensionResult check_online_change_counter(RuntimeStatusMap& statuses, PyxConnection& connection,
                                                      RuntimeConfig const& runtime);
OrvixSrv::ExtensionResult fail_symbol_version_changed(RequestKeyMap const& keys);
OrvixSrv::ExtensionResult distribute_results(ExtensionState& state, RequestKeyMap const& keys,
                                             RuntimeConfigPtr const& runtime, SumRequestPlan const& plan,
                                             WriteRequestData const& answers, Subscription* subscription);

OrvixSrv::ExtensionResult take_read_result(std::string const& path, ValueReader& decoder, SymbolInfo const& symbol,
                                           uint32_t expected_length, ResponseSpan& words, std::span<uint8_t const> data,
                                           OrvixSrv::ValueRef target, std::string const& runtime_key,
                                           ReadCacheEntry* cache, DatatypePtr const& planned = nullptr);
OrvixSrv::ExtensionResult take_write_result(std::string const& path, ResponseSpan& words);

// The checksum of a subscription's last bytes.
uint32_t value_bytes_hash(std::span<uint8_t const> bytes);

}  // namespace OrvixPyx
