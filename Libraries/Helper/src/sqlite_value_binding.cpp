// Binding and reading values by their type: how the logger stores the members of an event or alarm record in
// typed columns and reads them back. Containers and records travel as JSON text with 64-bit integers written
// as base64, so that no JSON reader that holds numbers as doubles can round them.

#include <sqlite3.h>

#include <string>
#include <utility>

#include "Helper/json_text.h"
#include "Helper/sqlite_statement.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Time.h"

namespace OrvixSrv {
namespace {

// A zero-length blob needs a non-null pointer: SQLite binds a null one as SQL NULL.
constexpr uint8_t kNoBytes = 0;

}  // namespace

void SqliteStatement::read_column_as(ValueRef out, ValueType type) {
    if (type == ValueType::Null) {
        out.set_type(ValueType::Null);
        return;
    }
    if (index_ >= column_count() || last_result_ != SQLITE_ROW) {
        throw InvalidArgumentException(database(), *this);
    }
    int const column = index_++;
    switch (type) {
    case ValueType::Bool: out.set(sqlite3_column_int64(statement_, column) != 0); return;
    case ValueType::Int: out.set(static_cast<int32_t>(sqlite3_column_int64(statement_, column))); return;
    case ValueType::Double: out.set(sqlite3_column_double(statement_, column)); return;
    case ValueType::String: {
        auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement_, column));
        out.set(text != nullptr ? text : "");
        return;
    }
    case ValueType::Vector:
    case ValueType::Map:
    case ValueType::Struct:
    case ValueType::Event:
    case ValueType::Message:
    case ValueType::Alarm: {
        auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement_, column));
        if (text == nullptr) return;
        // A stored text that no longer parses leaves the node as it was rather than converting a stale value.
        Value parsed;
        if (ValueRef(parsed).parse_json(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))) !=
            ErrorValue::SUCCESS) {
            return;
        }
        parsed.convert(type == ValueType::Event ? ValueType::Message : type);
        out.set(std::move(parsed));
        return;
    }
    case ValueType::Binary: {
        auto const* data = static_cast<uint8_t const*>(sqlite3_column_blob(statement_, column));
        int const size = sqlite3_column_bytes(statement_, column);
        bool const has_bytes = data != nullptr && size > 0;
        out.set(BinaryView{has_bytes ? static_cast<uint64_t>(size) : 0, has_bytes ? data : nullptr});
        return;
    }
    case ValueType::Int64: out.set(static_cast<long long>(sqlite3_column_int64(statement_, column))); return;
    case ValueType::DateTime: out.set(Timestamp(sqlite3_column_int64(statement_, column))); return;
    case ValueType::Timespan: out.set(Timespan(sqlite3_column_int64(statement_, column))); return;
    case ValueType::UInt64: out.set(static_cast<unsigned long long>(sqlite3_column_int64(statement_, column))); return;
    case ValueType::UInt32: out.set(static_cast<unsigned int>(sqlite3_column_int64(statement_, column))); return;
    default:
        // An unknown tag still takes its column, so the columns after it stay in line.
        return;
    }
}

int SqliteStatement::bind_json(ConstValueRef value) {
    std::string text;
    if (Json::encode_with_option(value, text, false) != ErrorValue::SUCCESS) {
        throw InvalidArgumentException(database(), *this, static_cast<int32_t>(ErrorValue::ENCODE));
    }
    return bind_text(text.c_str(), true);
}

void SqliteStatement::bind_value(char const* name, ConstValueRef value) {
    int code = SQLITE_OK;
    switch (value.type()) {
    case ValueType::Null: code = bind(name); break;
    case ValueType::Bool: code = bind(value.get_bool()); break;
    case ValueType::Int: code = bind(static_cast<int64_t>(value.get_int32())); break;
    case ValueType::UInt32: code = bind(static_cast<int64_t>(value.get_uint32())); break;
    case ValueType::Double: code = bind(value.get_double()); break;
    case ValueType::String: code = bind(value.get_string()); break;
    case ValueType::Vector:
    case ValueType::Map:
    case ValueType::Struct:
    case ValueType::Message:
    case ValueType::Alarm: code = bind_json(value); break;
    case ValueType::Event: {
        // The session of whoever raised the event is not stored with it.
        Event event(value.get_event());
        event.set_session(Session());
        code = bind_json(ConstValueRef(static_cast<ConstEventView>(event).native_handle()));
        break;
    }
    case ValueType::Binary: {
        BinaryView const bytes = value.binary_view();
        code = bind_blob(bytes.data != nullptr ? static_cast<void const*>(bytes.data) : &kNoBytes, bytes.size);
        break;
    }
    case ValueType::Int64: code = bind(value.get_int64()); break;
    case ValueType::DateTime: code = bind(value.get_timestamp().nanoseconds()); break;
    case ValueType::Timespan: code = bind(value.get_timespan().nanoseconds()); break;
    case ValueType::UInt64: code = bind(value.get_uint64()); break;
    default: return;
    }
    check_bound(code);
}

}  // namespace OrvixSrv
