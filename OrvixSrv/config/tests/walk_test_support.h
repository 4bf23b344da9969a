#pragma once

// What the tests of the change walk and the schema-guided write share: schemas compiled from JSON text, a
// storage host that records every question and answers what the test set for a path, and the change set as
// lines.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/change_set.h"
#include "config/storage_host.h"
#include "json_values.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv {

inline JsonSchemaPtr compile_schema(JsonSchemaStorage& store, std::string_view text) {
    JsonSchemaResult created = JsonSchema::from_text(store, server_schema_key("orvix:server"), text, 0);
    EXPECT_EQ(created.result.result(), ErrorValue::SUCCESS) << created.result.text();
    return created.schema;
}

// Each question as "<kind> <path> <value as JSON>"; the answer set for the path, SUCCESS otherwise.
class RecordingStorageHost final : public IStorageHost {
public:
    ResultPair before_delete(Context const&, std::string const& path, ConstValueRef value,
                             std::string const&) override {
        return ask("delete", path, value);
    }
    ResultPair before_change(Context const&, std::string const& path, ValueRef value, std::string const&) override {
        return ask("change", path, value);
    }
    ResultPair before_rename(Context const&, std::string const& old_path, std::string const& new_path,
                             std::string const&) override {
        questions.push_back("rename " + old_path + " " + new_path);
        return answer(old_path);
    }
    ResultPair before_import(Context const&, std::string const& path, ValueRef value, ConstValueRef,
                             std::string const&) override {
        return ask("import", path, value);
    }

    std::vector<std::string> questions;
    std::map<std::string, ResultPair> answers;

private:
    ResultPair ask(char const* kind, std::string const& path, ConstValueRef value) {
        questions.push_back(std::string(kind) + " " + path + " " +
                            (value.bound() ? Testing::json_text(value) : std::string("(none)")));
        return answer(path);
    }
    ResultPair answer(std::string const& path) const {
        auto const found = answers.find(path);
        return found != answers.end() ? found->second : ResultPair();
    }
};

// "path=type" per entry, in the change set's order.
inline std::vector<std::string> change_lines(ChangeSet const& changes) {
    std::vector<std::string> lines;
    for (auto const& [path, change] : changes) {
        lines.push_back(path + "=" + std::to_string(static_cast<uint32_t>(change.type)));
    }
    return lines;
}

}  // namespace OrvixSrv
