// The tray's menu, its polls and its commands over stand-ins for the state sockets and the processes it starts.

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Helper/json_text.h"
#include "OrvixSrv/Views.h"
#include "patience.h"
#include "scratch_directory.h"
#include "sys_tray.h"

namespace OrvixSrv {
namespace {

// Texts as the key followed by its parameters, so that the tests see which key and what was filled in.
std::string key_text(std::string const& key, std::vector<std::string> const& parameters) {
    // The key "TRAY_TITLE_PROJECT" with the parameters "Line" and "2010" becomes
    // "TRAY_TITLE_PROJECT|Line|2010"; a key without parameters stays as it is.
    std::string text = key;
    for (std::string const& parameter : parameters) text += "|" + parameter;
    return text;
}

Value state_of(std::string const& json) { return Json::parse(json); }

// Both sides of the tray's surroundings: it records what the tray opens, sends and restarts, and
// holds the states and token answers that the tray will read. A test changes states or the token
// fields between two calls to set up the next step. The mutex guards opened and commands, because
// a command may arrive after activate has returned.
struct Recorded {
    std::mutex mutex;
    std::vector<std::string> opened;
    std::vector<std::string> commands;
    int service_restarts = 0;
    std::vector<Value> states;
    std::string token_answer = R"({"token":"tok-1"})";
    uint32_t token_error = 0;
};

// The actions hold recorded by reference, so it must outlive the tray that uses them; the tests
// declare it before the SysTray for that reason.
TrayActions recording_actions(Recorded& recorded) {
    TrayActions actions;
    actions.open_url = [&recorded](std::string const& url) {
        std::lock_guard const lock(recorded.mutex);
        recorded.opened.push_back(url);
        return true;
    };
    actions.fetch_token = [&recorded](uint32_t& error) {
        // The error goes out through the parameter and the answer through the return value, so a
        // test can set either one alone.
        error = recorded.token_error;
        return recorded.token_answer;
    };
    actions.send_command = [&recorded](std::string const& pid, std::string const& command) {
        std::lock_guard const lock(recorded.mutex);
        recorded.commands.push_back(command + " " + pid);
    };
    actions.restart_service = [&recorded] { ++recorded.service_restarts; };
    actions.read_states = [&recorded] { return recorded.states; };
    return actions;
}

TEST(TrayMenu, endpoint_choice) {
    struct Case {
        std::vector<std::string> endpoints;
        std::string chosen;
    };
    for (Case const& c : std::vector<Case>{
             {{"https://0.0.0.0:2020", "http://0.0.0.0:2010"}, "http://127.0.0.1:2010"},
             {{"https://0.0.0.0:2020"}, "https://127.0.0.1:2020"},
             {{"http://10.1.2.3:2010", "http://[::]:2011"}, "http://[::1]:2011"},
             {{"http://10.1.2.3:2010", "https://10.1.2.3:2020"}, "https://10.1.2.3:2020"},
             {{}, ""},
         }) {
        // The guard is needed for the last row: front() of an empty vector is undefined.
        EXPECT_EQ(choose_tray_endpoint(c.endpoints), c.chosen) << (c.endpoints.empty() ? "" : c.endpoints.front());
    }
}

TEST(TrayMenu, numbering_titles_and_separators) {
    // Three servers and, in second place, the service's own state, which has a web port but no
    // endpoints and therefore becomes no entry. The pids come in both forms, as a number and as
    // base64 text.
    std::vector<Value> states = {
        state_of(
            R"({"endpoints":["https://0.0.0.0:2020","http://0.0.0.0:2010"],"projectName":"Line","pid":11,"state":1})"),
        state_of(R"({"webInterfacePort":19800})"),
        // The pid as servers write it: the eight bytes of 12, least significant first, in base64.
        state_of(R"({"forceAuthEndpoints":["http://127.0.0.1:2030"],"pid":"DAAAAAAAAAA=","serviceMode":true})"),
        state_of(R"({"endpoints":["http://127.0.0.1:2040"],"pid":13,"creatorMode":true})"),
    };
    // The second argument is the port of the service's web interface. It decides whether the
    // service entry is added, as the calls at the end of this test show.
    TrayMenu const menu = build_tray_menu(states, 19800, &key_text);
    ASSERT_EQ(menu.entries.size(), 3u);
    EXPECT_EQ(menu.entries[0].endpoint, "http://127.0.0.1:2010");
    // entries counts servers only: states[2] becomes entries[1], since states[1] is skipped. The
    // entry holds the pid as text, the menu item holds it as a number.
    EXPECT_EQ(menu.entries[1].pid, "12");
    EXPECT_EQ(menu.items[1].pid, 12);
    ASSERT_EQ(menu.items.size(), 5u);  // three servers, a separator, the service entry
    // The port in the title is that of the chosen endpoint, so 2010 and not the 2020 that comes
    // first in the list.
    EXPECT_EQ(menu.items[0].text, "TRAY_TITLE_PROJECT|Line|2010");
    EXPECT_EQ(menu.items[1].text, "TRAY_TITLE_SERVICE|2030");
    EXPECT_EQ(menu.items[2].text, "TRAY_TITLE_ENGINEERING|2040");
    EXPECT_TRUE(menu.items[2].creator);
    std::vector<int> ids;
    for (TrayMenuItem const& child : menu.items[0].items) ids.push_back(child.separator ? -1 : child.id);
    // Every server owns a block of five ids: 5 * index plus 1 for the configuration, 2 for the
    // start page, 3 for Restart and 4 for Shutdown. Server 1 therefore starts at 6. It runs as a
    // service instance and has no Shutdown, so its id 9 is left unused instead of moving the ids
    // of the servers after it. The -1 stands for a separator here.
    EXPECT_EQ(ids, (std::vector<int>{1, 2, -1, 3, 4}));
    ids.clear();
    for (TrayMenuItem const& child : menu.items[1].items) ids.push_back(child.separator ? -1 : child.id);
    EXPECT_EQ(ids, (std::vector<int>{6, 7, -1, 8}));
    // Server 2 with Shutdown as its last child: 5 * 2 + 4 = 14.
    EXPECT_EQ(menu.items[2].items.back().id, 14);
    EXPECT_TRUE(menu.items[3].separator);
    EXPECT_EQ(menu.items[4].id, kTrayServiceCommand);
    EXPECT_EQ(menu.items[4].text, "TRAY_TITLE_SERVICE_CONFIGURATION");

    // One server: the service entry follows without a separator; no web port, no service entry.
    std::vector<Value> const one = {states[0], states[1]};
    TrayMenu const single = build_tray_menu(one, 19800, &key_text);
    ASSERT_EQ(single.items.size(), 2u);
    EXPECT_EQ(single.items[1].id, kTrayServiceCommand);
    // The port argument decides, not the state list: with 0 the service entry goes although
    // states[1] still names port 19800.
    EXPECT_EQ(build_tray_menu(one, 0, &key_text).items.size(), 1u);
}

TEST(TrayMenu, tooltip_is_cut_at_127_characters_outside_a_character) {
    EXPECT_EQ(tray_tooltip(2, &key_text), "TRAY_TOOLTIP|2");
    auto const long_text = [](std::string const&, std::vector<std::string> const&) {
        // The two bytes C3 A4 are one character and take the places 127 and 128. A cut after 127
        // bytes would leave half of it, so the cut moves back to 126.
        return std::string(126, 'a') + "\xC3\xA4" + "tail";
    };
    EXPECT_EQ(tray_tooltip(1, long_text), std::string(126, 'a'));
    auto const longer = [](std::string const&, std::vector<std::string> const&) { return std::string(300, 'b'); };
    EXPECT_EQ(tray_tooltip(1, longer).size(), kTrayTooltipLength);
}

TEST(TrayMenu, only_loopback_web_addresses_are_opened) {
    for (auto const& [url, openable] : std::vector<std::pair<std::string, bool>>{
             {"http://127.0.0.1:2010/Config", true},
             {"https://[::1]:2020/", true},
             {"http://localhost:19800?token=x", true},
             {"http://10.1.2.3:2010/", false},
             {"file:///etc/passwd", false},
             {"javascript:alert(1)", false},
             {"http://127.0.0.2:2010/", false},
             {"--help", false},
         }) {
        EXPECT_EQ(is_openable_tray_url(url), openable) << url;
    }
}

TEST(TrayTexts, language_files_with_english_behind_and_parameters_filled) {
    File::testing::ScratchDirectory const scratch;
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before a localizer reads it.
    std::ofstream(scratch / "OrvixSrv.Language.de.json")
        << R"({"locale":"de","localizedText":{"TRAY_TITLE":"Server an Port {0}"}})";
    std::ofstream(scratch / "OrvixSrv.Language.en.json")
        << R"({"locale":"en","localizedText":{"TRAY_TITLE":"Server on port {0}","TRAY_TOOLTIP":"Servers: {0}"}})";
    TrayLocalizer const german = language_file_localizer(scratch.path(), "de");
    EXPECT_EQ(german("TRAY_TITLE", {"2010"}), "Server an Port 2010");
    // The German file lacks this key, so the English text is used with the parameter filled in. A
    // key that neither file knows comes back unchanged, without its parameter.
    EXPECT_EQ(german("TRAY_TOOLTIP", {"3"}), "Servers: 3");
    EXPECT_EQ(german("TRAY_NOTHING", {"3"}), "TRAY_NOTHING");
    // There is no file for "fr", so every text comes from the English one.
    EXPECT_EQ(language_file_localizer(scratch.path(), "fr")("TRAY_TITLE", {"1"}), "Server on port 1");
}

TEST(TrayPolls, empty_polls_hide_the_icon_and_a_state_shows_it) {
    Recorded recorded;
    SysTray tray(kTrayApplication, &key_text, recording_actions(recorded));
    // Three empty polls in a row still show the icon as waiting; only the fourth hides it. One
    // poll with a server brings it back at once.
    for (int poll = 1; poll <= 3; ++poll) {
        tray.poll_once();
        EXPECT_TRUE(tray.view().visible) << poll;
        EXPECT_TRUE(tray.view().waiting);
    }
    tray.poll_once();
    EXPECT_FALSE(tray.view().visible);
    recorded.states = {state_of(R"({"endpoints":["http://127.0.0.1:2010"],"pid":11,"state":1})"),
                       state_of(R"({"webInterfacePort":19800})")};
    tray.poll_once();
    EXPECT_TRUE(tray.view().visible);
    EXPECT_FALSE(tray.view().waiting);
    // Two states were read, but the one with only a web port is not counted as a server.
    EXPECT_EQ(tray.view().tooltip, "TRAY_TOOLTIP|1");
    recorded.states.push_back(state_of(R"({"endpoints":["http://127.0.0.1:2011"],"pid":12,"state":0})"));
    tray.poll_once();
    // One server whose state is 0 is enough for waiting, although the other one is at 1.
    EXPECT_TRUE(tray.view().waiting);
    EXPECT_EQ(tray.view().tooltip, "TRAY_TOOLTIP|2");
}

TEST(TrayCommands, what_each_command_opens_or_sends) {
    Recorded recorded;
    recorded.states = {state_of(R"({"endpoints":["https://0.0.0.0:2020","http://0.0.0.0:2010"],"pid":11})"),
                       state_of(R"({"endpoints":["http://127.0.0.1:2030"],"pid":12,"serviceMode":true})"),
                       state_of(R"({"endpoints":["http://10.1.2.3:2040"],"pid":13,"creatorMode":true})"),
                       state_of(R"({"webInterfacePort":19800})")};
    SysTray tray(kTrayApplication, &key_text, recording_actions(recorded));
    // The tray learns its servers from read_states during a poll, so one has to run before a
    // command id can mean a server.
    tray.poll_once();
    for (int id : {1, 2, 7, 11, 12, 9, 99, 0, -4}) tray.activate(id);
    tray.activate(4);  // Shutdown of server 0
    tray.activate(3);  // Restart of server 0
    tray.activate(8);  // Restart of the service instance: the service manager, not its command socket
    // The commands need not have arrived when activate returns, so the test waits for both before
    // it compares.
    EXPECT_TRUE(Testing::eventually([&] {
        std::lock_guard const lock(recorded.mutex);
        return recorded.commands.size() == 2;
    }));
    tray.activate(kTrayServiceCommand);
    // Three answers are tried: a token, an error inside the answer, and no answer with an error
    // code. The page is opened in each case; without a token the address carries "token=" empty
    // and the error after it, 5 or 111.
    recorded.token_answer = R"({"error":"5"})";
    tray.activate(kTrayServiceCommand);
    recorded.token_answer.clear();
    recorded.token_error = 111;
    tray.activate(kTrayServiceCommand);

    std::lock_guard const lock(recorded.mutex);
    EXPECT_EQ(recorded.opened, (std::vector<std::string>{"http://127.0.0.1:2010/Config", "http://127.0.0.1:2010/",
                                                         "http://127.0.0.1:2030/", "http://127.0.0.1:19800?token=tok-1",
                                                         "http://127.0.0.1:19800?token=&error=5",
                                                         "http://127.0.0.1:19800?token=&error=111"}));
    // Shutdown was activated before Restart, but the two may arrive in either order; sorting makes
    // the comparison independent of that.
    std::sort(recorded.commands.begin(), recorded.commands.end());
    EXPECT_EQ(recorded.commands, (std::vector<std::string>{"Restart 11", "Shutdown 11"}));
    EXPECT_EQ(recorded.service_restarts, 1);
}

TEST(TrayView, json_line_of_the_contract) {
    TrayView view;
    view.visible = true;
    view.waiting = false;
    view.tooltip = "Servers: 1";
    TrayMenuItem server;
    server.text = "Server";
    server.pid = 11;
    TrayMenuItem config;
    config.id = 1;
    config.text = "Configuration";
    config.pid = 11;
    server.items = {config};
    view.items = {server};
    // Reads the text back instead of comparing it, so the order of the members in the line does
    // not matter.
    Value const parsed = Json::parse(tray_view_json(view));
    ConstValueRef const members(parsed);
    EXPECT_TRUE(members["visible"].get_bool());
    EXPECT_EQ(std::string(members["tooltip"].get_string()), "Servers: 1");
    EXPECT_EQ(members["items"][0]["pid"].get_int32(), 11);
    EXPECT_EQ(members["items"][0]["items"][0]["id"].get_int32(), 1);
    // One view is one line of output, so the text itself must not contain a line feed.
    EXPECT_EQ(tray_view_json(view).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace OrvixSrv
