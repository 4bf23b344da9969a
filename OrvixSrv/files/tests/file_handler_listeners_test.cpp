/*
 * Checks the tables in which FileHandler keeps its listeners: export and HTTP listeners by domain,
 * script listeners by file extension. The tests fill a new handler with records from `record_of`,
 * then look entries up and compare the stored pointer or domain. The listeners are made-up
 * addresses, so nothing here may call one. Between them the tests fix which registration wins,
 * what removing a domain takes along and how a file extension is matched.
 */
#include <gtest/gtest.h>

#include <string>

#include "file_handler_test_host.h"
#include "files/file_handler.h"

namespace OrvixSrv {
namespace {

Listener record_of(std::string const& domain, ListenerType type, IOrvixSrvListener* listener) {
    Listener record;
    record.name = domain;
    record.registrar = domain;
    record.type = type;
    record.listener = listener;
    return record;
}

// Only its address is used.
IOrvixSrvListener* fake(int index) { return reinterpret_cast<IOrvixSrvListener*>(0x1000 + 0x10 * index); }

// Each call creates its own host state, so entries made in one test cannot show up in another.
std::shared_ptr<FileHandler> tables() {
    return Testing::make_test_file_handler(std::make_shared<Testing::FileHandlerTestHost::State>());
}

}  // namespace

TEST(FileHandlerListeners, a_domain_keeps_its_first_export_and_http_listener) {
    std::shared_ptr<FileHandler> const handler = tables();
    // A plain reference for short calls; `handler` owns the object and has to stay in scope as
    // long as `files` is used.
    FileHandler& files = *handler;
    EXPECT_TRUE(files.insert_export_listener("A", record_of("A", ListenerType::Export, fake(1))));
    EXPECT_FALSE(files.insert_export_listener("A", record_of("A", ListenerType::Export, fake(2))));
    EXPECT_TRUE(files.insert_http_listener("A", record_of("A", ListenerType::AsyncHttp, fake(3))));
    // AsyncHttp and Http share the one HTTP place of a domain, so a listener of the other type is
    // refused too.
    EXPECT_FALSE(files.insert_http_listener("A", record_of("A", ListenerType::Http, fake(4))));
    // fake(1) is 0x1010 and fake(2) is 0x1020, so the pointer shows that the refused insert did
    // not overwrite the first.
    EXPECT_EQ(files.find_export_listener("A")->listener, fake(1));
    EXPECT_EQ(files.find_http_listener("A")->listener, fake(3));
    EXPECT_FALSE(files.find_export_listener("B").has_value());
    EXPECT_FALSE(files.find_http_listener("B").has_value());

    files.erase_http_listener("A");
    EXPECT_FALSE(files.find_http_listener("A").has_value());
    // The record refused above is accepted now: erasing really frees the domain's place.
    EXPECT_TRUE(files.insert_http_listener("A", record_of("A", ListenerType::Http, fake(4))));
}

TEST(FileHandlerListeners, removing_a_domain_takes_its_script_and_export_listeners) {
    std::shared_ptr<FileHandler> const handler = tables();
    FileHandler& files = *handler;
    files.add_script_listener(".lua", "A", record_of("A", ListenerType::Script, fake(1)));
    // The same listener under a second extension: the removal must take out all entries of the
    // domain, not stop at the first match.
    files.add_script_listener(".luap", "A", record_of("A", ListenerType::Script, fake(1)));
    files.add_script_listener(".py", "B", record_of("B", ListenerType::Script, fake(2)));
    // The first registration for a file extension keeps it.
    files.add_script_listener(".py", "C", record_of("C", ListenerType::Script, fake(3)));
    files.insert_export_listener("A", record_of("A", ListenerType::Export, fake(4)));
    files.insert_export_listener("B", record_of("B", ListenerType::Export, fake(5)));
    files.insert_http_listener("A", record_of("A", ListenerType::Http, fake(6)));

    files.remove_domain_listeners("A");
    EXPECT_FALSE(files.find_script_listener(".lua").has_value());
    EXPECT_FALSE(files.find_script_listener(".luap").has_value());
    EXPECT_FALSE(files.find_export_listener("A").has_value());
    ASSERT_TRUE(files.find_script_listener(".py").has_value());
    EXPECT_EQ(files.find_script_listener(".py")->domain, "B");
    // Domain B is the control; its script and export entries must survive the removal of A.
    EXPECT_EQ(files.find_export_listener("B")->listener, fake(5));
    EXPECT_EQ(files.find_http_listener("A")->listener, fake(6)) << "HTTP listeners go with the registry's removal";
}

TEST(FileHandlerListeners, script_extensions_match_without_regard_to_case_or_leading_dot) {
    std::shared_ptr<FileHandler> const handler = tables();
    FileHandler& files = *handler;
    files.add_script_listener("lua", "A", record_of("A", ListenerType::Script, fake(1)));
    files.add_script_listener(".LP", "A", record_of("A", ListenerType::Script, fake(1)));
    for (char const* asked : {"lua", ".lua", "LUA", "Lua", "lp", ".lp", "LP"}) {
        EXPECT_TRUE(files.has_script_extension(asked)) << asked;
        ASSERT_TRUE(files.find_script_listener(asked).has_value()) << asked;
        EXPECT_EQ(files.find_script_listener(asked)->domain, "A") << asked;
    }
    // The whole extension has to match, so "lu" and "luac" find nothing. Only one leading dot is
    // ignored, hence "..lua" fails, and an empty extension belongs to no listener.
    for (char const* asked : {"", ".", "lu", "luac", "..lua", "txt"}) {
        EXPECT_FALSE(files.has_script_extension(asked)) << asked;
    }
    files.remove_domain_listeners("A");
    EXPECT_FALSE(files.has_script_extension("lua"));
}

}  // namespace OrvixSrv
