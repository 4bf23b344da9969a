// The tray's menu, its polls of the state sockets, its commands and the headless form of its icon.

#include "sys_tray.h"

#include <chrono>
#include <iostream>
#include <utility>

#include "Helper/base64.h"
#include "Helper/file.h"
#include "Helper/json_text.h"
#include "Helper/net_address.h"
#include "Helper/path_text.h"
#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Views.h"

namespace OrvixSrv {

namespace {

constexpr int kPollIntervalMs = 1000;
// More empty polls than this in a row hide the icon.
constexpr int kEmptyPollsShown = 3;
// Command ids are this stride times the server's index plus 1 to 4, so activate gets the index by
// division and the command by remainder. A fifth command needs a larger stride.
constexpr int kCommandsPerServer = 5;
constexpr char kLanguageFilePrefix[] = "OrvixSrv.Language.";

void fill_parameters(std::string& text, std::vector<std::string> const& parameters) {
    for (std::size_t index = 0; index < parameters.size(); ++index) {
        std::string const place = "{" + std::to_string(index) + "}";
        // The search goes on behind the inserted text, so a parameter that contains its own
        // placeholder is not expanded again without end. "{0}:{1}" with "Demo" and "443" gives
        // "Demo:443".
        for (std::size_t at = text.find(place); at != std::string::npos;
             at = text.find(place, at + parameters[index].size())) {
            text.replace(at, place.size(), parameters[index]);
        }
    }
}

// The texts of one language file; empty when it cannot be read.
std::map<std::string, std::string> read_language_file(std::string const& path) {
    std::map<std::string, std::string> texts;
    std::string content;
    if (!File::read_text_file(content, path)) return texts;
    Value const parsed = Json::parse(content);
    ConstValueRef const localized = ConstValueRef(parsed)["localizedText"];
    if (!is_object_type(localized.type())) return texts;
    for (auto const& [key, text] : localized.get_object().entries()) {
        // Entries that are not strings are left out, so the localizer treats them like missing
        // keys.
        if (text.type() == ValueType::String) texts.emplace(std::string(key), text.get_string());
    }
    return texts;
}

std::string port_text(std::string const& endpoint) {
    Http::Url const url = Http::parse_url(endpoint);
    if (!url.port.empty()) return url.port;
    // An endpoint without a port gets its scheme's default, since the menu title always shows a
    // port.
    return Http::is_secure_scheme(url.scheme) ? "443" : "80";
}

std::vector<std::string> texts_of(ConstValueRef list) {
    std::vector<std::string> texts;
    if (list.type() != ValueType::Vector) return texts;
    for (std::size_t index = 0; index < list.size(); ++index) texts.emplace_back(list[index].get_string());
    return texts;
}

// A server writes its 64-bit process id in the protocol's form for 64-bit numbers: the eight bytes, least
// significant first, in base64. A plain number is taken as well.
int32_t state_pid(ConstValueRef pid) {
    // A number is taken as it stands; only the string form is decoded and checked for its range.
    if (pid.type() != ValueType::String) return pid.get_int32();
    std::vector<uint8_t> const bytes = Encoding::base64_decode(pid.get_string());
    if (bytes.size() != 8) return 0;
    uint64_t value = 0;
    // The highest byte goes in first, so the loop runs from index 7 down to 0. The bytes 34 12
    // followed by six zeros give 0x1234, which is 4660. A value that does not fit a positive
    // int32_t becomes 0.
    for (std::size_t index = 8; index-- > 0;) value = (value << 8) | bytes[index];
    return value <= 0x7fffffffu ? static_cast<int32_t>(value) : 0;
}

TrayMenuItem command_item(int id, std::string text, int32_t pid) {
    TrayMenuItem item;
    item.id = id;
    item.text = std::move(text);
    item.pid = pid;
    return item;
}

TrayMenuItem separator_item() {
    TrayMenuItem item;
    item.separator = true;
    return item;
}

// Calls itself for submenus. The members "separator", "creator" and "items" are written only when
// they say something, so a reader must take a missing one as false or empty.
Value item_json(TrayMenuItem const& item) {
    Value value;
    ObjectView const members = value.ensure_object();
    members.insert("id", Value(static_cast<int32_t>(item.id)));
    members.insert("text", Value(std::string_view(item.text)));
    members.insert("pid", Value(item.pid));
    if (item.separator) members.insert("separator", Value(true));
    if (item.creator) members.insert("creator", Value(true));
    if (!item.items.empty()) {
        Value children;
        VectorView const list = children.ensure_vector();
        for (TrayMenuItem const& child : item.items) list << item_json(child);
        members.insert("items", std::move(children));
    }
    return value;
}

}  // namespace

// ---- Texts

std::string tray_locale() {
    for (char const* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        char const* const value = std::getenv(name);
        // An empty variable counts as unset. The first one with a value decides alone: LC_ALL=C
        // gives "en" even when LANG names another language.
        if (value == nullptr || *value == '\0') continue;
        std::string language(value);
        // Cuts off territory, encoding and modifier, so "de_DE.UTF-8" becomes "de" and "C.UTF-8"
        // becomes "C", which the next check turns into "en".
        std::size_t const end = language.find_first_of("_.@-");
        if (end != std::string::npos) language.resize(end);
        if (language.size() < 2 || language.size() > 14 || language == "C" || language == "POSIX") return "en";
        for (char& c : language) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return language;
    }
    return "en";
}

TrayLocalizer language_file_localizer(std::string const& directory, std::string const& locale) {
    // Both files are read once, here. The map is shared because the returned function may be
    // copied; after this function returns it is only read.
    auto texts = std::make_shared<std::map<std::string, std::string>>(
        read_language_file(File::combine(directory, kLanguageFilePrefix + locale + ".json")));
    if (locale != "en") {
        for (auto& [key, text] :
             read_language_file(File::combine(directory, std::string(kLanguageFilePrefix) + "en.json"))) {
            // emplace leaves an existing key alone, so English only fills the gaps of the chosen
            // language.
            texts->emplace(key, std::move(text));
        }
    }
    return [texts](std::string const& key, std::vector<std::string> const& parameters) {
        auto const found = texts->find(key);
        // A key without a text is shown itself, which keeps the menu usable when no language file
        // can be read.
        std::string text = found == texts->end() ? key : found->second;
        fill_parameters(text, parameters);
        return text;
    };
}

// ---- The menu

std::string choose_tray_endpoint(std::vector<std::string> const& endpoints) {
    std::string last;
    for (std::string const& given : endpoints) {
        std::string const endpoint = Net::wildcard_to_loopback(given);
        // Remembered before the https test, so that a list with nothing but https endpoints still
        // yields its last one.
        last = endpoint;
        if (Strings::istarts_with(endpoint, "https")) continue;
        if (Net::is_loopback_endpoint(endpoint) != Net::kAddressNone) return endpoint;
    }
    return last;
}

TrayMenu build_tray_menu(std::vector<Value> const& states, uint16_t web_port, TrayLocalizer const& localize) {
    TrayMenu menu;
    std::string const config = localize("TRAY_CONFIG", {});
    std::string const start = localize("TRAY_START", {});
    std::string const restart = localize("TRAY_RESTART", {});
    std::string const shutdown = localize("TRAY_SHUTDOWN", {});
    for (Value const& state : states) {
        ConstValueRef const members(state);
        std::vector<std::string> endpoints = texts_of(members["endpoints"]);
        // The second list counts only when "endpoints" is absent. A list that is present but empty
        // is not replaced, and the server then gets no menu.
        if (!members["endpoints"].isset()) endpoints = texts_of(members["forceAuthEndpoints"]);
        std::string const endpoint = choose_tray_endpoint(endpoints);
        if (endpoint.empty()) continue;
        std::string const project = members["projectName"].get_string();
        TrayServerEntry entry;
        entry.endpoint = endpoint;
        int32_t const pid = state_pid(members["pid"]);
        entry.pid = std::to_string(pid);
        entry.creator_mode = members["creatorMode"].get_bool();
        entry.service_mode = members["serviceMode"].get_bool();
        // The index this server will have in menu.entries, not its place in the states. Skipped
        // states leave no gap, and activate relies on id / 5 being this index: the third server
        // listed has k = 2 and the ids 11 to 14.
        int const k = static_cast<int>(menu.entries.size());

        // Service mode wins over creator mode when a state sets both.
        std::string key = entry.service_mode   ? "TRAY_TITLE_SERVICE"
                          : entry.creator_mode ? "TRAY_TITLE_ENGINEERING"
                                               : "TRAY_TITLE";
        std::vector<std::string> parameters{port_text(endpoint)};
        if (!project.empty()) {
            key += entry.service_mode ? "_WITH_PROJECT" : "_PROJECT";
            // The project goes in front, so "{0}" is the project and "{1}" the port in the project
            // texts, while "{0}" is the port in the others. A service with project "Demo" on port
            // 443 uses TRAY_TITLE_SERVICE_WITH_PROJECT with "Demo" and "443".
            parameters.insert(parameters.begin(), project);
        }
        TrayMenuItem server;
        server.text = localize(key, parameters);
        server.pid = pid;
        server.creator = entry.creator_mode;
        server.items.push_back(command_item(kCommandsPerServer * k + 1, config, pid));
        server.items.push_back(command_item(kCommandsPerServer * k + 2, start, pid));
        server.items.push_back(separator_item());
        server.items.push_back(command_item(kCommandsPerServer * k + 3, restart, pid));
        // A service instance has no shut-down item. Its number stays unused, so the ids of the
        // servers after it do not move.
        if (!entry.service_mode) server.items.push_back(command_item(kCommandsPerServer * k + 4, shutdown, pid));
        menu.items.push_back(std::move(server));
        menu.entries.push_back(std::move(entry));
    }
    // Port 0 means that no service manager answered, and its entry is left out.
    if (web_port != 0) {
        if (menu.entries.size() > 1) menu.items.push_back(separator_item());
        menu.items.push_back(command_item(kTrayServiceCommand, localize("TRAY_TITLE_SERVICE_CONFIGURATION", {}), 0));
    }
    return menu;
}

std::string tray_tooltip(std::size_t servers, TrayLocalizer const& localize) {
    std::string text = localize("TRAY_TOOLTIP", {std::to_string(servers)});
    if (text.size() <= kTrayTooltipLength) return text;
    // The limit counts bytes, not characters. If a two-byte character fills bytes 126 and 127, the
    // cut moves back to 126 and drops it whole. Reading text[cut] stays in range because the text
    // is longer than the limit here.
    std::size_t cut = kTrayTooltipLength;
    // Not inside a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

std::string tray_view_json(TrayView const& view) {
    Value value;
    ObjectView const members = value.ensure_object();
    members.insert("visible", Value(view.visible));
    members.insert("waiting", Value(view.waiting));
    members.insert("tooltip", Value(std::string_view(view.tooltip)));
    Value items;
    VectorView const list = items.ensure_vector();
    for (TrayMenuItem const& item : view.items) list << item_json(item);
    members.insert("items", std::move(items));
    return Json::to_string(value);
}

bool is_openable_tray_url(std::string const& url) {
    Http::Url const parsed = Http::parse_url(url);
    if (!parsed.valid || (parsed.scheme != "http" && parsed.scheme != "https")) return false;
    // The name is accepted without being resolved; other hosts must be loopback addresses.
    if (parsed.host == "localhost") return true;
    return Net::is_loopback_address(parsed.host) != Net::kAddressNone;
}

// ---- The tray object

SysTray::SysTray(uint32_t mode) : mode_(mode) {}

SysTray::SysTray(uint32_t mode, TrayLocalizer localize, TrayActions actions)
    : mode_(mode), localize_(std::move(localize)), actions_(std::move(actions)) {}

SysTray::~SysTray() = default;

void SysTray::request_stop() {
    // Cleared before the mutex is taken, so the loops see the stop even while a poll holds it. The
    // mutex guards icon_, which run sets to null under the same lock before it destroys the icon.
    running_.store(false);
    std::lock_guard const lock(mutex_);
    if (icon_ != nullptr) icon_->quit();
}

TrayView SysTray::view() const {
    std::lock_guard const lock(mutex_);
    return view_;
}

void SysTray::poll_once() {
    // Read before the lock is taken, so that slow sockets do not hold up view, activate or
    // request_stop.
    std::vector<Value> states = actions_.read_states ? actions_.read_states() : std::vector<Value>();
    std::lock_guard const lock(mutex_);
    states_ = std::move(states);
    TrayView next = view_;
    if (states_.empty()) {
        ++empty_polls_;
        web_port_ = 0;
        // The first three empty polls in a row keep the icon visible, the fourth hides it. One
        // answer sets the count back to 0.
        next.visible = empty_polls_ <= kEmptyPollsShown;
        next.waiting = true;
        next.tooltip = tray_tooltip(0, localize_);
    } else {
        empty_polls_ = 0;
        web_port_ = 0;
        std::size_t servers = 0;
        bool waiting = false;
        for (Value const& state : states_) {
            ConstValueRef const members(state);
            // The state with this member comes from the service manager. It supplies the port and
            // is not counted as a server in the tooltip, but its "state" below can still make the
            // icon wait.
            if (members["webInterfacePort"].isset()) {
                web_port_ = static_cast<uint16_t>(members["webInterfacePort"].get_uint32());
            } else {
                ++servers;
            }
            // Any value but 1 makes the whole icon wait; a state without this member does not.
            if (members["state"].isset() && members["state"].get_int32() != 1) waiting = true;
        }
        next.visible = true;
        next.waiting = waiting;
        next.tooltip = tray_tooltip(servers, localize_);
    }
    TrayMenu menu = build_tray_menu(states_, web_port_, localize_);
    next.items = std::move(menu.items);
    // Stored under the same lock as the view's items, because the ids in the items are indexes
    // into these entries.
    entries_ = std::move(menu.entries);
    view_ = std::move(next);
    // An unchanged view is not sent again. The entries are already replaced by then, so a changed
    // endpoint takes effect even if the menu looks the same.
    if (shown_ && *shown_ == view_) return;
    shown_ = view_;
    if (on_view_) on_view_(view_);
}

void SysTray::activate(int id) {
    // Must come before the division below, which would read 4001 as command 1 of server 800.
    if (id == kTrayServiceCommand) {
        uint16_t port = 0;
        {
            std::lock_guard const lock(mutex_);
            // Only the port is copied under the lock; opening the page waits for a token, and
            // polls must not stand still for that long.
            port = web_port_;
        }
        if (port != 0) open_service_web_interface(port);
        return;
    }
    // Separators carry id 0 and do nothing.
    if (id <= 0) return;
    TrayServerEntry entry;
    {
        std::lock_guard const lock(mutex_);
        // Id 7 gives index 1 and, in the switch, remainder 2: the start page of the second server.
        // An id beyond the last menu is ignored.
        std::size_t const index = static_cast<std::size_t>(id / kCommandsPerServer);
        if (index >= entries_.size()) return;
        // A copy, since the next poll may replace entries_ once the lock is gone.
        entry = entries_[index];
    }
    switch (id % kCommandsPerServer) {
    case 1:
        if (is_openable_tray_url(entry.endpoint) && actions_.open_url)
            (void)actions_.open_url(entry.endpoint + "/Config");
        return;
    case 2:
        if (is_openable_tray_url(entry.endpoint) && actions_.open_url) {
            (void)actions_.open_url(entry.endpoint + (entry.creator_mode ? "/bin/" : "/"));
        }
        return;
    case 3:
        // A service instance is restarted through the service manager, any other server by a
        // command sent to its process id.
        if (entry.service_mode) {
            if (actions_.restart_service) actions_.restart_service();
        } else if (actions_.send_command) {
            // Sending may take several tries, so it runs on its own thread and not on the one that
            // serves the menu. The captures are copies, because the thread can outlive both this
            // call and the tray object.
            std::thread([send = actions_.send_command, pid = entry.pid] { send(pid, "Restart"); }).detach();
        }
        return;
    case 4:
        // The menu does not offer this for a service instance, but an "activate" line can still
        // name the id.
        if (!entry.service_mode && actions_.send_command) {
            std::thread([send = actions_.send_command, pid = entry.pid] { send(pid, "Shutdown"); }).detach();
        }
        return;
    default: return;
    }
}

void SysTray::open_service_web_interface(uint16_t port) {
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    uint32_t error = 0;
    std::string const answer = actions_.fetch_token ? actions_.fetch_token(error) : std::string();
    Value const parsed = answer.empty() ? Value() : Json::parse(answer);
    ConstValueRef const members(parsed);
    url += "?token=" + Http::url_encode(members["token"].get_string(), false);
    // A failed token fetch does not stop the page from opening; the address carries the error
    // instead. The number from fetch_token goes before an "error" text in the answer, so error 2
    // appends "&error=2".
    if (error != 0) {
        url += "&error=" + std::to_string(error);
    } else if (std::string const failed = members["error"].get_string(); !failed.empty()) {
        url += "&error=" + Http::url_encode(failed, false);
    }
    if (actions_.open_url) (void)actions_.open_url(url);
}

void SysTray::poll_loop() {
    while (running_.load()) {
        auto const next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollIntervalMs);
        // Waits in steps of 20 ms, so a stop is noticed soon and run does not hang in its join.
        // The wait comes before the poll: the first poll is made about a second after the start,
        // and a poll's own time adds to the interval.
        while (running_.load() && std::chrono::steady_clock::now() < next) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!running_.load()) return;
        // An exception that left the thread's function would end the whole program.
        try {
            poll_once();
        } catch (std::exception const&) {
            // A broken answer is left out; the next poll tries again.
        }
    }
}

}  // namespace OrvixSrv
