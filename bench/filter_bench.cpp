// Evaluates a three-comparison filter (severity >= 2 && name contains "pump" && domain == "plant") over
// 100 000 event records, as an event subscription tests each event it is offered, and reports events per
// second, under both path rule sets. A third run does the same over the events' JSON form.
// The peer is the limit: the same three comparisons written by hand for these records ("by-hand"), reading
// the record fields, or looking the members up in the JSON form, with nothing in between. Each by-hand
// loop must match as many events as the filter does. The last lines give the ratios (bench_ratio.h): the
// by-hand time divided by the filter's.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "OrvixSrv/raw/node_ops.h"
#include "bench_ratio.h"
#include "engine/engine_node_helpers.h"
#include "filter/filter_evaluation.h"
#include "filter/filter_group.h"

using namespace OrvixSrv;
using namespace OrvixSrv::Schema;

namespace {

constexpr int kEvents = 100000;

void set_text(Detail::ValueNode* node, Detail::RecordKind kind, Detail::RecordField field, char const* text) {
    Detail::record_text_set(node, kind, field, text, std::strlen(text));
}

// Events alternate message and alarm payloads; names and domains vary so that each comparison decides some.
OwnedNode make_event(int i) {
    static char const* const kNames[] = {"pump.overheat", "valve.stuck", "pump.dry_run", "motor.overload"};
    static char const* const kDomains[] = {"plant", "plant", "office"};
    OwnedNode payload;
    if (i % 2 == 0) {
        Detail::value_set_type(payload.get(), ValueType::Message);
        set_text(payload.get(), Detail::RecordKind::Message, Detail::RecordField::Name, kNames[i % 4]);
        payload->message->severity = i % 5;
        payload->message->time_raised = 1700000000000000000LL + i;
    } else {
        Detail::value_set_type(payload.get(), ValueType::Alarm);
        set_text(payload.get(), Detail::RecordKind::Alarm, Detail::RecordField::Name, kNames[i % 4]);
        payload->alarm->severity = i % 5;
        payload->alarm->id = i;
        payload->alarm->active = 1;
    }
    OwnedNode event;
    Detail::value_set_type(event.get(), ValueType::Event);
    set_text(event.get(), Detail::RecordKind::Event, Detail::RecordField::Name, kNames[i % 4]);
    set_text(event.get(), Detail::RecordKind::Event, Detail::RecordField::Domain, kDomains[i % 3]);
    event->event->time_received = 1700000000000000000LL + i;
    Detail::node_move(&event->event->payload, payload.get());
    return event;
}

OwnedNode make_event_json(int i) {
    static char const* const kNames[] = {"pump.overheat", "valve.stuck", "pump.dry_run", "motor.overload"};
    static char const* const kDomains[] = {"plant", "plant", "office"};
    OwnedNode node;
    Detail::value_set_type(node.get(), ValueType::Map);
    OwnedNode m;
    Detail::value_set_int32(m.get(), 0);
    member_insert(node.get(), "payloadType", m.get());
    Detail::value_set_string(m.get(), "text", 4);
    member_insert(node.get(), "localizedString", m.get());
    Detail::value_set_datetime(m.get(), 1700000000000000000LL + i);
    member_insert(node.get(), "timeReceived", m.get());
    Detail::value_set_string(m.get(), kNames[i % 4], std::strlen(kNames[i % 4]));
    member_insert(node.get(), "name", m.get());
    Detail::value_set_string(m.get(), kDomains[i % 3], std::strlen(kDomains[i % 3]));
    member_insert(node.get(), "domain", m.get());
    Detail::value_set_type(m.get(), ValueType::Map);
    OwnedNode severity;
    Detail::value_set_int32(severity.get(), i % 5);
    member_insert(m.get(), "severity", severity.get());
    member_insert(node.get(), "payload", m.get());
    return node;
}

// Built with the group operations directly, as the parsers build it.
FilterGroup make_filter() {
    FilterGroup group;
    OwnedNode two;
    Detail::value_set_int32(two.get(), 2);
    add_comparison(group, make_comparison("severity", FilterComparator::GreaterOrEqual, std::move(two)));
    add_comparison(group, make_comparison("name", FilterComparator::Contains, string_from_bytes("pump", 4)));
    add_comparison(group, make_comparison("domain", FilterComparator::Equal, string_from_bytes("plant", 5)));
    return group;
}

// ---- The comparisons by hand

std::string_view record_text(Detail::RecordText const& text) noexcept {
    return text.length == 0 ? std::string_view() : std::string_view(text.data, text.length - 1);
}

bool matches_by_hand(std::string_view name, std::string_view domain, int32_t severity) noexcept {
    return severity >= 2 && name.find("pump") != std::string_view::npos && domain == "plant";
}

bool record_by_hand(Detail::ValueNode const* node) noexcept {
    Detail::EventRecord const* event = node->event;
    Detail::ValueNode const& payload = event->payload;
    int32_t severity = 0;
    if (payload.storage == Detail::StorageKind::MessageRecord) {
        severity = payload.message->severity;
    } else if (payload.storage == Detail::StorageKind::AlarmRecord) {
        severity = payload.alarm->severity;
    } else {
        return false;
    }
    return matches_by_hand(record_text(event->name), record_text(event->domain), severity);
}

bool json_form_by_hand(Detail::ValueNode const* node) noexcept {
    Detail::ValueNode const* payload = Detail::map_lookup(node, "payload");
    Detail::ValueNode const* severity = payload != nullptr ? Detail::map_lookup(payload, "severity") : nullptr;
    Detail::ValueNode const* name = Detail::map_lookup(node, "name");
    Detail::ValueNode const* domain = Detail::map_lookup(node, "domain");
    if (severity == nullptr || severity->storage != Detail::StorageKind::Int32 || name == nullptr ||
        domain == nullptr) {
        return false;
    }
    return matches_by_hand(Detail::value_get_text(name), Detail::value_get_text(domain), severity->i32);
}

// ---- The runs

template <FilterVerdict (*Match)(FilterGroup const*, Detail::ValueNode const*)>
bool by_filter(FilterGroup const& filter, Detail::ValueNode const* event) {
    return Match(&filter, event).matched;
}

template <bool (*ByHand)(Detail::ValueNode const*)>
bool by_hand(FilterGroup const&, Detail::ValueNode const* event) {
    return ByHand(event);
}

// `Reference` is the filter's evaluation that every run over these events must agree with.
template <OwnedNode (*Make)(int), bool (*Match)(FilterGroup const&, Detail::ValueNode const*),
          FilterVerdict (*Reference)(FilterGroup const*, Detail::ValueNode const*)>
void run(benchmark::State& state) {
    std::vector<OwnedNode> events;
    events.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) events.push_back(Make(i));
    FilterGroup const filter = make_filter();
    int64_t matched = 0;
    for (auto _ : state) {
        matched = 0;
        for (OwnedNode const& event : events) matched += Match(filter, event.get()) ? 1 : 0;
        benchmark::DoNotOptimize(matched);
    }
    int64_t expected = 0;
    for (OwnedNode const& event : events) expected += Reference(&filter, event.get()).matched ? 1 : 0;
    if (matched != expected) state.SkipWithError("the run matches another number of events than the filter");
    state.SetItemsProcessed(state.iterations() * kEvents);
    state.counters["matched"] = static_cast<double>(matched);
    state.counters["events_per_second"] =
        benchmark::Counter(static_cast<double>(kEvents), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FilterEventRecords(benchmark::State& state) { run<make_event, by_filter<match_event>, match_event>(state); }
void BM_FilterEventRecordsEngineRules(benchmark::State& state) {
    run<make_event, by_filter<FilterEngine::filter_match_event>, match_event>(state);
}
// In the JSON form the payload is an ordinary object, whose members only the engine's component rules look
// up by name alone ("severity" rather than "payload::severity").
void BM_FilterEventJsonForm(benchmark::State& state) {
    run<make_event_json, by_filter<FilterEngine::filter_match_event>, FilterEngine::filter_match_event>(state);
}
void BM_ByHandEventRecords(benchmark::State& state) { run<make_event, by_hand<record_by_hand>, match_event>(state); }
void BM_ByHandEventJsonForm(benchmark::State& state) {
    run<make_event_json, by_hand<json_form_by_hand>, FilterEngine::filter_match_event>(state);
}

}  // namespace

BENCHMARK(BM_FilterEventRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterEventRecordsEngineRules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterEventJsonForm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByHandEventRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByHandEventJsonForm)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return bench_ratio::run(
        argc, argv,
        {
            {"records", "by-hand", "BM_FilterEventRecords", "BM_ByHandEventRecords"},
            {"records-engine-rules", "by-hand", "BM_FilterEventRecordsEngineRules", "BM_ByHandEventRecords"},
            {"json-form", "by-hand", "BM_FilterEventJsonForm", "BM_ByHandEventJsonForm"},
        });
}
