// Placeholder until the store is written: every operation answers NOT_IMPLEMENTED.
#include "storage_entry_points.h"

namespace {
using namespace OrvixSrv;
class SqliteStorage final : public StorageEntry::StorageBase {
public:
    using StorageBase::StorageBase;
    ResultPair load_domain(Context const&, char const*, char const*, Value*, char const*, uint32_t) override {
        return ErrorValue::NOT_IMPLEMENTED;
    }
    ErrorValue open(Context const&, char const*, char const*) override { return ErrorValue::NOT_IMPLEMENTED; }
    String domain_version(Context const&) override { return String(); }
    ResultPair write_values(Context const&, char const*, char const*, char const*, char const*, Value*,
                            uint32_t) override {
        return ErrorValue::NOT_IMPLEMENTED;
    }
    ErrorValue flush(Context const&) override { return ErrorValue::NOT_IMPLEMENTED; }
    ErrorValue backup(Context const&, char const*) override { return ErrorValue::NOT_IMPLEMENTED; }
    ResultPair remove_configuration(Context const&, char const*, char const*) override {
        return ErrorValue::NOT_IMPLEMENTED;
    }
    ErrorValue release_domain(Context const&) override { return ErrorValue::NOT_IMPLEMENTED; }
    ResultPair read_domain(Context const&, char const*, char const*, Value*, uint32_t) override {
        return ErrorValue::NOT_IMPLEMENTED;
    }
    Value list_configurations(int) override { return Value(); }
};
}  // namespace

ORVIX_STORAGE_ENTRY_POINTS(SqliteStorage)
