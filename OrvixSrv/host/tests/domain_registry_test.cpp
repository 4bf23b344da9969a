/*
 * Checks how the host's domain registry stores, finds, replaces and removes domains, with a
 * hand-built extension in place of a loaded library. A test usually builds an entry with
 * make_entry, puts it in through the fixture and compares what the lookups then answer or what a
 * copy of the stored entry holds. The calls that touch the entry map directly
 * (upsert_domain_entry, domain_entry, entries, erase) run with the registry's mutex held by the
 * caller, while lookups by name, the status change and clear are called without it. The server's
 * own domain lies outside the entries.
 */
#include "host/domain_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvixSrv/Views.h"
#include "remote_domain.h"

namespace OrvixSrv {
namespace {

// A configured native domain that records its destruction.
class TestExtension final : public IExtensionDll {
public:
    TestExtension(GuardedDomainData const& creator, bool* destroyed) : IExtensionDll(creator), destroyed_(destroyed) {}
    ~TestExtension() override {
        // The flag is optional, as make_extension passes null by default. A flag that is given
        // must outlive the last shared_ptr to this object.
        if (destroyed_ != nullptr) *destroyed_ = true;
    }

    bool is_host_extension() const override { return false; }
    ResultPair load(IOrvixSrvExtHost*, std::string const&) override { return {}; }
    ResultPair init(Context const&, Value const&) override { return {}; }
    ErrorValue prepare_unload() override { return ErrorValue::SUCCESS; }
    String error_string(ErrorValue) const override { return String(); }

private:
    bool* destroyed_;
};

// The name goes in twice, as the name of the domain data and as the NAME option of its
// configuration entry.
std::shared_ptr<TestExtension> make_extension(std::string const& name, bool* destroyed = nullptr) {
    Value entry;
    entry.ensure_object().insert("NAME", name.c_str());
    entry.get_object().insert("ENABLED", Value(true));
    return std::make_shared<TestExtension>(GuardedDomainData(name, std::move(entry)), destroyed);
}

// Extension name and path are fixed and differ from the map names used in the tests, so an
// expected "Ext" can come only from the entry and not from its key. Strand and instance id stay
// unset here because the registry supplies its own.
DomainEntry make_entry(DomainEntryStatus status, std::shared_ptr<IDomain> domain = nullptr, std::string guid = "") {
    DomainEntry entry;
    entry.extension_name = "Ext";
    entry.path = "/opt/ext";
    entry.guid = std::move(guid);
    entry.status = status;
    entry.domain = std::move(domain);
    return entry;
}

class DomainRegistryTest : public testing::Test {
protected:
    // Takes the mutex itself; a test that already holds it calls the registry directly instead.
    void upsert(std::string const& name, DomainEntry entry) {
        MutexLock const lock(registry_.mutex());
        registry_.upsert_domain_entry(name, std::move(entry));
    }
    // Answers by value: domain_entry hands out a reference into the registry, and the copy is
    // complete before the lock is released. An unknown name does not fail here, since domain_entry
    // answers it with an Unset entry.
    DomainEntry copy_of(std::string const& name) {
        MutexLock const lock(registry_.mutex());
        return registry_.domain_entry(name);
    }

    // Declared before the registry because members are initialized in this order and the
    // registry's constructor is given the context.
    std::shared_ptr<boost::asio::io_context> context_ = std::make_shared<boost::asio::io_context>();
    DomainRegistry registry_{make_host_extension(), context_};
};

TEST_F(DomainRegistryTest, the_server_domain_is_found_without_an_entry_and_never_listed) {
    // With one ordinary entry present, the name list checked below is not empty, so the server's
    // absence from it means something.
    upsert("Lua", make_entry(DomainEntryStatus::Online, make_extension("Lua")));

    std::shared_ptr<IDomain> const own = registry_.get_domain(kServerDomain);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own, registry_.own_domain());
    EXPECT_TRUE(own->is_host_extension());
    EXPECT_TRUE(own->is_valid());
    EXPECT_STREQ(own->name(), "OrvixSrv");
    EXPECT_EQ(own->config_owner(), registry_.own_domain().get());
    {
        GuardedDomainData const& record = registry_.own_domain()->domain_data();
        // The configuration data has its own mutex, separate from the registry's. The block ends
        // this lock before the registry is asked again.
        MutexLock const lock(record.mutex);
        EXPECT_TRUE(extension_is_required(record.data.entry));
        EXPECT_STREQ(extension_entry_name(record.data.entry), "OrvixSrv");
    }

    EXPECT_EQ(registry_.list_domain_names(), std::vector<std::string>{"Lua"});
    EXPECT_EQ(registry_.get_domain_key(kServerDomain), "");
    EXPECT_FALSE(registry_.get_loaded_domain_entry(kServerDomain).has_value());
}

TEST_F(DomainRegistryTest, lookups_of_unknown_names_report_absence_and_create_no_entry) {
    EXPECT_EQ(registry_.get_domain("Nobody"), nullptr);
    // A null name counts as unknown and is not an error.
    EXPECT_EQ(registry_.get_domain(nullptr), nullptr);
    EXPECT_FALSE(registry_.get_loaded_domain_entry("Nobody").has_value());
    EXPECT_FALSE(registry_.get_extension_guid("Nobody").has_value());
    EXPECT_EQ(registry_.get_domain_key("Nobody"), "");
    // The two key lookups differ for an unknown name: the domain key is empty, the listener key
    // falls back to the name itself.
    EXPECT_EQ(registry_.listener_key_for_domain("Nobody"), "Nobody");
    // A status change must not create the entry it fails to find; the empty list on the next line
    // shows that it did not.
    registry_.set_domain_entry_status("Nobody", DomainEntryStatus::Offline);
    EXPECT_TRUE(registry_.list_domain_names().empty());
}

// Three outcomes are kept apart: a stored GUID, the zero GUID for an entry that has none, and no
// value at all for an unknown name. The server answers its fixed GUID although it has no entry.
TEST_F(DomainRegistryTest, extension_guid_of_server_manifest_and_missing_guid) {
    upsert("WithGuid", make_entry(DomainEntryStatus::Online, nullptr, "9A3C5E2B-0000-4000-8000-00000000ABCD"));
    upsert("WithoutGuid", make_entry(DomainEntryStatus::Offline));

    struct Case {
        char const* name;
        std::optional<std::string> guid;
    };
    Case const cases[] = {
        {"OrvixSrv", std::string(kServerDomainGuid)},
        {"WithGuid", std::string("9A3C5E2B-0000-4000-8000-00000000ABCD")},
        {"WithoutGuid", std::string("00000000-0000-0000-0000-000000000000")},
        {"Unknown", std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(registry_.get_extension_guid(c.name), c.guid);
    }
    // One fixed GUID text in the 8-4-4-4-12 form.
    std::string const guid = kServerDomainGuid;
    ASSERT_EQ(guid.size(), 36u);
    // The dashes follow groups of 8, 4, 4 and 4 characters: positions 8, 8+1+4=13, 18 and 23,
    // which leaves 36-24=12 for the last group. The size check above has to come first to keep
    // these indexes in range.
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(guid[at], '-');
}

TEST_F(DomainRegistryTest, only_an_offline_entry_is_handed_out_as_loaded_entry) {
    struct Case {
        char const* name;
        DomainEntryStatus status;
        bool handed_out;
    };
    Case const cases[] = {
        {"Unset", DomainEntryStatus::Unset, false},
        {"Online", DomainEntryStatus::Online, false},
        {"Offline", DomainEntryStatus::Offline, true},
        {"Pending", DomainEntryStatus::Pending, false},
    };
    for (Case const& c : cases) {
        DomainEntry entry = make_entry(c.status);
        // Each entry carries the same failure result, so whether it is handed out can depend on
        // the status alone.
        entry.result = ResultPair(ErrorValue::EXTENSION_LOAD, "no library");
        upsert(c.name, std::move(entry));
    }
    // The lookups start after all entries are stored; a missing value therefore comes from the
    // status and not from an unknown name.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<DomainEntry> const entry = registry_.get_loaded_domain_entry(c.name);
        ASSERT_EQ(entry.has_value(), c.handed_out);
        if (entry) {
            EXPECT_EQ(entry->result, ResultPair(ErrorValue::EXTENSION_LOAD, "no library"));
            EXPECT_EQ(entry->extension_name, "Ext");
        }
    }
}

TEST_F(DomainRegistryTest, listener_key_is_the_remote_key_for_remote_domains_and_the_name_otherwise) {
    // Two remotes show that the listener key is shared: both answer the same fixed key instead of
    // their own names.
    registry_.add_remote_domain("Remote1");
    registry_.add_remote_domain("Remote2");
    upsert("Loaded", make_entry(DomainEntryStatus::Online, make_extension("Loaded")));
    upsert("NotLoaded", make_entry(DomainEntryStatus::Offline));

    struct Case {
        char const* name;
        char const* key;
    };
    Case const cases[] = {
        {"OrvixSrv", "OrvixSrv"}, {"Remote1", "__REMOTESERVER"}, {"Remote2", "__REMOTESERVER"},
        {"Loaded", "Loaded"},     {"NotLoaded", "NotLoaded"},    {"Unknown", "Unknown"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(registry_.listener_key_for_domain(c.name), c.key);
    }
    // The domain key is the entry's extension name, "Ext", while the listener key of the same
    // domain was "Loaded". A remote entry has an empty extension name and so an empty key.
    EXPECT_EQ(registry_.get_domain_key("Loaded"), "Ext");
    EXPECT_EQ(registry_.get_domain_key("Remote1"), "");
}

TEST_F(DomainRegistryTest, instance_id_is_kept_only_when_going_online_or_staying) {
    struct Case {
        DomainEntryStatus from;
        DomainEntryStatus to;
        bool kept;
    };
    Case const cases[] = {
        {DomainEntryStatus::Pending, DomainEntryStatus::Online, true},
        {DomainEntryStatus::Online, DomainEntryStatus::Pending, false},
        {DomainEntryStatus::Pending, DomainEntryStatus::Offline, false},
        {DomainEntryStatus::Offline, DomainEntryStatus::Pending, false},
        {DomainEntryStatus::Offline, DomainEntryStatus::Online, true},
        {DomainEntryStatus::Offline, DomainEntryStatus::Offline, true},
        {DomainEntryStatus::Online, DomainEntryStatus::Online, true},
    };
    for (Case const& c : cases) {
        // Shows the transition as two digits, so a trace of 23 would read as from status 2 to
        // status 3.
        SCOPED_TRACE(static_cast<int>(c.from) * 10 + static_cast<int>(c.to));
        upsert("Lua", make_entry(c.from));
        // The name is reused from case to case, so the upsert above may itself have renewed the
        // id. Only the id read after it is a valid starting point.
        DomainEntry const before = copy_of("Lua");
        ASSERT_FALSE(before.instance_id.empty());
        ASSERT_NE(before.strand, nullptr);

        // The given entry's strand and instance id are never taken over.
        DomainEntry next = make_entry(c.to);
        next.strand = std::make_shared<StrandWithKeepalive>(context_);
        next.instance_id = "given";
        upsert("Lua", std::move(next));

        DomainEntry const after = copy_of("Lua");
        EXPECT_EQ(after.status, c.to);
        // The strand stays the same object in each of these transitions, even in those that renew
        // the instance id.
        EXPECT_EQ(after.strand, before.strand);
        EXPECT_NE(after.instance_id, "given");
        EXPECT_FALSE(after.instance_id.empty());
        EXPECT_EQ(after.instance_id == before.instance_id, c.kept);
    }
}

TEST_F(DomainRegistryTest, a_new_entry_gets_a_strand_and_an_instance_id) {
    {
        // The block releases the mutex before the upsert below locks it again, and the reference
        // is used only while the lock is held.
        MutexLock const lock(registry_.mutex());
        DomainEntry& looked_up = registry_.domain_entry("Fresh");
        EXPECT_EQ(looked_up.status, DomainEntryStatus::Unset);
        EXPECT_NE(looked_up.strand, nullptr);
        EXPECT_TRUE(looked_up.instance_id.empty());
    }
    // The status does not change here, yet an id appears: keeping the id applies to an entry that
    // already has one, and the looked-up entry had none.
    upsert("Fresh", make_entry(DomainEntryStatus::Unset));
    EXPECT_FALSE(copy_of("Fresh").instance_id.empty());
}

TEST_F(DomainRegistryTest, going_offline_releases_the_domain_object) {
    bool destroyed = false;
    // The registry must hold the last reference. A shared_ptr kept in this test would leave the
    // flag false after the entry goes offline.
    upsert("Lua", make_entry(DomainEntryStatus::Online, make_extension("Lua", &destroyed)));
    registry_.set_domain_entry_status("Lua", DomainEntryStatus::Pending);
    // Pending still keeps the object. The pointer answered here is a temporary and is gone before
    // the next status change.
    EXPECT_NE(registry_.get_domain("Lua"), nullptr);
    registry_.set_domain_entry_status("Lua", DomainEntryStatus::Offline);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(registry_.get_domain("Lua"), nullptr);
    EXPECT_EQ(copy_of("Lua").status, DomainEntryStatus::Offline);
}

TEST_F(DomainRegistryTest, add_remote_domain_registers_an_online_remote_that_is_always_valid) {
    registry_.add_remote_domain("Remote");
    DomainEntry const entry = copy_of("Remote");
    EXPECT_EQ(entry.status, DomainEntryStatus::Online);
    EXPECT_EQ(entry.guid, kEmptyGuid);
    EXPECT_EQ(entry.extension_name, "");
    EXPECT_EQ(entry.path, "");
    EXPECT_EQ(entry.result, ResultPair());
    ASSERT_NE(entry.domain, nullptr);

    // The copied entry shares ownership of the object, so this reference stays valid for the rest
    // of the test.
    IDomain& remote = *entry.domain;
    EXPECT_TRUE(remote.is_remote());
    EXPECT_TRUE(remote.is_valid());
    EXPECT_FALSE(remote.is_host_extension());
    EXPECT_STREQ(remote.name(), "Remote");
    EXPECT_EQ(remote.remote_owner(), entry.domain.get());
    EXPECT_EQ(remote.config_owner(), nullptr);
    EXPECT_EQ(domain_extension_config(remote), nullptr);
    // Asking with all policy bits set shows that no single policy can match.
    EXPECT_FALSE(domain_has_policy(remote, ~0u));

    // No configuration behind it: no Invalid rule, and the marks it is given are ignored.
    EXPECT_EQ(remote.state(), DomainState::Initialized);
    remote.set_state(DomainState::NotRunning);
    EXPECT_EQ(remote.state(), DomainState::NotRunning);
    remote.set_auth_extension(true);
    remote.set_friendly_name("Other server");
    EXPECT_FALSE(remote.is_auth_extension());
    EXPECT_EQ(remote.friendly_name(), "");
}

TEST_F(DomainRegistryTest, add_remote_domain_for_a_name_with_an_object_changes_nothing) {
    std::shared_ptr<TestExtension> const extension = make_extension("Lua");
    upsert("Lua", make_entry(DomainEntryStatus::Online, extension, "1B2C3D4E-0000-4000-8000-000000000001"));
    DomainEntry const before = copy_of("Lua");
    registry_.add_remote_domain("Lua");
    DomainEntry const after = copy_of("Lua");
    EXPECT_EQ(after.domain, extension);
    // These fields would reveal an overwritten entry: a remote one carries the empty GUID and an
    // empty extension name.
    EXPECT_EQ(after.guid, before.guid);
    EXPECT_EQ(after.extension_name, "Ext");
    EXPECT_EQ(after.instance_id, before.instance_id);

    registry_.add_remote_domain("Remote");
    std::shared_ptr<IDomain> const remote = registry_.get_domain("Remote");
    std::string const instance = copy_of("Remote").instance_id;
    registry_.add_remote_domain("Remote");
    EXPECT_EQ(registry_.get_domain("Remote"), remote);
    EXPECT_EQ(copy_of("Remote").instance_id, instance);

    registry_.add_remote_domain(kServerDomain);
    EXPECT_EQ(registry_.list_domain_names(), (std::vector<std::string>{"Lua", "Remote"}));

    // An entry without an object (a failed or unloaded extension) is taken over.
    upsert("Gone", make_entry(DomainEntryStatus::Offline));
    registry_.add_remote_domain("Gone");
    ASSERT_NE(registry_.get_domain("Gone"), nullptr);
    EXPECT_TRUE(registry_.get_domain("Gone")->is_remote());
}

TEST_F(DomainRegistryTest, erase_and_clear_remove_entries_in_map_order) {
    for (char const* name : {"b", "a", "c", "B"}) upsert(name, make_entry(DomainEntryStatus::Offline));
    // Names sort by character code, so the capital "B" (66) comes before "a" (97).
    EXPECT_EQ(registry_.list_domain_names(), (std::vector<std::string>{"B", "a", "b", "c"}));
    {
        MutexLock const lock(registry_.mutex());
        registry_.erase("a");
        // Erasing by iterator answers the entry that follows, which lets a caller remove entries
        // while walking the map. With "a" already gone, the one after "b" is "c".
        auto const next = registry_.erase(registry_.entries().find("b"));
        EXPECT_EQ(next->first, "c");
    }
    EXPECT_EQ(registry_.list_domain_names(), (std::vector<std::string>{"B", "c"}));
    registry_.clear();
    EXPECT_TRUE(registry_.list_domain_names().empty());
    // Clearing removes the entries but leaves the server's own domain in place.
    EXPECT_NE(registry_.get_domain(kServerDomain), nullptr);
}

}  // namespace
}  // namespace OrvixSrv
