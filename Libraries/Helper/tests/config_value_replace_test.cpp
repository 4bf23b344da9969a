/*
 * Checks the command that replace_config_value sends and the error it returns, with a host double
 * in place of a running server. The function runs a command through exec; ConfigHost records its
 * domain, name, options and value and answers with two results that each test sets beforehand.
 */
#include "Helper/symbol_path.h"

#include <gtest/gtest.h>

#include "null_host.h"

#include <string>

namespace OrvixSrv {
namespace {

// Records the one command it is asked to run and answers with the configured results.
class ConfigHost : public Testing::NullHost {
public:
    ErrorValue exec_result = ErrorValue::SUCCESS;
    ErrorValue command_result = ErrorValue::SUCCESS;
    std::string domain;
    std::string name;
    CommandOption options = CommandOption::None;
    Value written;

    // The tests cannot reach the command after the call, so what they check is copied here. The
    // command's result and the returned one are separate, so either can fail alone.
    ErrorValue exec(Context const& context, Command* command) override {
        domain = context.domain();
        name = command->name();
        options = command->options();
        written = Value(command->write_value());
        command->set_server_result(command_result);
        return exec_result;
    }
};

TEST(ReplaceConfigValue, writes_with_replace_into_the_callers_section) {
    ConfigHost host;
    Context const context("Storage");
    Value const value(42);
    EXPECT_EQ(replace_config_value(host, context, "USERS::admin", ConstValueRef(value)), ErrorValue::SUCCESS);
    EXPECT_EQ(host.domain, "Storage");
    // The name joins the context's domain, ".Config", "::" and the path. An empty path, below,
    // drops the separator as well and gives "Storage.Config".
    EXPECT_EQ(host.name, "Storage.Config::USERS::admin");
    EXPECT_EQ(host.options, CommandOption::Replace);
    EXPECT_EQ(host.written.get_int32(), 42);

    EXPECT_EQ(replace_config_value(host, context, "", ConstValueRef(value)), ErrorValue::SUCCESS);
    EXPECT_EQ(host.name, "Storage.Config");
}

TEST(ReplaceConfigValue, reports_the_host_error_before_the_command_result) {
    ConfigHost host;
    Context const context("Storage");
    Value const value(true);

    host.command_result = ErrorValue::INVALID_PARAMETER;
    EXPECT_EQ(replace_config_value(host, context, "A", ConstValueRef(value)), ErrorValue::INVALID_PARAMETER);

    // Both results are errors now, and the host's FAIL must win over INVALID_PARAMETER.
    host.exec_result = ErrorValue::FAIL;
    EXPECT_EQ(replace_config_value(host, context, "A", ConstValueRef(value)), ErrorValue::FAIL);
}

}  // namespace
}  // namespace OrvixSrv
