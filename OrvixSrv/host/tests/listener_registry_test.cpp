/*
 * Drives a ListenerRegistry through registration, lookup, rebinding and removal, and checks the
 * outcome from three sides: returned error values, the records that lookups yield, and the side
 * effects on a fake host and its real file handler. The registry holds two copies of its listener
 * map and runs a write once on each, so many tests end by reading both copies through a no-op
 * write and comparing them. The fake host is shared mutable state: a test changes its state,
 * domains or manifests between calls, and the registry sees the change at its next call. Listeners
 * are plain locals passed by address, and records are compared by those addresses. The last test
 * runs readers against a writing thread to show that no half-made change becomes visible.
 */
#include "host/listener_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fake_domain.h"
#include "fake_listener.h"
#include "file_handler_test_host.h"
#include "files/file_handler.h"
#include "json_values.h"

namespace OrvixSrv {
namespace {

using Testing::FakeDomain;
using Testing::json_value;

// One of the three names that is_special_name accepts. A registrar with this name needs no entry
// in the domains map.
constexpr char kStorageDomain[] = "OrvixSqliteStorage";

// Stands in for the server around the registry. Lookups are answered from public maps, and calls
// that matter to a test are counted or recorded, so a test sets fields first and inspects them
// afterwards.
class FakeRegistryHost : public IListenerRegistryHost {
public:
    HostState host_state() const override { return state; }
    std::shared_ptr<IDomain> get_domain(std::string const& name) const override {
        // The hook runs before the map is searched, so a change it makes to the domains or to a
        // domain's state already shows in the result of this same call.
        if (on_get_domain) on_get_domain(name);
        auto const found = domains.find(name);
        return found != domains.end() ? found->second : nullptr;
    }
    bool is_special_name(std::string const& name) const override {
        return name == "OrvixSrv" || name == "__REMOTESERVER" || name == kStorageDomain;
    }
    // Picks the key under which a domain's listeners are looked up. Remote domains share one key:
    // with a remote domain "R" in the map, "R" gives "__REMOTESERVER". A local or unknown name is
    // returned unchanged, and the server's own name skips the map altogether.
    std::string listener_key_for_domain(char const* name) const override {
        if (std::string(name) == "OrvixSrv") return name;
        auto const found = domains.find(name);
        return found != domains.end() && found->second->is_remote() ? "__REMOTESERVER" : name;
    }
    Value domain_manifest(std::string const& name) const override {
        // Counted before the search, so a request for a domain without a manifest counts too. A
        // test can therefore prove that the registry did not ask at all.
        ++manifest_reads;
        auto const found = manifests.find(name);
        return found != manifests.end() ? json_value(found->second) : Value();
    }
    // The pointer stays owned by the files field and is valid as long as that field keeps its
    // object.
    FileHandler* file_handler() const override { return files.get(); }
    void update_auth_extension_hint(std::string const& name) override { auth_hints.push_back(name); }
    std::shared_ptr<boost::asio::io_context> pool_context() const override { return pool; }

    HostState state = HostState::Running;
    std::map<std::string, std::shared_ptr<FakeDomain>> domains;
    std::map<std::string, std::string> manifests;  // JSON texts
    // Empty by default, and get_domain tests it before calling. A test sets it to make something
    // happen in the middle of a registration.
    std::function<void(std::string const&)> on_get_domain;
    std::shared_ptr<FileHandler> files =
        Testing::make_test_file_handler(std::make_shared<Testing::FileHandlerTestHost::State>());
    // Mutable because domain_manifest is const and still has to count.
    mutable int manifest_reads = 0;
    std::vector<std::string> auth_hints;
    // Event strands are checked against this very pointer, so it must stay the same object for the
    // whole test.
    std::shared_ptr<boost::asio::io_context> pool = std::make_shared<boost::asio::io_context>();
};

using TestListener = OrvixSrv::Testing::FakeListener;

// Registers another listener from inside its own registration, the first time the registry asks its type.
class ReentrantListener : public IOrvixSrvListener {
public:
    // Keeps a reference and a raw pointer without owning either, so the registry and the other
    // listener must outlive this object.
    ReentrantListener(ListenerRegistry& registry, IOrvixSrvListener* other) : registry_(registry), other_(other) {}
    ListenerType type() const override {
        // The optional is filled after the first nested attempt, so later calls of type() only
        // return the type. Without this check each query would attempt another registration and
        // overwrite the first result.
        if (!nested_result) nested_result = registry_.register_listener(Context("A"), other_, nullptr, nullptr);
        return ListenerType::Request;
    }

    // Stays empty until type() has been called, which keeps "never asked" apart from any real
    // error value. Mutable because type() is const.
    mutable std::optional<ErrorValue> nested_result;

private:
    ListenerRegistry& registry_;
    IOrvixSrvListener* other_;
};

// What makes two records the same one; both copies of the registry must agree on it.
using RecordKey = std::tuple<ListenerType, std::string, std::string, IOrvixSrvListener*, IDomain*, IDomain*,
                             StrandWithKeepalive*, std::vector<ConfigListenerSetting>*, bool>;

// Reduces a map to comparable keys. Domains, owners, strands and settings enter as addresses, so
// two records with equal contents but separately created objects count as different.
std::map<ListenerType, std::vector<RecordKey>> summary(ListenerMap const& map) {
    std::map<ListenerType, std::vector<RecordKey>> keys;
    for (auto const& [type, records] : map) {
        // Creates the entry before the records are read, so a type whose record list is empty
        // still shows up. The tests on emptied and left-over keys depend on this.
        auto& out = keys[type];
        for (Listener const& r : records) {
            out.emplace_back(r.type, r.name, r.registrar, r.listener, r.domain.get(), r.owner.get(), r.strand.get(),
                             r.config_settings.get(), r.handle_diagnostics);
        }
    }
    return keys;
}

class ListenerRegistryTest : public ::testing::Test {
protected:
    // The two domains differ in state on purpose: both may register, but only the initialised "A"
    // shows up in a lookup over all domains.
    ListenerRegistryTest() {
        add_domain("A", DomainState::Initialized);
        add_domain("B", DomainState::Loaded);
    }

    // Replaces a domain of the same name if there is one. The returned pointer is the object the
    // host hands out, so changing it later changes what the registry sees.
    std::shared_ptr<FakeDomain> add_domain(std::string const& name, DomainState state, bool remote = false) {
        auto domain = std::make_shared<FakeDomain>(name, state, remote);
        host.domains[name] = domain;
        return domain;
    }

    ErrorValue add(char const* registrar, IOrvixSrvListener* listener, char const* name = nullptr,
                   Value const* settings = nullptr) {
        return registry.register_listener(Context(registrar), listener, name, settings);
    }

    // Both copies, read through a write that changes nothing; they must be equal.
    std::map<ListenerType, std::vector<RecordKey>> both_copies() {
        std::vector<std::map<ListenerType, std::vector<RecordKey>>> copies;
        // The write calls this function once per copy, so two summaries are collected. Going
        // through a write is what reaches both copies, since a lookup returns the records of one.
        registry.write([&](ListenerMap* map, UpdateIndex) {
            copies.push_back(summary(*map));
            return ErrorValue::SUCCESS;
        });
        EXPECT_EQ(copies.size(), 2u);
        EXPECT_EQ(copies.front(), copies.back()) << "the two copies differ";
        return copies.front();
    }

    // Declared before the registry because the registry is constructed from it and goes on asking
    // it. Members are destroyed in reverse order, so the registry goes first.
    FakeRegistryHost host;
    ListenerRegistry registry{host};
};

// One row of the registration table. The first field is the trace label that identifies the row
// when it fails.
struct RegisterCase {
    char const* what;
    HostState state;
    char const* registrar;
    ListenerType type;
    char const* name;      // null: under the registrar's name
    char const* settings;  // JSON text; null: no settings
    ErrorValue expected;
};

// Rows with two faults at once fix the order of the checks. A request listener under "B" on a
// stopped host gives SHUTDOWN, not NOT_IMPLEMENTED, so the host state comes first. Under the
// unknown name "X" it gives NOT_IMPLEMENTED, so the name comes before the domain. A config
// listener of the unloaded "N" with settings 7 gives UNEXPECTED, so the domain comes before the
// settings.
TEST_F(ListenerRegistryTest, registration_results_follow_the_order_of_the_checks) {
    add_domain("N", DomainState::NotLoaded);
    add_domain("U", DomainState::Unloading);
    add_domain("I", DomainState::Invalid);
    add_domain("D", DomainState::Disabled);
    using enum ListenerType;
    // Created and Stopping hosts still accept listeners; Stopped and Failed ones do not. Settings
    // are judged by type: config listeners want a vector, event listeners an object whose
    // handleDiagnostics, if present, is a boolean, and a request listener succeeds even with 5.
    RegisterCase const cases[] = {
        {"stopped host", HostState::Stopped, "A", Config, nullptr, nullptr, ErrorValue::SHUTDOWN},
        {"failed start", HostState::Failed, "A", Request, nullptr, nullptr, ErrorValue::SHUTDOWN},
        {"state checked before the name", HostState::Stopped, "A", Request, "B", nullptr, ErrorValue::SHUTDOWN},
        {"created host", HostState::Created, "A", Config, nullptr, nullptr, ErrorValue::SUCCESS},
        {"stopping host", HostState::Stopping, "A", Shutdown, nullptr, nullptr, ErrorValue::SUCCESS},
        {"request listener under B", HostState::Running, "A", Request, "B", nullptr, ErrorValue::NOT_IMPLEMENTED},
        {"event listener under B", HostState::Running, "A", Event, "B", nullptr, ErrorValue::NOT_IMPLEMENTED},
        {"request listener under OrvixSrv", HostState::Running, "A", Request, "OrvixSrv", nullptr,
         ErrorValue::NOT_IMPLEMENTED},
        {"name checked before the domain", HostState::Running, "A", Request, "X", nullptr, ErrorValue::NOT_IMPLEMENTED},
        {"subscription listener under B", HostState::Running, "A", Subscription, "B", nullptr, ErrorValue::SUCCESS},
        {"config listener under an unknown name", HostState::Running, "A", Config, "X", nullptr,
         ErrorValue::UNEXPECTED},
        {"unknown registrar", HostState::Running, "X", Request, nullptr, nullptr, ErrorValue::UNEXPECTED},
        {"not loaded", HostState::Running, "N", Request, nullptr, nullptr, ErrorValue::UNEXPECTED},
        {"unloading", HostState::Running, "U", Request, nullptr, nullptr, ErrorValue::UNEXPECTED},
        {"stored state invalid", HostState::Running, "I", Request, nullptr, nullptr, ErrorValue::UNEXPECTED},
        {"disabled", HostState::Running, "D", Request, nullptr, nullptr, ErrorValue::UNEXPECTED},
        {"domain checked before the settings", HostState::Running, "N", Config, nullptr, "7", ErrorValue::UNEXPECTED},
        {"server domain", HostState::Running, "OrvixSrv", Request, nullptr, nullptr, ErrorValue::SUCCESS},
        {"storage domain", HostState::Running, kStorageDomain, Shutdown, nullptr, nullptr, ErrorValue::SUCCESS},
        {"remote servers", HostState::Running, "__REMOTESERVER", Request, nullptr, nullptr, ErrorValue::SUCCESS},
        {"config settings an object", HostState::Running, "A", Config, nullptr, R"({"flags":1})",
         ErrorValue::INVALID_TYPE},
        {"config settings a text", HostState::Running, "A", Config, nullptr, R"("x")", ErrorValue::INVALID_TYPE},
        {"config settings empty", HostState::Running, "A", Config, nullptr, "[]", ErrorValue::SUCCESS},
        {"event settings a vector", HostState::Running, "A", Event, nullptr, "[]", ErrorValue::INVALID_TYPE},
        {"handleDiagnostics a number", HostState::Running, "A", Event, nullptr, R"({"handleDiagnostics":1})",
         ErrorValue::INVALID_TYPE},
        {"handleDiagnostics null", HostState::Running, "A", Event, nullptr, R"({"handleDiagnostics":null})",
         ErrorValue::INVALID_TYPE},
        {"event settings empty", HostState::Running, "A", Event, nullptr, "{}", ErrorValue::SUCCESS},
        {"settings of a request listener are not read", HostState::Running, "A", Request, nullptr, "5",
         ErrorValue::SUCCESS},
    };
    for (RegisterCase const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own host and registry, so a record or file-handler entry from one row
        // cannot influence the next. The domain objects themselves are shared, because copying the
        // map copies pointers.
        FakeRegistryHost fresh;
        fresh.domains = host.domains;
        fresh.state = c.state;
        ListenerRegistry r(fresh);
        TestListener listener(c.type);
        // Rows without settings text pass a null pointer below rather than the address of an empty
        // value, so "no settings" stays distinct from "settings of the wrong type".
        Value const settings = c.settings != nullptr ? json_value(c.settings) : Value();
        EXPECT_EQ(r.register_listener(Context(c.registrar), &listener, c.name, c.settings ? &settings : nullptr),
                  c.expected);
        // Refused registrations leave no record behind.
        std::string const key = c.name != nullptr ? c.name : c.registrar;
        // The record is filed under the given name, or under the registrar if there is none. The
        // subscription listener that "A" registers under "B" is therefore looked for under "B".
        EXPECT_EQ(r.get_listeners(c.type, key.c_str()).size(), c.expected == ErrorValue::SUCCESS ? 1u : 0u);
    }
}

TEST_F(ListenerRegistryTest, a_listener_is_registered_once_per_type) {
    TestListener listener(ListenerType::Request);
    EXPECT_EQ(add("A", nullptr), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(add("A", &listener), ErrorValue::SUCCESS);
    // The second attempt is refused and adds nothing; the size check below still finds one record.
    EXPECT_EQ(add("A", &listener), ErrorValue::UNIQUE);
    EXPECT_EQ(registry.get_listeners(ListenerType::Request, "A").size(), 1u);

    registry.unregister_listener(&listener);
    EXPECT_TRUE(registry.get_listeners(ListenerType::Request, "A").empty());
    // Removing the last record of a type must also remove the type's key from both copies,
    // otherwise the summary would hold an entry with an empty list.
    EXPECT_TRUE(both_copies().empty()) << "the emptied key stays";
    // The duplicate check looks at current records only, so a listener that was removed can come
    // back.
    EXPECT_EQ(add("A", &listener), ErrorValue::SUCCESS);
    EXPECT_EQ(registry.get_listeners(ListenerType::Request, "A").size(), 1u);

    // Unregistering what is not registered, or after the host has stopped, changes nothing.
    TestListener other(ListenerType::Request);
    registry.unregister_listener(&other);
    registry.unregister_listener(nullptr);
    // From here on the removal is ignored and the record stays, while lookups go on working on the
    // stopped host.
    host.state = HostState::Stopped;
    registry.unregister_listener(&listener);
    EXPECT_EQ(registry.get_listeners(ListenerType::Request, "A").size(), 1u);
}

TEST_F(ListenerRegistryTest, registering_from_inside_a_write_is_refused) {
    TestListener registered(ListenerType::Request);
    TestListener nested(ListenerType::Request);
    ASSERT_EQ(add("A", &registered), ErrorValue::SUCCESS);
    std::vector<ErrorValue> nested_results;
    // The write runs this function for both copies, so it collects two results per pass, four in
    // all. The outer write still succeeds because it reports what the function returns, not what
    // happened to the nested calls.
    EXPECT_EQ(registry.write([&](ListenerMap*, UpdateIndex) {
        nested_results.push_back(add("A", &nested));
        // No result is collected from this call. That it did nothing is shown by the record of the
        // registered listener still being there after the write.
        registry.unregister_listener(&registered);
        nested_results.push_back(registry.unregister_domain_listeners("A"));
        return ErrorValue::SUCCESS;
    }),
              ErrorValue::SUCCESS);
    EXPECT_THAT(nested_results, ::testing::Each(ErrorValue::RECURSION));
    std::vector<Listener> const left = registry.get_listeners(ListenerType::Request, "A");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].listener, &registered);

    // Code that the registration itself calls cannot register either.
    ReentrantListener reentrant(registry, &nested);
    EXPECT_EQ(add("A", &reentrant), ErrorValue::SUCCESS);
    // The refusal of the inner call does not spoil the outer one: the count below is two, the
    // first listener and the reentrant one, without the nested listener.
    EXPECT_EQ(reentrant.nested_result, ErrorValue::RECURSION);
    EXPECT_EQ(registry.get_listeners(ListenerType::Request, "A").size(), 2u);
}

// For a record filed under an ordinary domain, both domain and owner are that domain, even if
// another one registered it. Under a special name the domain is null, and the owner is the
// registrar's domain if the registrar is an ordinary, known one.
TEST_F(ListenerRegistryTest, records_name_the_domain_and_the_owner_that_guard_the_calls) {
    auto const a = host.domains["A"];
    auto const b = host.domains["B"];
    TestListener config_for_b(ListenerType::Config);
    TestListener config_for_server(ListenerType::Config);
    TestListener storage_config(ListenerType::Config);
    TestListener stranger_config(ListenerType::Config);
    ASSERT_EQ(add("A", &config_for_b, "B"), ErrorValue::SUCCESS);
    ASSERT_EQ(add("A", &config_for_server, "OrvixSrv"), ErrorValue::SUCCESS);
    ASSERT_EQ(add(kStorageDomain, &storage_config, "OrvixSrv"), ErrorValue::SUCCESS);
    // The registrar is not checked against the domain registry when the name is special.
    ASSERT_EQ(add("Z", &stranger_config, "OrvixSrv"), ErrorValue::SUCCESS);

    std::vector<Listener> const under_b = registry.get_listeners(ListenerType::Config, "B");
    ASSERT_EQ(under_b.size(), 1u);
    EXPECT_EQ(under_b[0].name, "B");
    EXPECT_EQ(under_b[0].registrar, "A");
    EXPECT_EQ(under_b[0].domain, b);
    EXPECT_EQ(under_b[0].owner, b);
    // The record is filed under the target name alone, so the registrar's own list stays empty.
    EXPECT_TRUE(registry.get_listeners(ListenerType::Config, "A").empty());

    std::vector<Listener> const server = registry.get_listeners(ListenerType::Config, "OrvixSrv");
    // The records come back in the order of registration, which the indexed checks below rely on.
    ASSERT_EQ(server.size(), 3u);
    EXPECT_EQ(server[0].listener, &config_for_server);
    EXPECT_EQ(server[0].domain, nullptr);
    EXPECT_EQ(server[0].owner, a);
    EXPECT_EQ(server[1].owner, nullptr) << "a special registrar owns nothing";
    EXPECT_EQ(server[2].owner, nullptr) << "an unknown registrar owns nothing";
    both_copies();
}

// A lookup without a name filters by the state of each record's domain; a lookup by name does not.
// Records under special names have no domain and pass the filter.
TEST_F(ListenerRegistryTest, listeners_of_all_domains_leave_out_domains_that_are_not_initialised) {
    add_domain("C", DomainState::Initialized)->invalid_configuration = true;
    auto const remote = add_domain("R", DomainState::Initialized, /*remote=*/true);
    TestListener of_a(ListenerType::Request), of_b(ListenerType::Request), of_c(ListenerType::Request),
        of_server(ListenerType::Request), of_remote_servers(ListenerType::Request);
    // C's stored state lets it register although its configuration is invalid.
    for (auto [registrar, listener] :
         {std::pair{"B", &of_b}, std::pair{"A", &of_a}, std::pair{"C", &of_c}, std::pair{"OrvixSrv", &of_server},
          std::pair{"__REMOTESERVER", &of_remote_servers}}) {
        ASSERT_EQ(add(registrar, listener), ErrorValue::SUCCESS) << registrar;
    }
    auto const listeners_of = [](std::vector<Listener> const& records) {
        std::vector<IOrvixSrvListener*> out;
        for (Listener const& r : records) out.push_back(r.listener);
        return out;
    };
    using Ptrs = std::vector<IOrvixSrvListener*>;
    // Registration ran B, A, C, server, remote servers. B is merely loaded and C has an invalid
    // configuration, so both drop out and the other three keep their order. The lookups by name
    // below still find B and C.
    EXPECT_EQ(listeners_of(registry.get_listeners(ListenerType::Request, nullptr)),
              (Ptrs{&of_a, &of_server, &of_remote_servers}));
    EXPECT_EQ(listeners_of(registry.get_listeners(ListenerType::Request, "B")), (Ptrs{&of_b}));
    EXPECT_EQ(listeners_of(registry.get_listeners(ListenerType::Request, "C")), (Ptrs{&of_c}));
    // Nothing was registered under "R". The host maps this remote domain to the shared key, which
    // leads to the listener for remote servers.
    EXPECT_EQ(listeners_of(registry.get_listeners(ListenerType::Request, "R")), (Ptrs{&of_remote_servers}));
    EXPECT_EQ(listeners_of(registry.get_listeners(ListenerType::Request, "OrvixSrv")), (Ptrs{&of_server}));
    EXPECT_TRUE(registry.get_listeners(ListenerType::Event, nullptr).empty());

    // The asynchronous request listeners of a domain win over its synchronous ones.
    TestListener async_of_a(ListenerType::AsyncRequest);
    ASSERT_EQ(add("A", &async_of_a), ErrorValue::SUCCESS);
    std::vector<ListenerType> const request_types{ListenerType::AsyncRequest, ListenerType::Request};
    // The types are tried in the order given, and the first one with listeners supplies the whole
    // result. "A" has an asynchronous listener, so its synchronous one is left out; "B" has none
    // and falls through to the second type.
    EXPECT_EQ(listeners_of(registry.get_listeners_of_types(request_types, "A")), (Ptrs{&async_of_a}));
    EXPECT_EQ(listeners_of(registry.get_listeners_of_types(request_types, "B")), (Ptrs{&of_b}));
    EXPECT_TRUE(registry.get_listeners_of_types({ListenerType::Auth, ListenerType::Event}, "A").empty());
}

TEST_F(ListenerRegistryTest, config_settings_keep_the_well_formed_entries) {
    // Of the six entries only the first survives, and its paths lose the number 5, leaving "A" and
    // "B". The others fail one by one: 7 is no object, the third lacks flags, the fourth lacks
    // paths, the fifth has flags as text and the sixth has paths as text. Malformed entries are
    // skipped without failing the registration.
    Value const settings = json_value(
        R"([{"flags":3,"paths":["A",5,"B"]},7,{"paths":[]},{"flags":1},{"flags":"2","paths":[]},{"flags":4,"paths":"C"}])");
    TestListener with_settings(ListenerType::Config), without(ListenerType::Config);
    ASSERT_EQ(add("A", &with_settings, nullptr, &settings), ErrorValue::SUCCESS);
    ASSERT_EQ(add("A", &without), ErrorValue::SUCCESS);

    std::vector<Listener> const records = registry.get_listeners(ListenerType::Config, "A");
    ASSERT_EQ(records.size(), 2u);
    ASSERT_NE(records[0].config_settings, nullptr);
    ASSERT_EQ(records[0].config_settings->size(), 1u);
    EXPECT_EQ(records[0].config_settings->front().flags, 3);
    EXPECT_EQ(records[0].config_settings->front().paths, (std::vector<std::string>{"A", "B"}));
    // A registration without settings leaves this pointer null, so code that reads it must test it
    // first.
    EXPECT_EQ(records[1].config_settings, nullptr);
}

TEST_F(ListenerRegistryTest, event_listeners_get_their_setting_and_one_strand_in_both_copies) {
    Value const diagnostics = json_value(R"({"handleDiagnostics":true})");
    Value const empty = json_value("{}");
    TestListener handles(ListenerType::Event), plain(ListenerType::Event);
    ASSERT_EQ(add("A", &handles, nullptr, &diagnostics), ErrorValue::SUCCESS);
    ASSERT_EQ(add("A", &plain, nullptr, &empty), ErrorValue::SUCCESS);

    std::vector<Listener> const records = registry.get_listeners(ListenerType::Event, "A");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].handle_diagnostics);
    // An object without handleDiagnostics is valid and means false.
    EXPECT_FALSE(records[1].handle_diagnostics);
    ASSERT_NE(records[0].strand, nullptr);
    EXPECT_EQ(records[0].strand->io_context, host.pool);
    // Each event listener has a strand of its own, so the order of one listener's events does not
    // tie it to another's, although both strands run on the host's pool.
    EXPECT_NE(records[0].strand, records[1].strand);
    // A listener's events stay in order only if every reader, whichever copy it reads, finds the same strand.
    both_copies();
}

TEST_F(ListenerRegistryTest, a_registration_decides_once_for_both_copies) {
    // The domain starts unloading while the registration is under way, after the first pass has looked it
    // up: a second look-up would find it Unloading and refuse on one copy only.
    auto const a = host.domains["A"];
    int lookups = 0;
    host.on_get_domain = [&](std::string const& name) {
        // The counter moves only for "A". The first look-up finds the domain initialised; from the
        // second on, the state flips before the host returns the domain. A registration that asked
        // again for the second copy would be refused there and leave the copies unequal.
        if (name == "A" && ++lookups > 1) a->set_state(DomainState::Unloading);
    };
    TestListener listener(ListenerType::Request);
    EXPECT_EQ(add("A", &listener), ErrorValue::SUCCESS);
    EXPECT_EQ(both_copies()[ListenerType::Request].size(), 1u);
}

// The registry keeps each of these listeners, while the file handler keeps one export entry and
// one HTTP entry per domain, and the first registration wins. Http and AsyncHttp share the HTTP
// entry, so the asynchronous listener registered last does not replace the synchronous one.
TEST_F(ListenerRegistryTest, export_and_http_listeners_reach_the_file_handler_once_per_domain) {
    TestListener first_export(ListenerType::Export), second_export(ListenerType::Export);
    TestListener http(ListenerType::Http), async_http(ListenerType::AsyncHttp);
    for (IOrvixSrvListener* listener :
         std::initializer_list<IOrvixSrvListener*>{&first_export, &second_export, &http, &async_http}) {
        ASSERT_EQ(add("A", listener), ErrorValue::SUCCESS);
    }
    EXPECT_EQ(registry.get_listeners(ListenerType::Export, "A").size(), 2u);
    std::optional<Listener> const exported = host.files->find_export_listener("A");
    ASSERT_TRUE(exported.has_value());
    EXPECT_EQ(exported->listener, &first_export);
    std::optional<Listener> const routed = host.files->find_http_listener("A");
    ASSERT_TRUE(routed.has_value());
    EXPECT_EQ(routed->listener, &http);

    // Unregistering one listener leaves its file-handler entry; only the domain's removal takes it.
    registry.unregister_listener(&first_export);
    // The registry no longer has a record for this listener, yet the file handler still returns
    // its address. The listener object must therefore live longer than its own registration.
    EXPECT_EQ(host.files->find_export_listener("A")->listener, &first_export);
}

TEST_F(ListenerRegistryTest, script_listeners_are_bound_to_the_file_extensions_of_the_manifest) {
    // Two of the four entries are usable: the second has a number as its extension and the third
    // has no fileExtension at all. Both are passed over, and the valid entry after them is still
    // bound.
    host.manifests["A"] =
        R"({"fileExtensions":[{"fileExtension":".lua"},{"fileExtension":5},{"other":1},{"fileExtension":".luap"}]})";
    TestListener script(ListenerType::Script);
    ASSERT_EQ(add("A", &script), ErrorValue::SUCCESS);
    EXPECT_EQ(host.manifest_reads, 1) << "the script step runs on the first pass only";
    for (char const* extension : {".lua", ".luap"}) {
        std::optional<FileHandler::ScriptListener> const found = host.files->find_script_listener(extension);
        ASSERT_TRUE(found.has_value()) << extension;
        EXPECT_EQ(found->domain, "A");
        EXPECT_EQ(found->listener.listener, &script);
    }
    EXPECT_EQ(registry.get_listeners(ListenerType::Script, "A").size(), 1u);

    // Under a special name there is no manifest to ask.
    TestListener server_script(ListenerType::Script);
    ASSERT_EQ(add("OrvixSrv", &server_script), ErrorValue::SUCCESS);
    // The count is unchanged from above, so registering under the server's name succeeded without
    // reading a manifest.
    EXPECT_EQ(host.manifest_reads, 1);
}

TEST_F(ListenerRegistryTest, auth_listeners_mark_their_domain) {
    TestListener auth(ListenerType::Auth), server_auth(ListenerType::Auth);
    ASSERT_EQ(add("A", &auth), ErrorValue::SUCCESS);
    EXPECT_TRUE(host.domains["A"]->is_auth_extension());
    EXPECT_FALSE(host.domains["B"]->is_auth_extension());
    // The number of hints is left open, but there must be at least one. The emptiness check is
    // needed because Each also accepts an empty vector.
    EXPECT_THAT(host.auth_hints, ::testing::AllOf(::testing::Not(::testing::IsEmpty()), ::testing::Each("A")));

    // Drops the hints from "A", so that the check below speaks only about the server registration.
    host.auth_hints.clear();
    ASSERT_EQ(add("OrvixSrv", &server_auth), ErrorValue::SUCCESS);
    EXPECT_TRUE(host.auth_hints.empty());
}

// Removal goes by registrar as well as by name: the config listener that "A" filed under "B"
// disappears too, while B's own records and file entries stay.
TEST_F(ListenerRegistryTest, removing_a_domain_takes_its_records_its_file_entries_and_empty_keys) {
    host.manifests["A"] = R"({"fileExtensions":[{"fileExtension":".lua"}]})";
    host.manifests["B"] = R"({"fileExtensions":[{"fileExtension":".py"}]})";
    TestListener a_config(ListenerType::Config), a_config_for_b(ListenerType::Config), a_export(ListenerType::Export),
        a_http(ListenerType::AsyncHttp), a_script(ListenerType::Script), a_request(ListenerType::Request);
    TestListener b_config(ListenerType::Config), b_export(ListenerType::Export), b_script(ListenerType::Script),
        b_http(ListenerType::Http);
    // A refused event listener leaves its key, empty.
    Value const vector_settings = json_value("[]");
    TestListener a_refused_event(ListenerType::Event);
    ASSERT_EQ(add("A", &a_refused_event, nullptr, &vector_settings), ErrorValue::INVALID_TYPE);
    // Confirms the starting point: both copies hold the event key with no records. Removing the
    // domain has to clear this key as well, though no record leads to it.
    ASSERT_EQ(both_copies().count(ListenerType::Event), 1u);

    ASSERT_EQ(add("B", &b_config), ErrorValue::SUCCESS);
    for (auto* listener : {&a_config, &a_export, &a_http, &a_script, &a_request}) {
        ASSERT_EQ(add("A", listener), ErrorValue::SUCCESS);
    }
    ASSERT_EQ(add("A", &a_config_for_b, "B"), ErrorValue::SUCCESS);
    for (auto* listener : {&b_export, &b_script, &b_http}) ASSERT_EQ(add("B", listener), ErrorValue::SUCCESS);

    EXPECT_EQ(registry.unregister_domain_listeners("A"), ErrorValue::SUCCESS);

    auto const copies = both_copies();
    std::vector<ListenerType> keys;
    for (auto const& [type, records] : copies) keys.push_back(type);
    // Event was empty beforehand, and Request and AsyncHttp held records of "A" alone, so these
    // three keys vanish. The expected list follows the order of the ListenerType values, since the
    // summary is a sorted map.
    EXPECT_EQ(keys, (std::vector<ListenerType>{ListenerType::Config, ListenerType::Script, ListenerType::Export,
                                               ListenerType::Http}));
    std::vector<Listener> const b_configs = registry.get_listeners(ListenerType::Config, "B");
    ASSERT_EQ(b_configs.size(), 1u);
    EXPECT_EQ(b_configs[0].listener, &b_config);

    EXPECT_FALSE(host.files->find_export_listener("A").has_value());
    EXPECT_FALSE(host.files->find_http_listener("A").has_value());
    EXPECT_FALSE(host.files->find_script_listener(".lua").has_value());
    EXPECT_EQ(host.files->find_export_listener("B")->listener, &b_export);
    EXPECT_EQ(host.files->find_http_listener("B")->listener, &b_http);
    EXPECT_EQ(host.files->find_script_listener(".py")->listener.listener, &b_script);
}

// Rebinding selects records by the name they are filed under, not by registrar. The config
// listener that "B" filed under "A" moves to the new domain, while the one that "A" filed under
// the server's name keeps the old domain as its owner.
TEST_F(ListenerRegistryTest, rebinding_points_the_records_of_a_name_to_the_new_domain) {
    auto const old_a = host.domains["A"];
    TestListener a_request(ListenerType::Request), b_config_for_a(ListenerType::Config),
        a_config_for_server(ListenerType::Config), b_request(ListenerType::Request);
    ASSERT_EQ(add("A", &a_request), ErrorValue::SUCCESS);
    ASSERT_EQ(add("B", &b_config_for_a, "A"), ErrorValue::SUCCESS);
    ASSERT_EQ(add("A", &a_config_for_server, "OrvixSrv"), ErrorValue::SUCCESS);
    ASSERT_EQ(add("B", &b_request), ErrorValue::SUCCESS);

    // This object is not put into the host's map, so the records can only have got it from the
    // argument of the rebind call.
    auto const new_a = std::make_shared<FakeDomain>("A", DomainState::Loaded, false);
    EXPECT_EQ(registry.rebind_domain_listeners("A", new_a), ErrorValue::SUCCESS);
    for (ListenerType type : {ListenerType::Request, ListenerType::Config}) {
        for (Listener const& record : registry.get_listeners(type, "A")) {
            EXPECT_EQ(record.domain, new_a);
            EXPECT_EQ(record.owner, new_a);
        }
    }
    EXPECT_EQ(registry.get_listeners(ListenerType::Request, "B")[0].domain, host.domains["B"]);
    EXPECT_EQ(registry.get_listeners(ListenerType::Config, "OrvixSrv")[0].owner, old_a) << "filed under another name";

    // The owner follows only where it is the domain of the rebound name.
    auto const server = std::make_shared<FakeDomain>("OrvixSrv", DomainState::Initialized, false);
    EXPECT_EQ(registry.rebind_domain_listeners("OrvixSrv", server), ErrorValue::SUCCESS);
    Listener const rebound = registry.get_listeners(ListenerType::Config, "OrvixSrv")[0];
    EXPECT_EQ(rebound.domain, server);
    // The record's domain was null and becomes the server domain. Its owner was A's old domain,
    // not the one being replaced, so it stays.
    EXPECT_EQ(rebound.owner, old_a);
    both_copies();
}

TEST_F(ListenerRegistryTest, readers_see_the_state_before_or_after_each_registration) {
    constexpr int kListeners = 8;
    constexpr int kCycles = 120;
    constexpr int kReaders = 4;
    std::vector<std::unique_ptr<TestListener>> listeners;
    // Filled completely before the first thread starts and only searched afterwards, so the
    // readers need no lock for it.
    std::map<IOrvixSrvListener*, int> position;
    for (int i = 0; i < kListeners; ++i) {
        listeners.push_back(std::make_unique<TestListener>(ListenerType::Config));
        position[listeners.back().get()] = i;
    }
    auto const a = host.domains["A"];

    // Registration appends and unregistration removes from the front, so every whole state is a run of
    // consecutive listeners that starts at the first or ends at the last.
    std::atomic<bool> done{false};
    // The readers count violations here instead of asserting, and the main thread judges the total
    // once they have finished.
    std::atomic<int> bad{0};
    std::atomic<int64_t> reads{0};
    std::atomic<int> started{0};
    auto const reader = [&](char const* domain) {
        started.fetch_add(1);
        while (!done.load()) {
            // The result is the reader's own vector, so the checks below work on one fixed state
            // while the writer moves on.
            std::vector<Listener> const seen = registry.get_listeners(ListenerType::Config, domain);
            reads.fetch_add(1);
            // No records is a legal state too: it occurs before the first registration and between
            // two cycles.
            if (seen.empty()) continue;
            int previous = -1;
            bool whole = true;
            for (Listener const& record : seen) {
                auto const found = position.find(record.listener);
                // The first record may have any position, hence the test for previous >= 0. After
                // that each position must be exactly one higher, so a gap, a repeat or a swap
                // marks the state as torn.
                if (found == position.end() || record.name != "A" || record.registrar != "A" || record.domain != a ||
                    record.owner != a || (previous >= 0 && found->second != previous + 1)) {
                    whole = false;
                    break;
                }
                previous = found->second;
            }
            int const first = position.at(seen.front().listener);
            // Positions 0, 1, 2 are a registration under way and 5, 6, 7 a removal under way, so
            // both pass. Positions 2, 3, 4 touch neither end and could not arise from whole steps,
            // so they count as bad.
            if (!whole || (first != 0 && previous != kListeners - 1)) bad.fetch_add(1);
        }
    };
    std::vector<std::thread> readers;
    // Half the readers look up by name and half over all domains, so both lookup paths run against
    // the writer.
    for (int i = 0; i < kReaders; ++i) readers.emplace_back(reader, i % 2 == 0 ? "A" : nullptr);

    while (started.load() < kReaders) std::this_thread::yield();
    // Failures are counted rather than asserted on the spot. An ASSERT would return from the test
    // while the threads are still joinable, and destroying a joinable thread ends the process.
    int failed_registrations = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        for (auto const& listener : listeners) {
            if (add("A", listener.get()) != ErrorValue::SUCCESS) ++failed_registrations;
        }
        // Runs in the same order as the registrations. The reader's rule depends on this: removing
        // in another order would leave legal states that it reports as bad.
        for (auto const& listener : listeners) registry.unregister_listener(listener.get());
    }
    done = true;
    // The threads use locals of this test by reference, so they must finish before the test
    // returns and before the counters are judged.
    for (std::thread& thread : readers) thread.join();
    EXPECT_EQ(failed_registrations, 0);
    EXPECT_EQ(bad.load(), 0);
    // Shows that the readers really ran alongside the writer; with hardly any reads, a bad count
    // of zero would prove little.
    EXPECT_GT(reads.load(), kCycles);
    EXPECT_TRUE(both_copies().empty());
}

}  // namespace
}  // namespace OrvixSrv
