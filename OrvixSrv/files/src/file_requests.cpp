// One plain HTTP request: the web connection's steps before the request is posted (rules, facts, access
// step, entity tag), the answering on the host pool, the resolution of a request path into a file, and the
// default document.

#include <utility>

#include "Helper/directory.h"
#include "Helper/numbers.h"
#include "Helper/path_text.h"
#include "Helper/request_path.h"
#include "Helper/server_names.h"
#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "WebSrv/http_request.h"
#include "WebSrv/status_line.h"
#include "config/config_handler.h"
#include "file_paths.h"
#include "files/extension_data_route.h"
#include "files/file_handler.h"
#include "files/server_page.h"

namespace OrvixSrv {

namespace {

using OrvixWebSrv::HttpRequestFlag;

constexpr std::string_view kEmbeddedConfigPrefix = "/Config/";
constexpr char kNotFoundLog[] = "FILE_ERROR_NOT_FOUND";
constexpr int32_t kRequestOk = 200;
constexpr int32_t kRequestNotFound = 404;
// The page options of an error page.
constexpr int32_t kErrorPageOptions = kPageShowReload;
constexpr char kServerStateType[] = "application/json; charset=utf-8";
// Paths whose answers are never kept: the pages of the server, logins and exports.
constexpr std::string_view kUnstoredPrefixes[] = {"/Config", "/Logout", "/Login", "/Export"};
constexpr std::string_view kServerStatePath = "/OrvixServer";

// The decoded, normalised path of a request target; none when it does not decode or is not absolute.
std::optional<std::string> request_path_of(std::string_view target) {
    std::optional<std::string> decoded = Http::try_url_decode(files_detail::target_path(target), false, true);
    if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
    return File::sanitize_request_path(*decoded);
}

// `directory` and `name` joined with one '/'.
std::string joined(std::string_view directory, std::string_view name) {
    std::string path(directory);
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

bool opens_for_reading(std::string const& path) { return File::is_readable(path); }

}  // namespace

// ---- Resolution

FileHandler::Resolved FileHandler::resolve(Settings const& settings, std::string_view request_path) {
    Resolved resolved;
    VirtualDirectoryMatch const match =
        ConfigHandler::match_virtual_directory(request_path, ConstValueRef(settings.virtual_directories));
    if (!match.name.empty() && !match.resolved()) {
        // A member whose folder names no place maps nothing to a file.
        resolved.refused = true;
        return resolved;
    }
    if (!match.resolved()) {
        std::string name(request_path);
        if (std::size_t const at = name.find(kEmbeddedConfigPrefix); at != std::string::npos) {
            name.erase(at, kEmbeddedConfigPrefix.size());
        }
        resolved.embedded = name.empty() ? std::string("/") : name;
        return resolved;
    }
    resolved.real_root = real_folder(settings, match.physical_path);
    // A folder that does not exist holds no file.
    if (resolved.real_root.empty()) return resolved;
    std::string_view rest = match.name == "/" ? request_path : request_path.substr(match.name.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    resolved.path = rest.empty() ? resolved.real_root + "/" : File::combine(resolved.real_root, rest);
    if (request_path.ends_with('/') && !resolved.path.ends_with('/')) resolved.path += '/';
    if (!files_detail::lies_inside(resolved.path, resolved.real_root)) {
        resolved.refused = true;
        resolved.path.clear();
    }
    return resolved;
}

FileFacts FileHandler::facts_of_resolved(Resolved const& resolved) {
    if (resolved.refused) return FileFacts{0, 0, 0, kFileKindRefused};
    if (!resolved.embedded.empty()) {
        MutexLock const lock(cache_mutex_);
        auto const found = embedded_files_.find(resolved.embedded);
        if (found == embedded_files_.end()) return FileFacts{0, 0, 0, kFileKindMissing};
        return FileFacts{0, static_cast<int64_t>(found->second.content.data.size()), 0, 0};
    }
    if (resolved.path.empty()) return FileFacts{0, 0, 0, kFileKindMissing};
    bool const tools = host_->is_creator_or_ide_mode();
    if (!tools && !purge_caches()) {
        MutexLock const lock(cache_mutex_);
        auto const found = file_facts_.find(resolved.path);
        if (found != file_facts_.end()) return found->second;
    }
    FileFacts const facts = files_detail::facts_of(resolved.path, resolved.real_root);
    // Only what exists is kept: requests for made-up paths must not grow the cache.
    if (!tools && (facts.kind == 0 || facts.kind == kFileKindDirectory)) {
        MutexLock const lock(cache_mutex_);
        file_facts_.insert_or_assign(resolved.path, facts);
    }
    return facts;
}

std::string FileHandler::physical_path(std::string_view request_path, bool* refused) {
    std::shared_ptr<Settings const> const current = settings();
    Resolved const resolved = resolve(*current, request_path);
    if (refused != nullptr) *refused = resolved.refused;
    return resolved.path;
}

// ---- Default document

bool FileHandler::default_document(std::string_view request_path, std::string& physical_path, std::string& document) {
    return default_document(*settings(), request_path, physical_path, document);
}

bool FileHandler::default_document(Settings const& current, std::string_view request_path, std::string& physical_path,
                                   std::string& document) {
    ConstValueRef const names(current.default_document);
    if (names.type() != ValueType::Vector) return false;
    bool const tools = host_->is_creator_or_ide_mode();
    if (!tools && !purge_caches()) {
        MutexLock const lock(cache_mutex_);
        auto const found = default_documents_.find(physical_path);
        if (found != default_documents_.end()) {
            if (found->second.second.empty()) return false;
            document = found->second.second;
            physical_path = joined(physical_path, document);
            return true;
        }
    }
    bool const directory = request_path.empty() || physical_path.ends_with('/') || File::is_directory(physical_path);
    if (names.size() == 0 || !directory) return false;
    std::pair<std::string, std::string> outcome;
    for (uint64_t i = 0; i < names.size(); ++i) {
        ConstValueRef const name = names[i];
        if (name.type() != ValueType::String || *name.get_string() == '\0') continue;
        // A document name is a name, not a way out of the directory.
        std::string const text = name.get_string();
        if (text.find('/') != std::string::npos || text == "." || text == "..") continue;
        if (opens_for_reading(joined(physical_path, text))) {
            outcome = {joined(request_path, text), text};
            break;
        }
    }
    // Only an existing directory is remembered: made-up paths must not grow the cache.
    if (!tools && File::is_directory(physical_path)) {
        MutexLock const lock(cache_mutex_);
        default_documents_.insert_or_assign(physical_path, outcome);
    }
    if (outcome.second.empty()) return false;
    document = outcome.second;
    physical_path = joined(physical_path, document);
    return true;
}

// ---- The connection's steps before the request is posted

FileHandler::RequestView const& FileHandler::view_of(std::shared_ptr<Settings const> const& current,
                                                     std::string_view target) {
    struct Memo {
        // Held, so that a newer settings record is never mistaken for it.
        std::shared_ptr<Settings const> settings;
        std::string target;
        RequestView view;
    };
    thread_local Memo memo;
    if (memo.settings != current || memo.target != target) {
        memo.settings = current;
        memo.target.assign(target);
        memo.view.path = request_path_of(target);
        memo.view.resolved = memo.view.path ? resolve(*current, *memo.view.path) : Resolved{{}, {}, {}, true};
    }
    return memo.view;
}

FileRule FileHandler::find_rule(std::string_view path) {
    std::shared_ptr<Settings const> const current = settings();
    // The rules see the path as the files are found by it: an escaped or roundabout spelling of a path
    // does not slip past a rule written for it.
    RequestView const& view = view_of(current, path);
    return rules_for(view.path ? std::string_view(*view.path) : path, ConstValueRef(current->files_regex));
}

FileFacts FileHandler::file_information(BinaryData const& answer) {
    std::shared_ptr<Settings const> const current = settings();
    RequestView const& view = view_of(current, files_detail::target_path(answer.uri()));
    if (!view.path) return FileFacts{0, 0, 0, kFileKindRefused};
    std::optional<std::string> const& path = view.path;
    Resolved resolved = view.resolved;
    // The facts of a directory's default document, so that its answer is tagged and ranged as the file.
    if (!resolved.path.empty() && resolved.path.ends_with('/')) {
        std::string document;
        std::string extended = resolved.path;
        if (default_document(*current, *path, extended, document)) resolved.path = std::move(extended);
    }
    return facts_of_resolved(resolved);
}

void FileHandler::handle_request(Context const& context, IOrvixSrvHost& /*connection*/, BinaryData& answer,
                                 OrvixWebSrv::HttpRequest const& /*request*/, FileFacts const* known) {
    std::shared_ptr<Settings const> const current = settings();
    RequestView const& view = view_of(current, files_detail::target_path(answer.uri()));
    if (!view.path) return;
    std::string const path = *view.path;
    Resolved const resolved = view.resolved;
    answer.set_file_name(resolved.path);
    prepare_access(context, answer, path, rules_for(path, ConstValueRef(current->files_regex)));

    std::string served = resolved.path;
    if (served.ends_with('/')) {
        std::string document;
        if (!default_document(*current, path, served, document)) return;
    }
    // A page's answer is made by its script for each request: never tagged, never kept.
    if (is_script_file(served)) {
        answer.set_flags(answer.flags() | kMarkPage);
        return;
    }
    FileFacts const facts = known != nullptr ? *known : facts_of_resolved(resolved);
    if (facts.kind == 0 && !served.empty()) {
        answer.set_status_code(kRequestOk);
        answer.set_cacheable(true);
    }
}

std::string FileHandler::make_entity_tag(FileFacts const& facts, std::string_view suffix, int64_t now_seconds) {
    if (facts.modified == 0 || (facts.kind & (kFileKindDirectory | kFileKindMissing | kFileKindRefused)) != 0) {
        return {};
    }
    std::string tag = facts.modified == now_seconds ? "W/\"" : "\"";
    tag += Strings::uint64_to_hex(static_cast<uint64_t>(facts.length));
    tag += '-';
    tag += Strings::uint64_to_hex(static_cast<uint64_t>(facts.modified));
    if (!suffix.empty()) {
        tag += '-';
        tag += suffix;
    }
    tag += '"';
    return tag;
}

std::string FileHandler::entity_tag(BinaryData const& /*answer*/, uint32_t request_flags, std::string_view suffix,
                                    FileFacts const& facts) {
    if ((request_flags & HttpRequestFlag::NoStore) != 0) return {};
    return make_entity_tag(facts, suffix, Timestamp::now().seconds());
}

bool FileHandler::may_store_response(std::string_view path, BinaryData const& answer,
                                     OrvixWebSrv::HttpRequest const& request) {
    std::string const control = request.get_header("Cache-Control");
    std::string const authorization = request.get_header("Authorization");
    bool const forbidden = Strings::icontains(control, "no-store") || Strings::icontains(control, "private");
    bool const shared_allowed = authorization.empty() || Strings::icontains(control, "must-revalidate") ||
                                Strings::icontains(control, "public") || Strings::icontains(control, "s-maxage");
    bool const method = request.method() == "GET" || request.method() == "HEAD";
    if (path == kServerStatePath) return false;
    for (std::string_view const prefix : kUnstoredPrefixes) {
        if (path.starts_with(prefix)) return false;
    }
    return !forbidden && answer.rule_cache() && method && shared_allowed && !answer.entity_tag().empty();
}

// ---- Answering on the host pool

SessionData& RouteArguments::session() const {
    if (!session_) {
        session_.emplace();
        files.host().session_data(context.session(), *session_);
    }
    return *session_;
}

RouteResult FileHandler::extension_data_route(RouteArguments const& arguments) {
    // The route's path with a domain below it; "/Config/ExtensionData" itself names no extension.
    if (!is_extension_data_target(arguments.answer->uri())) return RouteResult{};
    forward_extension_data(
        arguments.context, arguments.connection, arguments.request, arguments.answer,
        [this](std::shared_ptr<IOrvixSrvSyncHost> connection, std::shared_ptr<OrvixWebSrv::HttpRequest> request) {
            return host_->make_http_bridge(std::move(connection), std::move(request));
        });
    // Answered by the bridge, or by the route itself when the bridge could not take it.
    return RouteResult{ResultPair(ErrorValue::FINISHED), true};
}

RouteResult FileHandler::server_state_route(RouteArguments const& arguments) {
    BinaryData& answer = *arguments.answer;
    std::string const target = answer.uri().substr(0, answer.uri().find('?'));
    int version = 0;
    if (target == "/Config/ServerState" || target == "/Config/ServerState/v1") {
        version = 1;
    } else if (target == "/Config/ServerState/v2") {
        version = 2;
    } else {
        return RouteResult{};
    }
    std::string const state = host_->server_state_json(arguments.context, arguments.session(), version);
    answer.set_body(std::vector<uint8_t>(state.begin(), state.end()));
    answer.set_content_type(kServerStateType);
    if (answer.status_code() == 0) answer.set_status_code(kRequestOk);
    answer.set_flags(answer.flags() | kMarkMemoryBody | kMarkContent);
    return RouteResult{ResultPair(ErrorValue::SUCCESS), false};
}

void FileHandler::write_server_page(BinaryData& answer, int32_t status, OrvixWebSrv::HttpRequest const* request,
                                    std::optional<int32_t> flags, std::string const& description) {
    ServerPage page([this](char const* name) { return embedded_file(name); },
                    OrvixWebSrv::request_info_or_empty(request), status, flags.value_or(kErrorPageOptions));
    if (!description.empty()) page.set_description(description);
    // Every page the handler writes carries the configured style sheet, the routing 404 as much as the rest.
    page.write_response(answer, settings()->custom_css);
    answer.set_status_page(true);
    answer.set_flags(answer.flags() | kMarkGenerated);
}

void FileHandler::log_not_found(BinaryData const& answer) {
    Log(Severity::Diagnostics, kNotFoundLog, kServerDomain) << answer.uri();
}

ErrorValue FileHandler::send(RouteArguments const& arguments, uint32_t flags, std::shared_ptr<ActiveFile> file) {
    flags |= HttpRequestFlag::HeaderPending;
    if (!file || !file->has_more()) {
        flags |= HttpRequestFlag::FinalChunk;
        if (file && file->range_) flags |= HttpRequestFlag::FileLength;
        // A piece that goes out from the file needs the file open until it is out.
        if (file && !file->file_piece()) file.reset();
    } else {
        flags |= HttpRequestFlag::FileLength;
    }
    int const sent = arguments.connection->send_response(arguments.answer, arguments.context.session(), flags,
                                                         arguments.request, std::move(file));
    return sent == 0 ? ErrorValue::SUCCESS : static_cast<ErrorValue>(sent);
}

void FileHandler::on_file_request(Context context, std::shared_ptr<OrvixWebSrv::HttpRequest> request,
                                  std::shared_ptr<BinaryData> answer, std::shared_ptr<IOrvixSrvHost> connection) {
    if (!answer || !connection) return;
    // 1. The session record, read when a step first needs it (RouteArguments::session).
    RouteArguments const arguments(*this, context, connection, answer, request);
    uint32_t flags = request ? request->flags() : 0;

    // 2. The login step, which may ask for a new session cookie and for no storing.
    RouteResult const login = login_route(arguments);
    bool taken = login.result != ErrorValue::SKIP;
    if (request) flags = request->flags();
    if (taken && login.result != ErrorValue::SUCCESS) {
        // A failed OAuth 2.0 step: its answer is the request's result.
        connection->send_response(answer, context.session(),
                                  flags | HttpRequestFlag::HeaderPending | HttpRequestFlag::FinalChunk, request,
                                  nullptr);
        return;
    }

    // 3. A target that does not parse is not found, without an entry.
    std::shared_ptr<Settings const> const current = settings();
    std::optional<std::string> const path = view_of(current, files_detail::target_path(answer->uri())).path;
    if (!path) {
        write_server_page(*answer, kRequestNotFound, request.get());
        send(arguments, flags, nullptr);
        return;
    }

    // 4. The first route that takes the path.
    if (!taken) {
        if (std::optional<std::size_t> const route = route_index(*path)) {
            RouteResult const routed = run_route(*route, arguments);
            if (routed.finished) {
                if (routed.result == ErrorValue::NOT_IMPLEMENTED) {
                    write_server_page(*answer, kRequestNotFound, request.get());
                    send(arguments, flags, nullptr);
                } else if (routed.result == ErrorValue::SUCCESS) {
                    connection->send_response(answer, context.session(),
                                              flags | HttpRequestFlag::HeaderPending | HttpRequestFlag::FinalChunk,
                                              request, nullptr);
                }
                return;
            }
            taken = routed.result != ErrorValue::SKIP;
        }
    }

    // 5. The response-cache decision.
    if (!request || !may_store_response(*path, *answer, *request)) flags |= HttpRequestFlag::NoCache;

    // 6. The default document, for what is not a file: the head step's facts tell a plain file.
    std::string physical = answer->file_name();
    std::string document;
    bool const plain_file = request && request->file_info().kind == 0 && !physical.ends_with('/');
    if (!physical.empty() && !plain_file && default_document(*current, *path, physical, document)) {
        answer->set_file_name(physical);
        std::string const& uri = answer->uri();
        std::size_t const query = uri.find('?');
        std::string rewritten = joined(std::string_view(uri).substr(0, query), document);
        if (query != std::string::npos) rewritten += uri.substr(query);
        answer->set_uri(std::move(rewritten));
        answer->set_flags(answer->flags() | kMarkDefaultDocument | kMarkGenerated);
    }

    // 7. and 8. The extension, and the method and status step of a request nobody took.
    std::string const extension = files_detail::last_extension(physical);
    if (!taken) prepare_unrouted_request(arguments);

    // 9. The answer by the marks and the status.
    uint32_t const marks = answer->flags();
    int32_t const status = answer->status_code();
    bool const login_page = !answer->login_page().empty();
    bool const answered = (marks & kMarkContent) != 0 || (login_page && status != kRequestNotFound);
    if ((marks & kMarkPage) != 0) {
        int32_t page_id = 0;
        {
            MutexLock const lock(page_mutex_);
            page_id = ++page_counter_;
        }
        std::shared_ptr<ActiveFile> const page =
            make_active_file(*current, answer, context, extension, physical, page_id);
        if (render_page(page_id, arguments) == ErrorValue::SUCCESS) return;
        send(arguments, flags, nullptr);
        return;
    }
    if ((marks & kMarkMemoryBody) != 0 || (status >= 300 && status <= 399)) {
        if (!answered) {
            log_not_found(*answer);
            write_server_page(*answer, kRequestNotFound, request.get());
        }
        send(arguments, flags, nullptr);
        return;
    }
    // A login page is delivered with the status it carries; any other status of 400 to 499 is its page.
    if (status >= 400 && status <= 499 && !(login_page && status != kRequestNotFound)) {
        write_server_page(*answer, status, request.get());
        send(arguments, flags, nullptr);
        return;
    }

    // e. The file at the physical path.
    {
        if (answer->status_code() == 0) answer->set_status_code(kRequestOk);
        if (answer->content_type().empty()) answer->set_content_type(files_detail::content_type_for(physical));
        std::shared_ptr<ActiveFile> file;
        if (!physical.empty()) {
            file = make_active_file(*current, answer, context, std::string(), physical, 0);
        }
        if (!file || !deliver_file(physical, answer, context, file, request.get())) {
            // 11. and 12.
            log_not_found(*answer);
            answer->set_body({});
            write_server_page(*answer, kRequestNotFound, request.get());
            send(arguments, flags, nullptr);
            return;
        }
        // The client's validator for its next conditional request.
        if (!answer->entity_tag().empty()) answer->add_header("ETag", answer->entity_tag().c_str());
        send(arguments, flags, std::move(file));
    }
}

// ---- Removing a path

ErrorValue FileHandler::remove_path(char const* path, int32_t retry_count) {
    if (path == nullptr || *path == '\0') return ErrorValue::FILE_NOT_FOUND;
    std::string const target = path;
    if (File::is_file(target))
        return File::delete_file(target, retry_count) ? ErrorValue::SUCCESS : ErrorValue::FILESYSTEM;
    if (File::is_directory(target)) {
        return File::remove_directory(target, retry_count) ? ErrorValue::SUCCESS : ErrorValue::FILESYSTEM;
    }
    return ErrorValue::FILE_NOT_FOUND;
}

}  // namespace OrvixSrv
