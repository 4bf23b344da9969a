/*
 * Checks the state that ExtensionConfig keeps for a domain, through a subclass whose load, init
 * and prepare_unload do nothing. The tests build a GuardedDomainData record as the creator,
 * construct a domain from it and read the outcome back through the accessors. A record's data is
 * shared state behind its own mutex, so code here that touches the data directly takes that lock
 * first. In the container test a stub process links two domains, so that policy questions put to
 * one are answered from the record of the other.
 */
#include "config/extension_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "json_values.h"

namespace OrvixSrv {
namespace {

using Testing::json_value;

// The least configured domain: the three open operations do nothing.
class TestDomain final : public ExtensionConfig {
public:
    // Without a process the domain is its own configuration owner; with one, config_owner() is
    // null and domain_extension_config() goes through the process instead.
    explicit TestDomain(GuardedDomainData const& creator, IExtensionProcess* process = nullptr)
        : ExtensionConfig(process, creator) {}

    bool is_host_extension() const override { return false; }
    ResultPair load(IOrvixSrvExtHost*, std::string const&) override { return {}; }
    ResultPair init(Context const&, Value const&) override { return {}; }
    ErrorValue prepare_unload() override { return ErrorValue::SUCCESS; }
};

// Hands out whatever pointer the test has put in config, read anew at each domain() call, so a
// test can swap or clear it midway. It does not own the domain, which must outlive its use here.
class TestProcess final : public IExtensionProcess {
public:
    ExtensionConfig* domain() override { return config; }
    void reset_retry() override {}
    ErrorValue shutdown(Context const&) override { return ErrorValue::SUCCESS; }
    ResultPair status() const override { return {}; }
    bool debugger_attached() const override { return false; }
    void release_debugger_wait() override {}

    ExtensionConfig* config = nullptr;
};

// Plants a result in the domain's own record, standing in for a load or init that failed, since
// those of TestDomain always succeed.
void set_load_result(ExtensionConfig& domain, ResultPair result) {
    GuardedDomainData& record = domain.domain_data();
    MutexLock const lock(record.mutex);
    record.data.load_result = std::move(result);
}

void set_policies(GuardedDomainData& record, uint32_t policies) {
    MutexLock const lock(record.mutex);
    record.data.policies = policies;
}

}  // namespace

TEST(ExtensionConfig, a_failed_initialisation_reads_invalid_whatever_state_was_set) {
    GuardedDomainData const creator("Lua2", json_value(R"({"NAME": "OrvixLua", "ENABLED": true})"));
    TestDomain domain(creator);
    EXPECT_EQ(domain.state(), DomainState::NotLoaded);
    domain.set_state(DomainState::Initialized);
    EXPECT_EQ(domain.state(), DomainState::Initialized);

    set_load_result(domain, ResultPair(ErrorValue::EXTENSION_LOAD, "init failed"));
    // The state is set again after the failure to show that the failure wins on reading, not on
    // writing: stored_state() returns the Initialized given here, while state() reports Invalid
    // for as long as the load result is an error.
    domain.set_state(DomainState::Initialized);
    EXPECT_EQ(domain.state(), DomainState::Invalid);
    EXPECT_EQ(domain.stored_state(), DomainState::Initialized);
    EXPECT_EQ(domain.load_result(), ResultPair(ErrorValue::EXTENSION_LOAD, "init failed"));
    EXPECT_STREQ(domain_state_text(domain.state()), "Invalid");
}

TEST(ExtensionConfig, construction_copies_the_creators_record_and_owns_its_copy) {
    GuardedDomainData creator("Lua2", json_value(R"({"NAME": "OrvixLua", "PATH": "/opt/lua", "ENABLED": true})"));
    {
        // The block releases the mutex before the record goes to the constructor, which would
        // otherwise find it held by this same thread.
        MutexLock const lock(creator.mutex);
        creator.data.manifest = json_value(R"({"configVersion": "1.2.3"})");
        creator.data.no_schema = true;
        creator.data.policies = kPolicyHideDomainOnLoginPage;
    }
    TestDomain domain(creator);
    {
        // Later changes of the creator's record do not reach the domain.
        MutexLock const lock(creator.mutex);
        creator.data.entry["ENABLED"] = false;
        creator.data.manifest = Value();
        creator.data.policies = 0;
    }
    EXPECT_TRUE(domain.is_valid());
    // The name comes from the record, "Lua2", while extension_name() comes from NAME of the entry,
    // "OrvixLua"; the two may differ.
    EXPECT_STREQ(domain.name(), "Lua2");
    EXPECT_STREQ(domain.domain_name(), "Lua2");
    EXPECT_EQ(domain.extension_name(), "OrvixLua");
    EXPECT_STREQ(domain.entry_path(), "/opt/lua");
    EXPECT_EQ(domain.config_version(), "1.2.3");
    EXPECT_TRUE(domain_hides_on_login_page(domain));
    {
        MutexLock const lock(domain.domain_data().mutex);
        EXPECT_TRUE(domain.domain_data().data.no_schema);
    }
    EXPECT_FALSE(domain.is_remote());
    EXPECT_EQ(domain.config_owner(), &domain);
    EXPECT_EQ(domain.remote_owner(), nullptr);
    EXPECT_EQ(domain.process(), nullptr);
    EXPECT_FALSE(domain.closed());
}

TEST(ExtensionConfig, is_valid_follows_enabled_of_the_entry) {
    // A missing ENABLED counts the same as an explicit false.
    for (char const* entry : {R"({"NAME": "X"})", R"({"NAME": "X", "ENABLED": false})"}) {
        SCOPED_TRACE(entry);
        EXPECT_FALSE(TestDomain(GuardedDomainData("X", json_value(entry))).is_valid());
    }
}

TEST(ExtensionConfig, friendly_name_and_auth_mark_have_their_own_state) {
    // The creator is a temporary that is gone after this statement, so the domain can only work on
    // its own copy.
    TestDomain domain(GuardedDomainData("X", json_value("{}")));
    EXPECT_EQ(domain.friendly_name(), "");
    domain.set_friendly_name("Scripts");
    EXPECT_EQ(domain.friendly_name(), "Scripts");
    // Null is accepted and clears the name, which then reads as an empty string.
    domain.set_friendly_name(nullptr);
    EXPECT_EQ(domain.friendly_name(), "");

    EXPECT_FALSE(domain.is_auth_extension());
    domain.set_auth_extension(true);
    EXPECT_TRUE(domain.is_auth_extension());
}

TEST(ExtensionConfig, policies_are_read_from_the_process_domain_of_a_container) {
    // A container has no configuration owner of its own; its policies are those of its process's domain.
    GuardedDomainData const served_creator("Served", json_value("{}"));
    TestDomain served(served_creator);
    // The bits are set on the served domain only, so a true answer for the container below has to
    // come through its process.
    set_policies(served.domain_data(), kPolicyStrictPropertyValidation | kPolicyHideDomainOnLoginPage);

    TestProcess process;
    process.config = &served;
    TestDomain container(GuardedDomainData("Node", json_value("{}")), &process);
    EXPECT_EQ(container.config_owner(), nullptr);
    EXPECT_EQ(container.process(), &process);
    EXPECT_EQ(domain_extension_config(container), &served);

    struct Case {
        uint32_t bits;
        bool expected;
    };
    // The two policies set above make up the bits 1 and 4. A query is true when at least one asked
    // bit is set, not only when all are: 6 asks for 2 and 4, and 4 alone is enough.
    Case const cases[] = {{0, false}, {1, true}, {2, false}, {4, true}, {6, true}, {8, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(domain_has_policy(container, c.bits), c.expected);
    }
    EXPECT_TRUE(domain_has_strict_property_validation(container));
    EXPECT_FALSE(domain_has_strict_config_listener_filter(container));
    EXPECT_TRUE(domain_hides_on_login_page(container));

    // A process that has no domain object gives no policies.
    process.config = nullptr;
    EXPECT_EQ(domain_extension_config(container), nullptr);
    // Asking for every bit at once rules out a miss by choice of mask: false here means that there
    // was no domain to read from.
    EXPECT_FALSE(domain_has_policy(container, ~0u));
}

}  // namespace OrvixSrv
