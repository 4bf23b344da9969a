// Storing a node of a configuration with everything below it inside one transaction: unchanged rows are
// left alone (one indexed SELECT each), changed rows are updated in place, new nodes inserted, and the rows of
// members and elements that the value no longer has are deleted with everything below them. Either the whole
// write is committed or nothing of it.
#include <sqlite3.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Helper/base64.h"
#include "Helper/value_paths.h"
#include "sqlite_checks.h"
#include "sqlite_storage.h"
#include "storage_paths.h"

namespace OrvixSrv {

namespace {

constexpr char kInsertSql[] =
    "INSERT INTO value (path, domainid, value, type, updated, name, parentid) VALUES (?,?,?,?,?,?,?)";
constexpr char kUpdateSql[] = "UPDATE value SET value = ?, type = ?, updated = ?, name = ? WHERE id = ?";
constexpr char kSelectChangedSql[] =
    "SELECT id, (value != ? OR type != ?) AS changed FROM value WHERE path = ? AND domainid = ?";
constexpr char kSelectChildrenSql[] = "SELECT id, name, type FROM value WHERE parentid = ? AND domainid = ?";
constexpr char kSelectIdSql[] = "SELECT id FROM value WHERE path = ? AND domainid = ?";
// The ids come bound as one JSON array, so the statement is prepared once and no text is ever built from
// data; the rows below a deleted row go with it.
constexpr char kRemoveSql[] =
    "WITH RECURSIVE doomed(id) AS (SELECT value FROM json_each(?) UNION SELECT value.id FROM value JOIN doomed ON "
    "value.parentid = doomed.id WHERE value.domainid = ?) DELETE FROM value WHERE id IN (SELECT id FROM doomed)";
constexpr char kUpdateDomainSql[] = "UPDATE domain SET version = ? WHERE id = ?";
constexpr char kInsertDomainSql[] = "INSERT INTO domain (name, version, guid) VALUES (?, ?, ?)";

// Bound without a copy; the data pointer must not be null, which would bind SQL NULL.
constexpr std::string_view kEmptyText("", 0);

constexpr uint32_t kRecordDomainFlags = kStorageWriteImmediate | kStorageWriteServerSupplied;
constexpr uint32_t kParentFlags = kStorageWriteReplace | kStorageWriteDelete;

void prepare_checked(SqliteDatabase& database, SqliteStatement& statement, char const* sql) {
    statement.prepare(database, sql);
    if (statement.last_result() != SQLITE_OK) {
        throw InvalidArgumentException(database, statement, statement.last_result());
    }
}

bool is_container(ValueType type) noexcept {
    return type == ValueType::Vector || type == ValueType::Map || type == ValueType::Struct;
}

// The node a path names inside the value, or with `parent` the node holding its last element; unbound when
// the path names nothing.
ValueRef find_node(ValueRef root, std::string const& path, bool parent) {
    if (path.empty()) return root;
    SymbolPath walker(path.c_str());
    ValueRef node = root;
    while (walker.next()) {
        if (parent && walker.is_last()) break;
        SymbolStep const step = SymbolPath::child(node, walker.current(), false,
                                                  walker.is_index() ? PathElementKind::Index : PathElementKind::Name);
        if (!step.node.bound()) return {};
        node = step.node;
    }
    return walker.is_valid() ? node : ValueRef();
}

bool has_child(ConstValueRef node, std::string_view name) {
    if (!node.bound()) return false;
    ValueType const type = node.type();
    if (type == ValueType::Vector) {
        uint64_t index = 0;
        auto const [end, error] = std::from_chars(name.data(), name.data() + name.size(), index);
        return !name.empty() && error == std::errc() && end == name.data() + name.size() && index < node.size();
    }
    if (type == ValueType::Map || type == ValueType::Struct) return node.contains(std::string(name));
    return false;
}

// A write that failed in SQLite goes to the caller and, as one line, to standard output, where the server's
// console and a service's journal keep it.
ResultPair reported(ErrorValue code, std::string const& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
    return ResultPair(code, text);
}

// Resets the write statements however the write ends, before its transaction commits or rolls back.
class StatementsInUse {
public:
    explicit StatementsInUse(StatementCache& statements) : statements_(statements) {}
    ~StatementsInUse() {
        statements_.select_changed.reset();
        statements_.insert.reset();
        statements_.update.reset();
        statements_.select_children.reset();
        statements_.select_id.reset();
        statements_.remove.reset();
        statements_.pending.clear();
    }
    StatementsInUse(StatementsInUse const&) = delete;
    StatementsInUse& operator=(StatementsInUse const&) = delete;

private:
    StatementCache& statements_;
};

}  // namespace

void StatementCache::prepare(SqliteDatabase& database) {
    prepare_checked(database, insert, kInsertSql);
    prepare_checked(database, update, kUpdateSql);
    prepare_checked(database, select_changed, kSelectChangedSql);
    prepare_checked(database, select_children, kSelectChildrenSql);
    prepare_checked(database, select_id, kSelectIdSql);
    prepare_checked(database, remove, kRemoveSql);
    pending.clear();
    prepared_ = true;
}

void StatementCache::reset() noexcept {
    pending.clear();
    insert.finalize();
    update.finalize();
    select_changed.finalize();
    select_children.finalize();
    select_id.finalize();
    remove.finalize();
    prepared_ = false;
}

ResultPair OrvixSqliteStorage::write_locked(char const* domain, char const* guid, char const* version,
                                            std::string const& path, Value& value, uint32_t flags) {
    try {
        SqliteTransaction transaction(database_);
        if (transaction.begin().result() != ErrorValue::SUCCESS) return ErrorValue::DATABASE;
        StatementsInUse in_use(statements_);

        DomainRecord record = find_domain(domain, guid);
        // A domain row made by this write has no value rows: AUTOINCREMENT never hands out an id again.
        bool new_domain = false;
        if ((flags & kRecordDomainFlags) != 0) {
            if (record.id != 0) {
                SqliteStatement update(database_, kUpdateDomainSql);
                check(database_, update, update.bind(version));
                check(database_, update, update.bind(record.id));
                if (!update.execute(SqliteStatement::kFinalize)) return ErrorValue::DATABASE;
            } else {
                SqliteStatement insert(database_, kInsertDomainSql);
                check(database_, insert, insert.bind(domain));
                check(database_, insert, insert.bind(version));
                check(database_, insert, insert.bind(guid));
                if (!insert.execute(SqliteStatement::kFinalize)) return ErrorValue::DATABASE;
                record = find_domain(domain, guid);
                new_domain = true;
            }
        }
        if (record.id == 0) return ResultPair(ErrorValue::INVALID_DOMAIN, SqliteStorageText::domain_id_text(domain));

        // With Replace or Delete the parent is written whole, so that the rows of a deleted or replaced member
        // go; the node itself need not exist any more.
        ValueRef const root(value);
        bool const write_parent = (flags & kParentFlags) != 0 && !path.empty();
        ValueRef node = find_node(root, path, write_parent);
        if (!node.bound()) return ErrorValue::STORAGE_STORE;
        std::string node_path = path;
        std::string parent_path;
        std::string name;
        if (write_parent) node_path = StorageEntry::split_last_element(path).parent;

        if (!statements_.prepared()) {
            statements_.reset();
            statements_.prepare(database_);
        }
        statements_.pending.clear();
        write_time_ = static_cast<int64_t>(std::time(nullptr));

        int64_t parent_id = 0;
        name.clear();
        parent_path.clear();
        if (!node_path.empty()) {
            StorageEntry::LastElement last = StorageEntry::split_last_element(node_path);
            parent_path = std::move(last.parent);
            name = std::move(last.element);
            // A member directly below the root hangs below the root's row; only the root itself has parent 0,
            // because every row with parent 0 is read into the configuration's root.
            parent_id = new_domain ? 0 : row_id_of(parent_path, record.id);
            if (parent_id == 0) {
                // No row to hang the node below: it would never be read back, so the whole configuration is
                // written, which makes the missing rows.
                node = root;
                node_path.clear();
                name.clear();
            }
        }
        known_empty_ = new_domain;

        if (!write_node(record.id, node, node_path, name, parent_id)) {
            // Nothing of a failed write stays: the transaction rolls back when it goes out of scope.
            return reported(ErrorValue::STORAGE_STORE, SqliteStorageText::with_cause(node_path + ":", database_));
        }
        if (!statements_.pending.empty()) {
            statements_.pending += ']';
            SqliteStatement& remove = statements_.remove;
            check(database_, remove, remove.bind_static(statements_.pending));
            check(database_, remove, remove.bind(record.id));
            if (!remove.execute(SqliteStatement::kReset)) {
                throw InvalidArgumentException(database_, remove, remove.last_result());
            }
        }
        if (transaction.commit().result() != ErrorValue::SUCCESS) {
            // A full disk mostly shows here: the transaction's pages reach the write-ahead log when it commits.
            return reported(ErrorValue::STORAGE_WRITE,
                            SqliteStorageText::with_cause(SqliteStorageText::kCommitFailed, database_));
        }
        return ResultPair();
    } catch (DatabaseException const& error) {
        return reported(ErrorValue::STORAGE_WRITE, error.what() + (SqliteStorageText::kFileLabel + database_.path()));
    }
}

int64_t OrvixSqliteStorage::row_id_of(std::string const& path, int64_t domain_id) {
    SqliteStatement& select = statements_.select_id;
    check(database_, select, select.bind_static(path));
    check(database_, select, select.bind(domain_id));
    int64_t const id = select.step() ? sqlite3_column_int64(select.handle(), 0) : 0;
    select.reset();
    return id;
}

bool OrvixSqliteStorage::write_node(int64_t domain_id, ConstValueRef node, std::string& path, std::string_view name,
                                    int64_t parent_id) {
    int64_t row_id = 0;
    if (!write_row(domain_id, node, path, name, parent_id, row_id)) return false;
    ValueType const type = node.type();
    if (!is_container(type)) return true;

    std::size_t const base = path.size();
    if (type == ValueType::Vector) {
        uint64_t const count = node.size();
        char digits[24];
        for (uint64_t index = 0; index < count; ++index) {
            auto const written = std::to_chars(digits, digits + sizeof digits, index);
            std::string_view const element(digits, static_cast<std::size_t>(written.ptr - digits));
            path += '[';
            path += element;
            path += ']';
            if (!write_node(domain_id, node[static_cast<unsigned long long>(index)], path, element, row_id)) {
                return false;
            }
            path.resize(base);
        }
    } else {
        ConstObjectView const members = node.get_object();
        for (auto member = members.begin(); member != members.end(); ++member) {
            char const* const member_name = member.name();
            SymbolPath::append_element(path, member_name, type);
            if (!write_node(domain_id, ConstValueRef(*member), path, member_name, row_id)) return false;
            path.resize(base);
        }
    }
    if (!known_empty_) collect_removed_children(row_id, node, domain_id);
    return true;
}

bool OrvixSqliteStorage::write_row(int64_t domain_id, ConstValueRef node, std::string const& path,
                                   std::string_view name, int64_t parent_id, int64_t& row_id) {
    if (!known_empty_) {
        SqliteStatement& select = statements_.select_changed;
        bind_value_and_type(select, node);
        check(database_, select, select.bind_static(path));
        check(database_, select, select.bind(domain_id));
        if (select.step()) {
            row_id = sqlite3_column_int64(select.handle(), 0);
            bool const changed = sqlite3_column_int64(select.handle(), 1) != 0;
            select.reset();
            if (!changed) return true;
            // An existing row keeps its parent; its value, type, time and name are rewritten.
            SqliteStatement& update = statements_.update;
            bind_value_and_type(update, node);
            check(database_, update, update.bind(write_time_));
            check(database_, update, update.bind_static(name));
            check(database_, update, update.bind(row_id));
            bool const updated = update.execute(SqliteStatement::kReset);
            return updated;
        }
        select.reset();
    }
    SqliteStatement& insert = statements_.insert;
    check(database_, insert, insert.bind_static(path));
    check(database_, insert, insert.bind(domain_id));
    bind_value_and_type(insert, node);
    check(database_, insert, insert.bind(write_time_));
    check(database_, insert, insert.bind_static(name));
    check(database_, insert, insert.bind(parent_id));
    if (!insert.execute(SqliteStatement::kReset)) return false;
    row_id = database_.last_insert_rowid();
    return true;
}

void OrvixSqliteStorage::bind_value_and_type(SqliteStatement& statement, ConstValueRef node) {
    ValueType const type = node.type();
    int code = SQLITE_OK;
    switch (type) {
    case ValueType::Bool: code = statement.bind(node.get_bool()); break;
    case ValueType::Int:
    case ValueType::Double: code = statement.bind(node.get_double()); break;
    case ValueType::String: {
        char const* const text = node.get_string();
        code = statement.bind_static(text != nullptr ? std::string_view(text) : kEmptyText);
        break;
    }
    case ValueType::Binary: {
        BinaryView const bytes = node.binary_view();
        statements_.scratch =
            bytes.data != nullptr ? Encoding::base64_encode(bytes.data, bytes.data + bytes.size) : std::string();
        code = statement.bind(statements_.scratch);
        break;
    }
    case ValueType::Int64: code = statement.bind(node.get_int64()); break;
    case ValueType::DateTime: code = statement.bind(node.get_timestamp().nanoseconds()); break;
    case ValueType::Timespan: code = statement.bind(node.get_timespan().nanoseconds()); break;
    case ValueType::UInt64: code = statement.bind(node.get_uint64()); break;
    default: code = statement.bind_static(kEmptyText); break;
    }
    check(database_, statement, code);
    check(database_, statement, statement.bind(static_cast<uint16_t>(type)));
}

void OrvixSqliteStorage::collect_removed_children(int64_t row_id, ConstValueRef node, int64_t domain_id) {
    if (row_id == 0) return;
    SqliteStatement& select = statements_.select_children;
    check(database_, select, select.bind(row_id));
    check(database_, select, select.bind(domain_id));
    std::string& pending = statements_.pending;
    char digits[24];
    while (select.step()) {
        sqlite3_stmt* const row = select.handle();
        auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(row, 1));
        std::string_view const name(text != nullptr ? text : "",
                                    text != nullptr ? static_cast<std::size_t>(sqlite3_column_bytes(row, 1)) : 0);
        if (has_child(node, name)) continue;
        auto const written = std::to_chars(digits, digits + sizeof digits, sqlite3_column_int64(row, 0));
        pending += pending.empty() ? '[' : ',';
        pending.append(digits, written.ptr);
    }
    select.reset();
}

}  // namespace OrvixSrv
