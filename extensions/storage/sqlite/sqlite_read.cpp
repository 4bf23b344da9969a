// Reading a domain's rows back into a value tree: the rows below each parent in the order they were
// inserted, every row's value column decoded by its type.
#include <sqlite3.h>

#include <memory>
#include <string_view>
#include <vector>

#include "Helper/base64.h"
#include "sqlite_storage.h"

namespace OrvixSrv {

namespace {

constexpr char kSelectChildren[] =
    "SELECT id, path, name, type, value FROM value WHERE domainid = ? AND parentid = ? ORDER BY id";

std::string_view column_view(sqlite3_stmt* statement, int column) {
    auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, column));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

// Sets a node from the value column (4) of the current row.
void read_value_column(int32_t type, sqlite3_stmt* row, ValueRef node) {
    constexpr int kValue = 4;
    switch (static_cast<ValueType>(type)) {
    case ValueType::Bool: node.set(sqlite3_column_int64(row, kValue) != 0); break;
    case ValueType::Int:
        // Stored as a floating-point number; the conversion gives the Int back.
        node.set(sqlite3_column_double(row, kValue));
        node.convert(ValueType::Int);
        break;
    case ValueType::Double: node.set(sqlite3_column_double(row, kValue)); break;
    case ValueType::String: node.set(column_view(row, kValue)); break;
    case ValueType::Binary: {
        std::string_view const text = column_view(row, kValue);
        std::vector<uint8_t> const bytes = Encoding::base64_decode(text);
        // A text that is not base64 was stored by hand or by an older writer: its own bytes are the value.
        if (bytes.empty() && !text.empty()) {
            node.set(BinaryView{text.size(), reinterpret_cast<uint8_t const*>(text.data())});
        } else {
            node.set(BinaryView{bytes.size(), bytes.empty() ? nullptr : bytes.data()});
        }
        node.set_type(ValueType::Binary);
        break;
    }
    case ValueType::Int64: node.set(static_cast<long long>(sqlite3_column_int64(row, kValue))); break;
    case ValueType::DateTime: node.set(Timestamp(sqlite3_column_int64(row, kValue))); break;
    case ValueType::Timespan: node.set(Timespan(sqlite3_column_int64(row, kValue))); break;
    case ValueType::UInt64:
        node.set(static_cast<unsigned long long>(static_cast<uint64_t>(sqlite3_column_int64(row, kValue))));
        break;
    default:
        // Containers get their members from the child rows; a node that already had this type starts empty.
        node.set_type(ValueType::Null);
        node.set_type(static_cast<ValueType>(type));
        break;
    }
}

// One prepared statement per depth of the tree: a parent's rows are still being stepped while its
// children's rows are read.
class TreeReader {
public:
    TreeReader(SqliteDatabase& database, int64_t domain_id) : database_(database), domain_id_(domain_id) {}

    void read_children(ValueRef parent, std::string_view parent_path, int32_t parent_type, int64_t parent_id,
                       std::size_t depth) {
        SqliteStatement& select = statement(depth);
        select.reset();
        check(select, select.bind(domain_id_));
        check(select, select.bind(parent_id));
        while (select.step()) {
            sqlite3_stmt* const row = select.handle();
            int64_t const id = sqlite3_column_int64(row, 0);
            std::string const path(column_view(row, 1));
            std::string const name(column_view(row, 2));
            auto const type = static_cast<int32_t>(static_cast<uint16_t>(sqlite3_column_int(row, 3)));

            ValueRef node;
            if (parent_type == static_cast<int32_t>(ValueType::Vector)) {
                node = parent.get_vector().push_back();
            } else if (parent_type == static_cast<int32_t>(ValueType::Map) ||
                       parent_type == static_cast<int32_t>(ValueType::Struct)) {
                node = parent.get_object().emplace(name);
            } else {
                node = parent;
            }
            if (!node.bound()) continue;
            read_value_column(type, row, node);
            if (type == static_cast<int32_t>(ValueType::Vector) || type == static_cast<int32_t>(ValueType::Map) ||
                type == static_cast<int32_t>(ValueType::Struct)) {
                read_children(node, path, type, id, depth + 1);
            }
            if (path.compare(0, parent_path.size(), parent_path) != 0) break;
        }
        if (select.last_result() != SQLITE_DONE && select.last_result() != SQLITE_ROW) {
            throw InvalidArgumentException(database_, select, select.last_result());
        }
        select.reset();
    }

private:
    SqliteStatement& statement(std::size_t depth) {
        while (statements_.size() <= depth) {
            statements_.push_back(std::make_unique<SqliteStatement>(database_, kSelectChildren));
            if (statements_.back()->last_result() != SQLITE_OK) {
                throw InvalidArgumentException(database_, *statements_.back(), statements_.back()->last_result());
            }
        }
        return *statements_[depth];
    }
    void check(SqliteStatement const& statement, int code) {
        if (code != SQLITE_OK) throw InvalidArgumentException(database_, statement, code);
    }

    SqliteDatabase& database_;
    int64_t domain_id_;
    std::vector<std::unique_ptr<SqliteStatement>> statements_;
};

}  // namespace

ResultPair OrvixSqliteStorage::read_stored(char const* domain, char const* guid, Value* out) {
    try {
        DomainRecord const record = find_domain(domain, guid);
        if (record.id == 0) {
            return ResultPair(ErrorValue::INVALID_DOMAIN, SqliteStorageText::domain_id_text(domain));
        }
        TreeReader reader(database_, record.id);
        reader.read_children(ValueRef(*out), {}, 0, 0, 0);
    } catch (DatabaseException const&) {
        return ErrorValue::STORAGE_FILE_NOT_FOUND;
    }
    return ResultPair();
}

}  // namespace OrvixSrv
