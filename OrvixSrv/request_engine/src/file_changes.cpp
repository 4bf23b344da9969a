// Delete and Upload: the commands that change the project's files below the virtual directories, or the
// files of an extension's directory once the extension is disabled and unloaded.

#include <cerrno>
#include <climits>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Helper/directory.h"
#include "Helper/file.h"
#include "Helper/hmi_srv_exception.h"
#include "Helper/log.h"
#include "Helper/path_text.h"
#include "Helper/string_helper.h"
#include "Helper/symbol_path.h"
#include "Helper/value_types.h"
#include "config/server_config_keys.h"
#include "file_commands.h"
#include "file_paths.h"
#include "files/file_handler.h"
#include "host/ext_host.h"
#include "requests/request_data.h"

namespace OrvixSrv {

namespace {

constexpr char kChangeFileName[] = "fileName";
constexpr char kChangeDomain[] = "domain";
constexpr char kUploadData[] = "data";
constexpr char kUploadCheckSum[] = "checkSum";
constexpr char kUploadChunkType[] = "chunkType";
constexpr char kUploadIsDirectory[] = "isDirectory";
constexpr char kChecksumEnabledKey[] = "CHECKSUMENABLED";
constexpr char kExtensionName[] = "NAME";
constexpr char kExtensionRequiredFlag[] = "REQUIRED";
constexpr char kExtensionEnabled[] = "ENABLED";
constexpr char kProjectSchemaFile[] = "/Properties/orvix.project.Schema.json";
constexpr char kFrameworkSchemaFile[] = "/Properties/orvix.framework.Schema.json";
// The one folder a missing virtual directory is made for on the way, as a first publish expects it.
constexpr char kDefaultWebFolder[] = "www";
// The number of characters a supplied checksum must have. Another length is refused before
// anything is disabled or written.
constexpr std::size_t kChecksumLength = 32;
// Each file of an extension's folder is tried this often while the unloaded extension still holds it.
constexpr int32_t kExtensionDeleteRetries = 100;
// An upload part that starts (0) or ends (3) a file.
constexpr int32_t kWholeFile = 0;
constexpr int32_t kLastPart = 3;

constexpr char kVirtualDirectoryDeleteText[] = "Virtual directories could not be deleted";
constexpr char kSkippedEntriesText[] = "Entries without write permission were not deleted.";
constexpr char kAbsoluteDeleteText[] = "Cannot delete absolute paths";
constexpr char kAbsoluteUploadText[] = "Cannot upload to absolute paths";
constexpr char kExtensionAccessText[] = "Insufficient access to upload extension data";
constexpr char kPageAccessText[] = "Insufficient access to upload a server page";
constexpr char kNoVirtualDirectoryUploadText[] = "No virtual directory for given path found";
constexpr char kDirectoryNotCreatedText[] = "Directory could not be created";
constexpr char kDataToDirectoryText[] = "fileName missing - Cannot write data directly to virtual directories";

std::string member_string(ConstValueRef value, char const* member) { return text_of_value(value[member]); }

// A name that a client gives relative to a base directory and that begins at the root instead.
bool is_rooted(std::string_view name) { return name.starts_with('/') || name.starts_with('\\'); }

// Takes off one slash and no more: "/a/b" becomes "a/b", but "//a" becomes "/a", which the checks
// for absolute paths still catch.
void remove_one_leading_slash(std::string& name) {
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
}

// The extension's entry of EXTENSIONS; Null for a domain that is no extension.
Value extension_entry(ExtHost& host, std::string const& domain) {
    // The result of the read is not checked; callers judge by the type of the entry.
    Value entry;
    std::vector<std::string> const keys{kExtensionsKey, domain};
    host.config_handler().get_value_at(ValueRef(entry), keys, kServerDomain);
    return entry;
}

// An entry without the flag, or with a flag that is no Bool, counts as not required.
bool is_required_extension(ConstValueRef entry) {
    ConstValueRef const required = entry[kExtensionRequiredFlag];
    return required.bound() && required.type() == ValueType::Bool && required.get_bool();
}

// Shared by the check made before an extension is disabled and by the wait for its unload, so both
// refuse with the same code and text.
ResultPair required_refusal(std::string const& domain) {
    return ResultPair(ErrorValue::INVALID_DOMAIN, domain + " is required and cannot be unloaded.");
}

// The file of the extension's directory that a Delete or Upload names: `name` is relative to the working
// directory, where the extensions' folders lie, and must stay inside the domain's own directory, links
// resolved, so that neither the server's files nor another extension's are reached through it. Asked before
// the extension is disabled: a refused path leaves it running. `target` gets the absolute path.
ResultPair extension_file(ExtHost& host, std::string const& domain, std::string const& name, std::string& target) {
    Value const entry = extension_entry(host, domain);
    if (!is_object_type(entry.type())) {
        return ResultPair(ErrorValue::INVALID_DOMAIN, "No extension directory for '" + domain + "' found");
    }
    if (is_required_extension(entry)) return required_refusal(domain);
    // The entry may name an extension that differs from the domain. Without a name the domain's
    // own name serves for finding the directory.
    std::string extension = member_string(entry, kExtensionName);
    if (extension.empty()) extension = domain;
    std::string const directory = host.extensions().extension_path(extension, domain);
    target = File::combine(File::current_directory(), name);
    // The test is made on the joined path: with the working directory /srv, "Ext/a.txt" becomes
    // /srv/Ext/a.txt and must resolve inside the directory of the domain. An empty directory is
    // refused as well, since nothing could then be compared.
    if (directory.empty() || !File::resolves_inside(target, directory)) {
        return ResultPair(ErrorValue::INVALID_PATH, "'" + name + "' does not lie in the directory of '" + domain + "'");
    }
    return ResultPair();
}

// The virtual directory a file belongs to after an upload, whose schema definitions it may replace.
char const* schema_kind(std::string const& file_name) {
    // Both comparisons are exact and include the leading slash, so they fit a normalized virtual
    // path. A null result means that no schema has to be loaded again after the upload.
    if (file_name == kProjectSchemaFile) return "project";
    if (file_name == kFrameworkSchemaFile) return "framework";
    return nullptr;
}

// Leaves upload_command from any depth of its checks; the handler at its end turns the exception
// into the command's reason and result.
[[noreturn]] void refuse_upload(ErrorValue code, std::string text) { throw HmiSrvException(code, std::move(text)); }

}  // namespace

// The file handler serves only as a test that file access is available, as the removal itself is a
// static call. The log entry is written whatever the outcome, so it records the attempt and not
// the success.
ErrorValue delete_path_logged(ExtHost& host, std::string const& path, int32_t retry_count) {
    std::shared_ptr<FileHandler> const files = host.file_handler();
    ErrorValue const removed =
        files ? FileHandler::remove_path(path.c_str(), retry_count) : ErrorValue::NOT_IMPLEMENTED;
    Log(Severity::Diagnostics, "FILE_DELETE", kServerDomain) << std::string_view(path);
    return removed;
}

// Polls the domain after its extension was disabled, for at most kDomainUnloadRounds rounds with
// `pause` between them. This blocks the calling thread.
ResultPair wait_for_domain_unload(ExtHost& host, std::string const& domain, std::chrono::milliseconds pause) {
    for (int round = 0; round < kDomainUnloadRounds; ++round) {
        std::shared_ptr<IDomain> const found = host.get_domain(domain.c_str());
        // No domain object under this name means there is nothing left to wait for.
        if (!found) return ResultPair();
        if (found->is_host_extension()) {
            // A host or required extension would not go away by waiting, so these cases end the
            // loop at once instead of using up the rounds.
            return ResultPair(ErrorValue::INVALID_DOMAIN, domain + " is host and cannot be unloaded.");
        }
        if (is_required_extension(extension_entry(host, domain))) return required_refusal(domain);
        // Leaving Initialized is enough to end the wait. The files may still be held for a moment
        // after that, which is why a delete brings its own retries.
        if (found->state() != DomainState::Initialized) return ResultPair();
        std::this_thread::sleep_for(pause);
    }
    return ResultPair(ErrorValue::DOMAIN_ACTIVE);
}

// Works in a fixed order: check the input and the caller's rights, find the target, for an
// extension disable it and wait for its unload, and only then remove files. The early checks come
// first because disabling an extension is a lasting change.
ErrorValue delete_command(CommandHandler& handler, Context const&, CommandHandlerRequestPtr const& request,
                          Command& command) {
    ExtHost& host = handler.host();
    ConfigHandler& config = host.config_handler();
    ValueRecord const& groups = caller_groups(request);
    ConstValueRef const written = command.write_value();
    if (!is_object_type(written.type())) return ErrorValue::INVALID_PARAMETER;
    std::string file_name = member_string(written, kChangeFileName);
    std::string const domain = member_string(written, kChangeDomain);
    remove_one_leading_slash(file_name);
    if (file_name.empty()) return ErrorValue::INVALID_PARAMETER;
    // One leading slash is already gone here, so "/a" passes and "//a" or "\a" is refused. Without
    // a domain the name is a virtual path and may begin at the root.
    if (!domain.empty() && is_rooted(file_name)) {
        command.set_reason(kAbsoluteDeleteText);
        return ErrorValue::INVALID_PATH;
    }
    // Two forms are kept: `cleaned` gives the name relative to the working directory for an
    // extension and the wildcard pattern, `path` is the virtual path for finding the directory and
    // checking rights.
    std::string const cleaned = File::sanitize_path(file_name);
    std::string const path = normalize_virtual_path(cleaned);
    if (domain == kServerDomain) return ErrorValue::UNEXPECTED;
    // Deleting below an extension takes full access to the server configuration symbol as soon as
    // authentication is required.
    if (!domain.empty() && groups.auth_required &&
        !host.access().has_symbol_access(groups, kServerConfigSymbol, 0, kFileAccessFull)) {
        return ErrorValue::INSUFFICIENT_ACCESS;
    }
    // The single right checked above covers an extension's files, so rights per path are asked for
    // virtual directories only.
    bool const per_entry_checks = groups.auth_required && domain.empty();
    FileSettings const settings = config.file_settings(ConstValueRef(groups.groups));

    std::string const name = domain.empty() ? cleaned : File::to_forward_slashes(cleaned);
    std::string target;
    int32_t retries = 0;
    if (!domain.empty()) {
        // Asked before the extension is touched, so a reserved path leaves it running.
        if (is_reserved_project_path(name)) return ErrorValue::BLACKLISTED;
        ResultPair const placed = extension_file(host, domain, name, target);
        if (placed != ErrorValue::SUCCESS) {
            command.set_reason(placed.text());
            return placed.result();
        }
        std::string const enabled = std::string(kExtensionsKey) + SymbolPath::separator() + domain +
                                    SymbolPath::separator() + kExtensionEnabled;
        ConfigWriteOptions options;
        // The wait below makes sense only once the disabled flag is in force, hence the
        // synchronous commit.
        options.commit_synchronously = true;
        // Written in the server's own context, because the caller's right to do this was decided
        // above.
        ResultPair const disabled = config.write_value(host.server_context(), enabled, Value(false), options);
        if (disabled != ErrorValue::SUCCESS) {
            command.set_reason("Failed to disable '" + domain + "' " + disabled.text() + ".");
            // The client gets this one code for each failed write; the cause is found in the
            // reason text.
            return ErrorValue::INVALID_DOMAIN;
        }
        ResultPair const unloaded = wait_for_domain_unload(host, domain);
        // Nothing in this command enables the extension again, neither after a failed wait nor
        // after the files are removed.
        if (unloaded != ErrorValue::SUCCESS) return unloaded.result();
        retries = kExtensionDeleteRetries;
    } else {
        VirtualDirectoryMatch const match = config.resolve_virtual_directory(path, settings.virtual_directories);
        // Only what lies below a virtual directory can be deleted, never the directory that the
        // configuration maps.
        if (match.is_directory_itself) {
            command.set_reason(kVirtualDirectoryDeleteText);
            return ErrorValue::INVALID_PARAMETER;
        }
        target = match.target_path;
    }

    // A star makes this a pattern delete. The pattern is the last component of the name and is
    // matched against the entries of its parent folder.
    if (name.find('*') != std::string::npos) {
        std::size_t const last = path.rfind('/');
        std::string const parent_request =
            last == 0 || last == std::string::npos ? std::string() : path.substr(0, last);
        std::string const pattern = File::file_name(name);
        std::string const relative_parent = File::parent_path(name);
        std::vector<std::string> entries;
        File::list_directory(entries, File::parent_path(target), File::kAnyExtension, File::kListDirectories, true);
        // Matches are collected first and removed afterwards, so a reserved name among them ends
        // the command before any entry is deleted.
        std::vector<std::string> removals;
        bool skipped = false;
        for (std::string const& entry : entries) {
            std::string const entry_name = File::file_name(entry);
            if (!Strings::wildcard_match(pattern, entry_name)) continue;
            if (!domain.empty() && is_reserved_project_path(File::combine(relative_parent, entry_name))) {
                return ErrorValue::BLACKLISTED;
            }
            // An entry the caller may not write does not stop the others. It is left out and
            // remembered for the answer.
            if (per_entry_checks && !may_write_path(host, parent_request + "/" + entry_name, entry, settings)) {
                skipped = true;
                continue;
            }
            removals.push_back(entry);
        }
        for (std::string const& entry : removals) {
            ErrorValue const removed = delete_path_logged(host, entry, 0);
            // Stops at the first failure. Entries removed before it stay removed, and the ones
            // after it are not tried.
            if (removed != ErrorValue::SUCCESS) return removed;
        }
        // The permitted entries are gone by now although the result is an error; the reason text
        // tells the client so. A pattern that matches nothing ends in SUCCESS.
        if (skipped) {
            command.set_reason(kSkippedEntriesText);
            return ErrorValue::INSUFFICIENT_ACCESS;
        }
        return ErrorValue::SUCCESS;
    }
    if (per_entry_checks && !may_write_path(host, path, target, settings)) return ErrorValue::INSUFFICIENT_ACCESS;
    // Only an extension's file comes here with retries; for a virtual directory the count is still
    // 0.
    return delete_path_logged(host, target, retries);
}

// Checks the name, the rights and the data, then finds the target, prepares its folder and hands
// the bytes to the file handler. Refusals are either returned directly or thrown through
// refuse_upload, which brings a reason text along.
ErrorValue upload_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                          Command& command) {
    ExtHost& host = handler.host();
    ConfigHandler& config = host.config_handler();
    ValueRecord const& groups = caller_groups(request);
    ConstValueRef const written = command.write_value();
    if (written.type() != ValueType::Struct) return ErrorValue::INVALID_PARAMETER;
    try {
        bool checksum_enabled = host.get_value(kChecksumEnabledKey, kServerDomain).get_bool();
        std::string file_name = member_string(written, kChangeFileName);
        std::string const domain = member_string(written, kChangeDomain);

        // The test works on a copy with unified slashes, so a name that begins with backslashes is
        // judged like one with slashes: "/x" becomes "x" and passes, "//x" becomes "/x" and is
        // refused.
        std::string unrooted = File::to_forward_slashes(file_name);
        remove_one_leading_slash(unrooted);
        if (!File::is_relative(unrooted)) refuse_upload(ErrorValue::INVALID_PATH, kAbsoluteUploadText);
        remove_one_leading_slash(file_name);
        file_name = File::sanitize_path(file_name);
        // An extension's name stays as it is, because extension_file joins it to the working
        // directory instead of looking up a virtual directory.
        if (domain.empty()) file_name = normalize_virtual_path(file_name);

        FileAccess const access = config.get_file_access(file_name, ConstValueRef(groups.groups));
        // Write access to the path is asked with and without a domain. For an extension's files
        // the stricter check below comes on top.
        if (groups.auth_required && !access.has_access(kFileAccessWrite)) return ErrorValue::INSUFFICIENT_ACCESS;
        if (!may_place_page(host, groups, file_name)) refuse_upload(ErrorValue::INSUFFICIENT_ACCESS, kPageAccessText);
        if (!domain.empty()) {
            // An extension's files are its code: without authentication only a client on this machine may
            // replace them.
            bool const allowed = groups.auth_required
                                     ? host.access().has_symbol_access(groups, kServerConfigSymbol, 0, kFileAccessFull)
                                     : (context.session().endpoint_info() & EndpointInfo::Local) == EndpointInfo::Local;
            if (!allowed) refuse_upload(ErrorValue::INSUFFICIENT_ACCESS, kExtensionAccessText);
        }

        Value data = Value(written[kUploadData]);
        // A JSON client sends the bytes as base64 text.
        if (data.type() == ValueType::String) data.convert(ValueType::Binary);
        // The test after the conversion also catches text that did not become binary. Null is
        // allowed and stands for an upload without bytes, such as one that only makes a directory.
        if (data.type() != ValueType::Binary && data.type() != ValueType::Null) {
            refuse_upload(ErrorValue::INVALID_TYPE, kUploadData);
        }
        // A view into `data`, which therefore has to live unchanged until the file handler has
        // taken the bytes.
        BinaryView const bytes = data.binary_view();
        bool const has_checksum = written.contains(kUploadCheckSum);
        // A client that sends no chunk type uploads the file in one piece.
        int32_t const chunk_type =
            written.contains(kUploadChunkType) ? written[kUploadChunkType].get_int32() : kWholeFile;

        // A request for a directory is finished here: it makes the folder, and the data, checksum
        // and chunk type play no further part.
        if (written[kUploadIsDirectory].get_bool()) {
            VirtualDirectoryMatch const match = config.resolve_virtual_directory(file_name);
            if (!match.resolved()) {
                command.set_reason(kNoVirtualDirectoryUploadText);
                return ErrorValue::FAIL;
            }
            if (!File::create_directories(match.target_path)) {
                command.set_reason(kDirectoryNotCreatedText);
                return ErrorValue::FAIL;
            }
            return ErrorValue::SUCCESS;
        }

        // While another session publishes the project its files are not written; a part of the publishing
        // session's own upload gives its publish the whole time-out again.
        char const* const session = context.session().id();
        // Asked before any extension is disabled or file written, so a refused session changes
        // nothing. A session without an id is passed as "".
        if (config.publish_state().renew_for_upload(session != nullptr ? session : "") != ErrorValue::SUCCESS) {
            command.set_reason(PublishState::kAlreadyPublishingText);
            return ErrorValue::FILE_IN_USE;
        }
        std::string checksum;
        // A supplied checksum is looked at only while the server setting is on; with the setting
        // off even one of the wrong length is ignored.
        if (has_checksum && checksum_enabled) {
            checksum = member_string(written, kUploadCheckSum);
            if (checksum.size() != kChecksumLength) refuse_upload(ErrorValue::INVALID_CHECKSUM, file_name);
        }
        // A whole file without a checksum has nothing to be compared with, so the check is turned
        // off for this call. For the other chunk types the setting is passed on unchanged, even
        // when the checksum is empty.
        if (chunk_type == kWholeFile && !has_checksum) checksum_enabled = false;

        std::string target;
        // Stays null for an extension's file, so such an upload never triggers the loading of
        // schema definitions.
        char const* kind = nullptr;
        if (!domain.empty()) {
            std::string name = File::to_forward_slashes(file_name);
            remove_one_leading_slash(name);
            if (domain == kServerDomain) return ErrorValue::UNEXPECTED;
            if (is_reserved_project_path(name)) refuse_upload(ErrorValue::BLACKLISTED, file_name);
            // The order counts: the path is checked while the extension still runs, then the
            // extension is disabled, then its unload is awaited. Each failure throws, so no file
            // is written while the domain is still Initialized.
            ResultPair const placed = extension_file(host, domain, name, target);
            if (placed != ErrorValue::SUCCESS) refuse_upload(placed.result(), placed.text());
            ErrorValue const disabled = host.extensions().disable_extension(domain);
            if (disabled != ErrorValue::SUCCESS) refuse_upload(disabled, file_name);
            ResultPair const unloaded = wait_for_domain_unload(host, domain);
            if (unloaded != ErrorValue::SUCCESS) refuse_upload(unloaded.result(), unloaded.text());
        } else {
            // Taken from the virtual path now, but used only after the file is written.
            kind = schema_kind(file_name);
            VirtualDirectoryMatch const match = config.resolve_virtual_directory(file_name);
            // Bytes need a file name below the directory. Without bytes, naming the virtual
            // directory itself is a request to have it present.
            if (match.is_directory_itself && bytes.size != 0)
                refuse_upload(ErrorValue::INVALID_PARAMETER, kDataToDirectoryText);
            if (!match.resolved()) {
                refuse_upload(ErrorValue::FILE_NOT_FOUND, "No Virtual directory for '" + file_name + "' found");
            }
            if (!File::directory_exists(match.physical_path)) {
                if (match.physical_path == kDefaultWebFolder) {
                    File::create_directory(kDefaultWebFolder);
                } else if (match.is_directory_itself) {
                    // The upload names a missing virtual directory itself, so creating its folder
                    // is the whole job and no file is written.
                    if (!File::create_directories(match.physical_path)) {
                        refuse_upload(ErrorValue::INSUFFICIENT_ACCESS, "Unable to create directory '" +
                                                                           match.physical_path +
                                                                           "' for virtual directory '" + match.name +
                                                                           "'  (Error: " + std::strerror(errno) + ")");
                    }
                    return ErrorValue::SUCCESS;
                } else {
                    // A file below a missing virtual directory is refused rather than having the
                    // directory made on the way; kDefaultWebFolder is the one exception.
                    refuse_upload(ErrorValue::FILE_NOT_FOUND,
                                  "Virtual directory '" + match.name + "' does not exist on filesystem");
                }
            } else if (match.is_directory_itself) {
                return ErrorValue::SUCCESS;
            }
            target = match.target_path;
        }

        // PATH_MAX counts the terminating NUL: a path of that many bytes can no longer be handed to the system.
        if (target.size() >= PATH_MAX) refuse_upload(ErrorValue::INVALID_PATH, target);
        std::size_t const last = target.rfind('/');
        if (last != std::string::npos && last > 0) {
            // For "/srv/www/a/b.txt" the last slash is at 10, which gives "/srv/www/a". A slash at
            // 0 means the parent is the root, and no slash means there is no parent to make, so
            // both cases skip this step.
            std::string const directory = target.substr(0, last);
            if (!File::create_directories(directory)) refuse_upload(ErrorValue::INSUFFICIENT_ACCESS, directory);
        }
        // Logged before the write, with the name from the request and not the absolute target, so
        // the entry appears for a failed write too.
        Log(Severity::Diagnostics, "FILE_STORE", kServerDomain) << std::string_view(file_name);
        std::shared_ptr<FileHandler> const files = host.file_handler();
        ResultPair const stored =
            files ? files->write_upload_part(target, std::span<uint8_t const>(bytes.data, bytes.size), context,
                                             chunk_type, checksum_enabled, checksum)
                  : ResultPair(ErrorValue::NOT_IMPLEMENTED);
        // The handler's text becomes the reason only if it says something and no reason has been
        // set yet.
        if (stored != ErrorValue::SUCCESS && *stored.text() != '\0' && *command.reason() == '\0') {
            command.set_reason(stored.text());
        }
        // The definitions are read again only after a part that can complete the file, type 0 or
        // 3. The outcome goes into `reloaded` and does not change the answer, which is the result
        // of the write.
        if ((chunk_type == kWholeFile || chunk_type == kLastPart) && kind != nullptr && files) {
            ResultPair reloaded;
            files->load_schema_definitions(reloaded, kind);
        }
        return stored.result();
    } catch (HmiSrvException const& failure) {
        // Receives the refusals from above as well as any HmiSrvException that a called function
        // throws, so both reach the client in the same form.
        command.set_reason(failure.what());
        return failure.result();
    }
}

}  // namespace OrvixSrv
