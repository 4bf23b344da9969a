#pragma once

// The server domain as it ships: the handler's server store holds the program's own schema and, as "default",
// that schema's defaults, converted as a first start converts them; the flow and apply hosts are the tests'
// fakes, with the handler itself answering the questions before a change.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apply_test_support.h"
#include "flow_test_support.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv::Testing {

// Hands the walk's questions to the handler, as the host does for the server domain, and notes each path.
class HandlerQuestions final : public IStorageHost {
public:
    explicit HandlerQuestions(ConfigHandler& handler) : handler_(handler) {}

    ResultPair before_delete(Context const& context, std::string const& path, ConstValueRef value,
                             std::string const& reference) override {
        asked.push_back("delete " + path);
        return handler_.before_delete(context, path.c_str(), value, reference.c_str());
    }
    ResultPair before_change(Context const& context, std::string const& path, ValueRef value,
                             std::string const& reference) override {
        asked.push_back("change " + path);
        return handler_.before_change(context, path.c_str(), value, reference.c_str());
    }
    ResultPair before_rename(Context const& context, std::string const& old_path, std::string const& new_path,
                             std::string const& reference) override {
        asked.push_back("rename " + old_path + " " + new_path);
        return handler_.before_rename(context, old_path.c_str(), new_path.c_str(), reference.c_str());
    }
    ResultPair before_import(Context const& context, std::string const& path, ValueRef value, ConstValueRef root,
                             std::string const& reference) override {
        asked.push_back("import " + path);
        return handler_.before_import(context, path.c_str(), value, root, reference.c_str());
    }

    std::vector<std::string> asked;

private:
    ConfigHandler& handler_;
};

class ShippedServerConfig : public ::testing::Test {
protected:
    void SetUp() override {
        JsonSchemaResult const compiled = JsonSchema::from_file(flow_.schemas, SchemaKey{"orvix:server", "OrvixSrv"},
                                                                ORVIX_SHIPPED_SERVER_SCHEMA, kSchemaCompileBuiltIn);
        ASSERT_TRUE(compiled.schema);
        schema_ = compiled.schema;
        Value defaults;
        defaults.set_type(ValueType::Map);
        ASSERT_TRUE(schema_->default_value(ValueRef(defaults), kSchemaDefaultAllMembers));
        load_domain(handler_, flow_.schemas, "OrvixSrv", schema_, json_text(defaults));
        handler_.set_flow_host(&flow_);
        handler_.set_apply_host(&apply_);
    }
    // Replaces (or adds) one top-level key of the server's "default".
    void set_server_value(char const* key, char const* json) {
        Value const value = json_value(json);
        handler_.find_domain_config("OrvixSrv")->write([&](DataPair* data, UpdateIndex) {
            data->configurations["default"].get_object().insert_or_update(key, value);
            return ErrorValue::SUCCESS;
        });
    }
    // The pipeline's answer to a client's change of `path` to the JSON `json`.
    ResultPair change(char const* path, char const* json, Context const& context = Context("OrvixSrv")) {
        Value value = json_value(json);
        return handler_.before_change(context, path, ValueRef(value), "");
    }

    ConfigHandler handler_;
    HandlerBackedHost ext_{handler_};
    RecordingApplyHost apply_{ext_};
    FakeFlowHost flow_;
    JsonSchemaPtr schema_;
};

}  // namespace OrvixSrv::Testing
