// GetFileInformation and ListFiles: what the caller may see of the files below the virtual directories.

#include "file_commands.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/directory.h"
#include "Helper/file.h"
#include "Helper/path_text.h"
#include "Helper/ssl/digests.h"
#include "Helper/string_helper.h"
#include "Helper/value_types.h"
#include "config/server_config_keys.h"
#include "file_paths.h"
#include "files/file_handler.h"
#include "host/ext_host.h"
#include "requests/request_data.h"

namespace OrvixSrv {

namespace {

// Answers two queries on files below the virtual directories: the facts of one file, and a listing
// of a request path that can go down into its folders. Both commands take the caller's group
// record from the request, have the config handler turn it into file settings, and use those same
// settings for the access checks and for mapping request paths to physical ones. The answer is
// built as a Value and moved into the command's read value, while the returned ErrorValue tells
// the outcome.
constexpr char kInfoModificationTime[] = "modificationTime";
constexpr char kInfoFileSize[] = "fileSize";
constexpr char kInfoFileFlags[] = "fileFlags";
constexpr char kInfoAccess[] = "access";
constexpr char kInfoHash[] = "hash";
constexpr char kInfoLink[] = "link";
constexpr char kFlagReadOnly[] = "ReadOnly";
constexpr char kFlagDirectory[] = "Directory";
constexpr char kFlagUserReadOnly[] = "UserAccessReadOnly";
constexpr char kFlagVirtualDirectory[] = "VirtualDirectory";
constexpr char kListPath[] = "path";
constexpr char kListRecursive[] = "recursive";
constexpr char kListHashes[] = "hashes";
// Sizes are answered in kilobytes of 1000 bytes.
constexpr double kBytesPerKilobyte = 1000.0;

// The type is set before the loop, so an empty input still gives a Vector.
Value string_vector(std::vector<char const*> const& texts) {
    Value list;
    list.set_type(ValueType::Vector);
    for (char const* text : texts) list.get_vector() << Value(text);
    return list;
}

// Such an entry carries no time, size or access, as no file is looked up for it. Its link is a
// full request path, which a client can list next.
Value virtual_directory_entry(std::string const& link) {
    Value entry;
    entry.set_type(ValueType::Struct);
    entry.get_object().insert(kInfoLink, Value(std::string_view(link)));
    entry.get_object().insert(kInfoFileFlags, string_vector({kFlagVirtualDirectory}));
    return entry;
}

// A request path below a directory's request path.
std::string below(std::string const& directory, std::string_view name) {
    // The root already ends in a separator: "/" and "a" give "/a", while "/docs" and "a" give
    // "/docs/a".
    std::string path = directory;
    if (!Strings::ends_with(path, "/")) path += '/';
    path += name;
    return path;
}

}  // namespace

// The reference points either into the request's data, and is valid only as long as that lives, or
// to one static record shared by the calls that have no request or no data.
ValueRecord const& caller_groups(CommandHandlerRequestPtr const& request) {
    static ValueRecord const kNobody;
    RequestData const* const data = request ? request->request_data() : nullptr;
    return data != nullptr ? data->user_groups : kNobody;
}

// Nothing is converted: a number gives "", which list_files_command then turns into "/". The
// bound() test comes first because a member such as the path may be absent from the object.
std::string text_of_value(ConstValueRef value) {
    return value.bound() && value.type() == ValueType::String ? std::string(value.get_string()) : std::string();
}

FileAccess file_access_of(ExtHost& host, std::string const& path, FileSettings const& settings) {
    return host.config_handler().get_file_access_with(path, settings);
}

// The path's own access is asked first, so a refusal there spares the look at the entries below
// it.
bool may_write_path(ExtHost& host, std::string const& path, std::string const& physical, FileSettings const& settings) {
    if (!file_access_of(host, path, settings).has_access(kFileAccessWrite)) return false;
    return host.config_handler().directory_fully_accessible(path, physical, settings, kFileAccessWrite);
}

bool may_place_page(ExtHost& host, ValueRecord const& groups, std::string_view path) {
    if (!groups.auth_required) return true;
    std::shared_ptr<FileHandler> const files = host.file_handler();
    // Write access to the file is not checked here; the caller has to ask for it separately.
    if (!files || !files->is_script_file(path)) return true;
    return host.access().has_symbol_access(groups, kServerConfigSymbol, 0, kFileAccessFull);
}

ErrorValue get_file_information_command(CommandHandler& handler, Context const&,
                                        CommandHandlerRequestPtr const& request, Command& command) {
    ConfigHandler& config = handler.host().config_handler();
    std::string const cleaned = File::sanitize_path(text_of_value(command.write_value()));
    FileSettings const settings = config.file_settings(ConstValueRef(caller_groups(request).groups));
    // The file is looked up under the same request path as its access, so the two always speak of one file.
    std::string const path = normalize_virtual_path(cleaned);
    FileAccess const access = config.get_file_access_with(path, settings);
    VirtualDirectoryMatch const match = config.resolve_virtual_directory(path, settings.virtual_directories);
    // A path outside the virtual directories, a missing file and a folder all get the same answer;
    // the facts of a folder come only from ListFiles.
    if (match.target_path.empty() || !File::is_file(match.target_path)) return ErrorValue::ENTRY_NOT_FOUND;

    Value info;
    ObjectView const members = info.set_type(ValueType::Struct).get_object();
    // Without read access the command still succeeds, but its answer holds the access number
    // alone.
    if (access.has_access(kFileAccessRead)) {
        File::FileInfo const facts = File::file_info(match.target_path);
        members.insert(kInfoModificationTime, Value(Timestamp::from_unix_time(static_cast<int32_t>(facts.modified))));
        // The division is done in floating point, so 1536 bytes are answered as 1.536 and not cut
        // to 1.
        members.insert(kInfoFileSize, Value(static_cast<double>(facts.size) / kBytesPerKilobyte));
        if ((facts.kind & File::kKindReadOnly) != 0) members.insert(kInfoFileFlags, string_vector({kFlagReadOnly}));
    }
    members.insert(kInfoAccess, Value(static_cast<int32_t>(access.access)));
    // `members` is a view into `info`, so every insert has to come before this move.
    command.set_read_value(std::move(info));
    return ErrorValue::SUCCESS;
}

ErrorValue list_files_command(CommandHandler& handler, Context const&, CommandHandlerRequestPtr const& request,
                              Command& command) {
    ExtHost& host = handler.host();
    ConfigHandler& config = host.config_handler();
    ValueRecord const& groups = caller_groups(request);
    Value listing;
    ObjectView const entries = listing.set_type(ValueType::Map).get_object();
    FileSettings const settings = config.file_settings(ConstValueRef(groups.groups));

    ConstValueRef const asked = command.write_value();
    // A Null value gets a single link to "/" and no folder is read. An empty string is a different
    // case: it is normalized to "/" below and really listed.
    if (asked.type() == ValueType::Null) {
        entries.insert("/", virtual_directory_entry("/"));
        command.set_read_value(std::move(listing));
        return ErrorValue::SUCCESS;
    }
    std::string text;
    bool recursive = false;
    bool hashes = false;
    // The argument is either an object with the path and two switches, or the bare path, which
    // leaves both switches off.
    if (is_object_type(asked.type())) {
        text = text_of_value(asked[kListPath]);
        recursive = asked[kListRecursive].get_bool();
        hashes = asked[kListHashes].get_bool();
    } else {
        text = text_of_value(asked);
    }
    std::string const listed = normalize_virtual_path(File::sanitize_path(text));
    // The refusal still sets a read value, an empty Map, so the answer keeps its type. Callers
    // that need not log in skip this test.
    if (groups.auth_required && !file_access_of(host, listed, settings).has_access(kFileAccessRead)) {
        command.set_read_value(std::move(listing));
        return ErrorValue::INSUFFICIENT_ACCESS;
    }

    // The queue holds request paths, not physical ones, and is worked from the front, so a
    // folder's entries are added before those of the folders below it. Without `recursive` it
    // never holds more than the listed path.
    std::deque<std::string> visits{listed};
    while (!visits.empty()) {
        std::string const visited = std::move(visits.front());
        visits.pop_front();
        VirtualDirectoryMatch const match = config.resolve_virtual_directory(visited, settings.virtual_directories);
        // No folder on disk is not an error: the path may still have virtual directories below it,
        // which are added after the walk.
        if (match.target_path.empty() || !File::directory_exists(match.target_path)) continue;
        std::vector<std::string> names;
        std::vector<File::FileInfo> details;
        // `names` and `details` run in parallel, so one index serves both. file_name cuts the last
        // part off for the request path, while the hash is taken from names[i] as it stands.
        File::list_directory(names, match.target_path, File::kAnyExtension, File::kListDirectories, true, &details);
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::string const name = File::file_name(names[i]);
            std::string const path = below(visited, name);
            // An entry that is a link out of the virtual directory's folder is not the directory's to show.
            if (!config.resolve_virtual_directory(path, settings.virtual_directories).resolved()) continue;
            FileAccess const access = file_access_of(host, path, settings);
            // The skip also keeps a folder out of `visits`, so the walk does not reach anything
            // below it.
            if (groups.auth_required && !access.has_access(kFileAccessRead)) continue;
            File::FileInfo const& facts = details[i];
            bool const directory = (facts.kind & File::kKindDirectory) != 0;
            Value entry;
            ObjectView const members = entry.set_type(ValueType::Struct).get_object();
            members.insert(kInfoModificationTime,
                           Value(Timestamp::from_unix_time(static_cast<int32_t>(facts.modified))));
            if (!directory) members.insert(kInfoFileSize, Value(static_cast<double>(facts.size) / kBytesPerKilobyte));
            std::vector<char const*> flags;
            if (directory) flags.push_back(kFlagDirectory);
            if ((facts.kind & File::kKindReadOnly) != 0) flags.push_back(kFlagReadOnly);
            // This is an equality and not has_access: the flag is for callers whose whole access
            // is reading, and one who may also write does not get it.
            if (access.access == kFileAccessRead) flags.push_back(kFlagUserReadOnly);
            members.insert(kInfoFileFlags, string_vector(flags));
            members.insert(kInfoAccess, Value(static_cast<int32_t>(access.access)));
            if (hashes && !directory) {
                // When no digest comes back, the entry stays in the listing without a hash.
                if (std::optional<std::string> const digest = SSL::file_md5_hex(names[i])) {
                    members.insert(kInfoHash, Value(std::string_view(*digest)));
                }
            }
            // A recursive listing needs the full path as key, since "/a/x.txt" and "/b/x.txt"
            // would otherwise overwrite each other under "x.txt".
            entries.insert_or_update(recursive ? path : name, std::move(entry));
            // A link is listed but not entered: a link to a folder above would never end the walk.
            if (recursive && directory && (facts.attributes & File::kAttributeLink) == 0) visits.push_back(path);
        }
    }

    // The virtual directories below the listed path, by their first component below it.
    std::string const prefix = listed == "/" ? std::string("/") : listed + "/";
    ConstValueRef const directories(settings.virtual_directories);
    if (directories.bound() && is_object_type(directories.type())) {
        for (std::string_view const name : directories.get_object().keys()) {
            // For "/docs" the prefix is "/docs/", which leaves out "/docs2" and the listed path
            // itself, so `rest` is not empty.
            if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
            std::string_view const rest = name.substr(prefix.size());
            std::size_t const slash = rest.find('/');
            std::string const component(rest.substr(0, slash));
            std::string const link = prefix + component;
            std::string const key = recursive ? link : component;
            // With "/docs" listed, the name "/docs/a/b" gives the component "a" and the link
            // "/docs/a". It is only a step on the way to a virtual directory, so an entry "a"
            // found on disk keeps its details. The name "/docs/a" has no further slash, is itself
            // the virtual directory, and replaces that entry.
            if (slash != std::string_view::npos && ConstValueRef(listing).contains(key)) continue;
            entries.insert_or_update(key, virtual_directory_entry(link));
        }
    }
    command.set_read_value(std::move(listing));
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixSrv
