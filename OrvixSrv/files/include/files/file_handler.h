#pragma once

// The file handler: it answers every plain HTTP request that is not a WebSocket upgrade. The web connection
// reaches it through its IFileHost face: before a request is posted it asks for the file rules of the path,
// the facts of the file the path names, the preparation of the answer record and the entity tag; then a job
// on the host pool hands it the request (`on_file_request`), which runs the route table, the default
// document and the file delivery in pieces through an `ActiveFile`, or a page through the script listener
// of its file extension, and answers 404 when nobody serves the path.
//
// Beside the answering it keeps what other parts of the server register with it or ask of it: the export,
// HTTP and script listeners of the extensions, the embedded files (the server's data archive and the
// extensions' configuration resources), the per-path file locks with the uploads written through them, the
// running pages with their time limits, and the schema definitions files with their records.
//
// Locks: the cache mutex guards the caches, the settings read from the configuration and the embedded
// files; the process-wide page mutex guards the page counter, the listener tables, the running pages and the
// table of file locks. The two are never held together, and neither while extension code runs.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/binary_data.h"
#include "Helper/file.h"
#include "Helper/file_buffer.h"
#include "Helper/log.h"
#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/Listeners.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"
#include "WebSrv/connection_interfaces.h"
#include "WebSrv/file_host.h"
#include "auth/session_data.h"
#include "config/listener.h"
#include "files/file_handler_host.h"

namespace OrvixWebSrv {
class HttpRequest;
}  // namespace OrvixWebSrv

namespace OrvixSrv {

class ActiveFile;
class FileHandler;
class FileMutex;
enum class TimerError : int32_t;

// The marks of an answer record (`BinaryData::flags`) that the request handlers exchange.
inline constexpr uint32_t kMarkPage = 0x002;             // the target is a page template, run as a page
inline constexpr uint32_t kMarkMemoryBody = 0x004;       // no file is looked up; the response held is sent
inline constexpr uint32_t kMarkContent = 0x008;          // the response prepared so far stands
inline constexpr uint32_t kMarkMethodChecked = 0x010;    // the method was checked, a file answer follows
inline constexpr uint32_t kMarkDefaultDocument = 0x020;  // the default document was put in
inline constexpr uint32_t kMarkPageResource = 0x040;     // "/Logout" or a static resource of the pages
inline constexpr uint32_t kMarkServerPage = 0x080;       // to be shown as a server page
inline constexpr uint32_t kMarkGenerated = 0x100;        // a substituted answer
inline constexpr uint32_t kMarkNoAuthRequired = 0x200;   // the caller need not authenticate

// What a route handler did with a request: SKIP (not taken), SUCCESS with the answer prepared (sent by the
// file handler) or written (finished), NOT_IMPLEMENTED with finished (404), any other result with finished
// (handed to the connection as the request's result).
struct RouteResult {
    ResultPair result{ErrorValue::SKIP};
    bool finished = false;
};

// Everything a route handler, the login step and a page run get.
class RouteArguments {
public:
    RouteArguments(FileHandler& files, Context& context, std::shared_ptr<IOrvixSrvHost> const& connection,
                   std::shared_ptr<BinaryData> const& answer, std::shared_ptr<OrvixWebSrv::HttpRequest> const& request)
        : files(files), context(context), connection(connection), answer(answer), request(request) {}

    FileHandler& files;
    // The login step puts the session of a successful login in, which the answer then carries.
    Context& context;
    std::shared_ptr<IOrvixSrvHost> const& connection;
    std::shared_ptr<BinaryData> const& answer;
    // Null when the request is not an HTTP request.
    std::shared_ptr<OrvixWebSrv::HttpRequest> const& request;

    // The caller's session record, read from the session manager when first asked for (most requests never
    // need it); an unknown session gives an empty record.
    SessionData& session() const;

private:
    mutable std::optional<SessionData> session_;
};

using RouteHandler = std::function<RouteResult(RouteArguments const&)>;

// The file handler as a listener of the server domain.
class IOrvixSrvFileListener : public IOrvixSrvListener {
public:
    ListenerType type() const override { return ListenerType::File; }
};

// The reader/writer lock of one file path: deliveries hold it shared, the parts of an upload exclusively.
// A delivery holds it across the pieces of a file, which the connection asks for on its own threads, so the
// lock is released by whichever thread lets the delivery go: it is a counter under a mutex, not a lock tied
// to the thread that took it. A waiting upload keeps new deliveries out, so a stream of them cannot starve it.
class FileMutex {
public:
    FileMutex() = default;
    FileMutex(FileMutex const&) = delete;
    FileMutex& operator=(FileMutex const&) = delete;
    ~FileMutex();

    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

    // The upload in progress on the path; touched only by the holder of the exclusive lock.
    struct UploadState;
    std::unique_ptr<UploadState> upload;

private:
    // A plain standard mutex: the condition variable that waits on it needs one, and the counts below are
    // all it guards.
    std::mutex mutex_;
    std::condition_variable changed_;
    int32_t readers_ = 0;
    bool writer_ = false;
    bool writer_waiting_ = false;
};

// One file or page on its way to a client. For a file it keeps the file open and reads one piece into the
// answer record each time the connection asks; for a page it stands for the page until the page has
// answered, and letting it go stops a page that still runs. It holds the path's FileMutex shared for its
// whole life.
class ActiveFile final : public IActiveFile, public std::enable_shared_from_this<ActiveFile> {
public:
    ActiveFile(std::shared_ptr<FileHandler> files, std::shared_ptr<BinaryData> answer, int32_t page_id, Context context,
               std::string extension, std::string path);
    ActiveFile(ActiveFile const&) = delete;
    ActiveFile& operator=(ActiveFile const&) = delete;
    ~ActiveFile() override;

    Context const& context() const override { return context_; }
    std::shared_ptr<BinaryData> request_data() const override { return answer_; }
    bool send_next_chunk(OrvixWebSrv::HttpRequest& request) override;
    bool has_more() const override { return next_offset_ > 0; }
    FilePiece const* file_piece() const override { return piece_ ? &*piece_ : nullptr; }

    char const* extension() const noexcept { return extension_.c_str(); }
    std::string const& path() const noexcept { return path_; }
    int32_t page_id() const noexcept { return page_id_; }
    int64_t chunk_size() const noexcept { return chunk_size_; }
    int64_t segment_size() const noexcept { return segment_size_; }

private:
    friend class FileHandler;

    std::shared_ptr<FileHandler> files_;
    std::string path_;
    std::shared_ptr<FileMutex> lock_;
    int64_t next_offset_ = 0;
    int32_t page_id_ = 0;
    Context context_;
    std::string extension_;
    std::shared_ptr<BinaryData> answer_;
    // CHUNKSIZE and VIDEOSEGMENTSIZE as they were when the delivery started; 0 sets no limit.
    int64_t chunk_size_ = 0;
    int64_t segment_size_ = 0;
    // The file while pieces remain; the range of the delivery, narrowed to what is sent.
    File::FileHandle handle_ = File::kNullHandle;
    std::optional<File::ByteRange> range_;
    // Decided at the first piece: the pieces go out from the file itself (a plain connection, a file in
    // pieces or a range), so the file stays open to the end and each piece is only located, never read.
    bool from_file_ = false;
    std::optional<FilePiece> piece_;
};

// The domain a page of the configuration pages is for: the request path without "/Config/Extensions/", or
// else without "/Config/" (each taken off only where it stands).
std::string page_domain_of(std::string_view request_path);
// The SameSite attribute of the setting's low 16 bits: 0 "None", 1 "Lax", anything else "Strict".
std::string same_site_text(int32_t setting);

// A static resource of the configuration pages by its name, or "/Logout" (the text alone; whether the
// server has such a file is FileHandler::is_public_resource).
bool is_page_resource(std::string_view path);

// The connection as the server's own connection; null when it is none.
inline std::shared_ptr<IOrvixSrvSyncHost> as_sync_host(std::shared_ptr<IOrvixSrvHost> const& connection) {
    return std::dynamic_pointer_cast<IOrvixSrvSyncHost>(connection);
}

class FileHandler final : public IOrvixSrvFileListener,
                          public IFileHost,
                          public std::enable_shared_from_this<FileHandler> {
public:
    // The domain a script listener was registered for, and its record.
    struct ScriptListener {
        std::string domain;
        Listener listener;
    };

    // A file held in memory: an entry of the data archive, with no owner, or a configuration resource of
    // the extensions that own it.
    struct EmbeddedFile {
        File::FileContent content;
        std::set<std::string> owners;
        // An entry of the data archive (which keeps its place when an extension's resource of its name
        // comes and goes).
        bool from_archive = false;
    };
    // `FileContent::flags` of what `embedded_file` gives for an unknown name: the file does not exist.
    static constexpr uint32_t kEmbeddedFileMissing = File::kKindMissing;

    // The routes, in the order they are tried.
    static constexpr std::size_t kRouteCount = 8;
    static std::array<char const*, kRouteCount> const& route_paths();

    static constexpr char kDataArchive[] = "OrvixSrv.dat";
    // The purge interval of the default-document and file-information caches.
    static constexpr int64_t kCachePurgeMs = 300000;

    // `base_directory` is the server's own directory (where its data archive and definitions lie). Reads
    // the data archive into the embedded files; a missing one leaves them empty.
    FileHandler(std::unique_ptr<IFileHandlerHost> host, std::string base_directory);
    FileHandler(FileHandler const&) = delete;
    FileHandler& operator=(FileHandler const&) = delete;
    ~FileHandler() override;

    IFileHandlerHost& host() const noexcept { return *host_; }
    std::string const& base_directory() const noexcept { return base_directory_; }
    void set_server_version(std::string version) EXCLUDES(cache_mutex_);
    std::string server_version() const EXCLUDES(cache_mutex_);

    // ---- IFileHost: the web connection's calls

    // The FILESREGEX rules of the path.
    FileRule find_rule(std::string_view path) override;
    // The facts of the file the answer's target names, the default document put in for a target that ends
    // in '/': kind 4 for a target that does not decode or leaves its folder, 2 for a missing file, 1 for a
    // directory; an embedded file (a target no virtual directory maps) has no modification time.
    FileFacts file_information(BinaryData const& answer) override;
    // The access step: the physical path, the file rules' verdict and, for a file, status 200 and the mark
    // that lets the connection tag and cache it.
    void handle_request(Context const& context, IOrvixSrvHost& connection, BinaryData& answer,
                        OrvixWebSrv::HttpRequest const& request, FileFacts const* facts) override;
    // The tag is added to the answer's headers as "ETag" too.
    std::string entity_tag(BinaryData const& answer, uint32_t request_flags, std::string_view suffix,
                           FileFacts const& facts) override;
    void on_file_request(Context context, std::shared_ptr<OrvixWebSrv::HttpRequest> request,
                         std::shared_ptr<BinaryData> answer, std::shared_ptr<IOrvixSrvHost> connection) override;

    // The entity tag of a file: "W/" when it was written in the current second, then the size and the
    // modification time in lower-case hexadecimal, and "-" and the suffix when there is one, in double quotes;
    // empty for a directory, a missing file and a file without a modification time.
    static std::string make_entity_tag(FileFacts const& facts, std::string_view suffix, int64_t now_seconds);

    // ---- Access and login

    // The access fields of the answer for the caller: the file rules and its user groups (`rules`, the
    // FILESREGEX evaluation of the path, when the host has no groups to evaluate), everything allowed for a
    // caller who need not authenticate, nothing but the pages' resources and "/Logout" for a session with a
    // pending password change or two-factor set-up (never for the built-in administrator).
    void prepare_access(Context const& context, BinaryData& answer, std::string_view path, FileRule const& rules);
    // "/Logout", or a static resource of the pages that is one of the server's own embedded files: every caller
    // may load it. An extension's URL below "/Config/ExtensionData/" never is one.
    bool is_public_resource(std::string_view path) const EXCLUDES(cache_mutex_);
    // The login step before the routes, and the route "/Login": SKIP lets the request through; otherwise the
    // answer is one of the login pages, the answer to a posted login form, or a refusal.
    RouteResult login_route(RouteArguments const& arguments);
    // The route "/Logout": logs the session out and redirects to a path of this server.
    RouteResult logout_route(RouteArguments const& arguments);
    // The OAuth 2.0 state cookie of a login page, through the host.
    void prepare_oauth_state(RouteArguments const& arguments);

    // ---- Exports

    // One entry of the log's HTML and CSV downloads.
    struct LogExportEntry {
        std::string time;  // ISO 8601, UTC
        std::string severity;
        std::string domain;
        std::string text;
    };
    // The configuration export of the request's domain ("/Export/<domain>", a part of it with the query
    // parameter Filter, a symbol path) as the answer text of a one-command request that Import reads back;
    // the context's domain becomes the domain. FILE_NOT_FOUND, INSUFFICIENT_ACCESS, INVALID_PARAMETER (a
    // filter on a value without members, or one that names nothing), ENCODE, or the export listener's
    // failure; nothing is written into the answer before the body of a success.
    ErrorValue export_configuration(Context& context, BinaryData& exchange, SessionData const& data);
    // The download name of a configuration export: the last part of the Filter, or the domain, and ".json".
    static std::string export_file_name(Context const& context, BinaryData const& exchange);
    // The severity and domain of an event's payload (a struct with both members, a message or an alarm).
    static std::optional<std::pair<int32_t, std::string>> event_severity_and_domain(ConstValueRef payload);
    // The CSV download: the captions, then each entry behind a CR LF (none after the last); the text is
    // always quoted, severity and domain only when they hold a separator, a quote or a line break.
    static std::string log_export_csv(std::vector<LogExportEntry> const& entries,
                                      std::map<std::string, std::string> const& captions);
    // The localized texts of one extension for one locale ("/ExportLocalization/<domain>/<locale>", "de" or
    // "de-DE"), merged from its language files in its directory and then in the folder of its name in the
    // working directory (a later file's text wins), as "<extension>.Language.<locale>.json": FILE_NOT_FOUND
    // for another locale form, an empty domain or no text, INSUFFICIENT_ACCESS for a caller who may not write
    // the domain's configuration (asked before the domain is looked up), INVALID_DOMAIN.
    ErrorValue export_localization(Context const& context, BinaryData& exchange, SessionData const& data);
    RouteResult localization_route(RouteArguments const& arguments);
    // The route "/ExportCertificate": the server's certificate, or the root CA that signed it, as PEM.
    RouteResult certificate_route(RouteArguments const& arguments);
    // The route "/Export": the event log for a path holding "/Log", a configuration export otherwise.
    RouteResult export_route(RouteArguments const& arguments);

    // ---- Routes, rules and paths

    // The index of the route that takes a normalised request path: its path, or its path followed by '/',
    // byte for byte; none when no route does.
    static std::optional<std::size_t> route_index(std::string_view path);
    // Replaces the handler of a route (the later parts of the server put theirs in); every route answers SKIP
    // until then, except "/Config/ExtensionData", which reaches the extension's HTTP listener.
    void set_route_handler(std::size_t index, RouteHandler handler) EXCLUDES(cache_mutex_);

    // A rule list evaluated for a path (the compiled rules are the process's, shared with the
    // configuration's file-access evaluation).
    FileRule rules_for(std::string_view path, ConstValueRef list);
    // Forgets every compiled rule.
    static void clear_regex_cache();

    // The physical path of a request path: the virtual directory that maps it, joined and kept inside its
    // folder; empty when nothing maps it (an embedded file) and, with `refused`, when it would leave the
    // folder.
    std::string physical_path(std::string_view request_path, bool* refused = nullptr) EXCLUDES(cache_mutex_);

    // Empties the two caches when their time is up; true when it did.
    bool purge_caches() EXCLUDES(cache_mutex_);
    // The first DEFAULTDOCUMENT name that opens in the directory of `physical_path`; on success the path
    // is extended by it and `document` set.
    bool default_document(std::string_view request_path, std::string& physical_path, std::string& document)
        EXCLUDES(cache_mutex_);

    // Deletes a file or a directory tree: FILESYSTEM when that fails, FILE_NOT_FOUND when the path is
    // neither.
    static ErrorValue remove_path(char const* path, int32_t retry_count);

    // ---- Delivery

    std::shared_ptr<ActiveFile> make_active_file(std::shared_ptr<BinaryData> answer, Context const& context,
                                                 std::string extension, std::string path, int32_t page_id);
    // Reads the next piece of the file into the answer; false when the file cannot be opened or read.
    bool deliver_file(std::string const& path, std::shared_ptr<BinaryData> const& answer, Context const& context,
                      std::shared_ptr<ActiveFile>& file, OrvixWebSrv::HttpRequest* request);
    // Whether the answer may be kept in a cache.
    static bool may_store_response(std::string_view path, BinaryData const& answer,
                                   OrvixWebSrv::HttpRequest const& request);

    // ---- The server's address as the client reaches it

    // The absolute address of `path` (empty: the request's target as received) as the client reaches the
    // server: through the reverse proxy's base address when its header is usable, else the Host header with
    // the scheme of the endpoint of its port, the connection's protocol, or "https"; URL-encoded so that it
    // can stand as a query value. Empty without a usable Host header.
    std::string external_url(IOrvixSrvHost const& connection, OrvixWebSrv::HttpRequest const& request,
                             std::string_view path);
    // The proxy header's scheme, host, port and path (its trailing '/' removed); empty when it is unusable.
    static std::string reverse_proxy_base_url(OrvixWebSrv::HttpRequest const& request);
    // The scheme of the first endpoint listening on the port (443 or 80 for one that names none by its
    // scheme); empty when none does.
    std::string endpoint_scheme_for_port(std::string_view port);

    // ---- Uploads

    // The lock of the path; `created` when the path had none or its lock was gone.
    std::shared_ptr<FileMutex> file_mutex(std::string const& path, bool* created = nullptr) EXCLUDES(page_mutex_);
    // Writes one part of an upload: kind 0 the whole file, 1 the first part, 2 a middle one, 3 the last.
    ResultPair write_upload_part(std::string const& path, std::span<uint8_t const> data, Context const& context,
                                 int32_t kind, bool checksum_enabled, std::string const& checksum);
    // The entries of the table of file locks (those whose lock has gone included), for the tests of its upkeep.
    static std::size_t file_mutex_count() EXCLUDES(page_mutex_);

    // ---- Pages

    // Runs the page through the script listener of its extension with its time limit: the listener's result
    // (UNEXPECTED when it threw), UNEXPECTED when no listener serves the extension.
    ErrorValue run_script(std::string const& extension, int32_t page_id, Context const& context,
                          IOrvixSrvHost* connection, Value* variables, BinaryData* exchange) EXCLUDES(page_mutex_);
    // Stops the page of the caller's connection when it is the page with that id. Called with the page
    // mutex held; FAIL for an empty extension, no context or an extension no listener serves.
    ErrorValue cancel_script(char const* extension, int32_t page_id, Context const* context) REQUIRES(page_mutex_);
    // Stops every running page whose extension a script listener of the domain serves.
    void cancel_domain_scripts(std::string const& domain) EXCLUDES(page_mutex_);
    // Files with this extension are run through the record from now on; the first listener registered for
    // an extension keeps it. Extensions are matched without regard to case and with or without their
    // leading '.', as manifests write them either way ("lua", ".lp") and a client may ask for "HELLO.LUA".
    void add_script_listener(std::string const& file_extension, std::string const& domain, Listener const& record)
        EXCLUDES(page_mutex_);
    std::optional<ScriptListener> find_script_listener(std::string_view file_extension) const EXCLUDES(page_mutex_);
    // Whether a script listener runs files with this extension: such a file is never sent as it is, as its
    // text is the extension's program, not a page.
    bool has_script_extension(std::string_view file_extension) const EXCLUDES(page_mutex_);
    bool is_script_file(std::string_view path) const EXCLUDES(page_mutex_);
    // The process-wide page mutex, which callers of `cancel_script` hold.
    static Mutex& page_mutex() RETURN_CAPABILITY(page_mutex_) { return page_mutex_; }
    // The pages running now, for the tests of their upkeep.
    std::size_t running_script_count() const EXCLUDES(page_mutex_);

    // ---- Listener tables

    // Stops the domain's running pages and drops its script listeners and its export listener.
    void remove_domain_listeners(std::string const& domain) EXCLUDES(page_mutex_);
    // One export listener and one HTTP listener per domain: false, and nothing changed, when the domain has
    // one already (the first registered stays).
    bool insert_export_listener(std::string const& domain, Listener const& record) EXCLUDES(page_mutex_);
    bool insert_http_listener(std::string const& domain, Listener const& record) EXCLUDES(page_mutex_);
    void erase_export_listener(std::string const& domain) EXCLUDES(page_mutex_);
    void erase_http_listener(std::string const& domain) EXCLUDES(page_mutex_);
    // Copies, so that no lock is held while the listener runs.
    std::optional<Listener> find_export_listener(std::string const& domain) const EXCLUDES(page_mutex_);
    std::optional<Listener> find_http_listener(std::string const& domain) const EXCLUDES(page_mutex_);

    // ---- Embedded files

    // The files directly inside the extension directory's "ConfigResources" become embedded files named
    // "Extensions/<domain>/<file name>", owned by `owner`; an existing entry keeps its bytes.
    void add_config_resources(std::string const& extension_directory, std::string const& domain,
                              std::string const& owner) EXCLUDES(cache_mutex_);
    // Takes the owner from every embedded file and drops those it was the last owner of.
    void remove_config_resources(std::string const& owner) EXCLUDES(cache_mutex_);
    // A copy; a name that is not there gives empty contents of kind "missing".
    File::FileContent embedded_file(char const* name) const EXCLUDES(cache_mutex_);
    // The bytes of the entry, valid while it is not replaced; FILE_NOT_FOUND for an unknown name.
    ErrorValue embedded_file_data(BinaryView& out, char const* name) const EXCLUDES(cache_mutex_);
    bool has_embedded_file(std::string const& name) const EXCLUDES(cache_mutex_);
    // The owners of an entry; none for an unknown name.
    std::optional<std::set<std::string>> embedded_file_owners(std::string const& name) const EXCLUDES(cache_mutex_);
    // Copies of the entries of the data archive whose names end in ".tar.gz" (the migration archives), in
    // name order; an extension's resources never count.
    std::vector<File::FileContent> package_files() const EXCLUDES(cache_mutex_);

    // ---- Definition files

    // Loads "orvix.<name>.Schema.json" into the schema store under "orvix:<name>" (the server's directory
    // for "general", "/Properties/" through the virtual directories for any other name). The namespace is
    // emptied first, whether or not the file reads.
    void load_schema_definitions(ResultPair& out, char const* name) EXCLUDES(cache_mutex_);
    // The same, with a Warning "ERROR_DEFINITION_FILE" in `list` for a failure other than a missing file.
    void load_definitions_logged(std::vector<std::shared_ptr<Log>>& list, char const* name);
    // Deletes the project's publish and certificate configuration files.
    void remove_publish_files();
    // A copy of the file information recorded for the namespace's definitions file ("general", not
    // "orvix:general"). A namespace whose file was never loaded gets an all-zero record, kept from then on,
    // so its stamp reads 0 until a load records the file.
    File::FileInfo schema_file_info(std::string const& name) EXCLUDES(cache_mutex_);
    void set_schema_file_info(std::string const& name, File::FileInfo const& info) EXCLUDES(cache_mutex_);

    // A publish has ended, so the project's files may have changed: the default-document and file-information
    // caches are emptied. The project's files are not served through caches yet, so there is nothing to empty.
    void clear_file_caches() {}

private:
    friend class ActiveFile;

    // The server settings the requests read, taken again when the configuration has changed.
    struct Settings {
        Timestamp stamp;
        Value default_document;
        Value files_regex;
        Value virtual_directories;
        // Each mapped folder as given (references expanded) -> its real path, every link resolved; a folder
        // missing then is looked up on each request until it exists.
        std::map<std::string, std::string, std::less<>> real_folders;
        int64_t chunk_size = 0;
        int64_t segment_size = 0;
        std::string custom_css;
    };
    std::shared_ptr<Settings const> settings() EXCLUDES(cache_mutex_);
    bool default_document(Settings const& current, std::string_view request_path, std::string& physical_path,
                          std::string& document) EXCLUDES(cache_mutex_);
    std::shared_ptr<ActiveFile> make_active_file(Settings const& current, std::shared_ptr<BinaryData> answer,
                                                 Context const& context, std::string extension, std::string path,
                                                 int32_t page_id);
    std::string real_folder(Settings const& settings, std::string const& folder);

    // The running page of one connection.
    struct RunningScript {
        uint64_t timer = 0;
        int32_t page_id = 0;
        std::string extension;
        Context context;
    };

    struct Resolved {
        std::string path;       // the physical path; empty for an embedded file
        std::string real_root;  // the real path of its folder
        std::string embedded;   // the embedded file's name
        bool refused = false;
    };
    // The request path (decoded and normalised) resolved against the settings.
    Resolved resolve(Settings const& settings, std::string_view request_path);
    FileFacts facts_of_resolved(Resolved const& resolved) EXCLUDES(cache_mutex_);

    RouteResult run_route(std::size_t index, RouteArguments const& arguments) EXCLUDES(cache_mutex_);
    // USERGROUPUSERS_FORCE_2FA_INIT of the session's user; none when the user's entry has no such flag.
    std::optional<bool> forced_two_factor_setting(SessionData const& data);
    void prepare_unrouted_request(RouteArguments const& arguments);
    ErrorValue render_page(int32_t page_id, RouteArguments const& arguments);
    // The page's variables: the connection's, then what the request, its session and the server tell the page.
    Value page_variables(RouteArguments const& arguments);
    // A server page of the status into the answer, with the configured style sheet; without `flags` the
    // page offers a reload.
    void write_server_page(BinaryData& answer, int32_t status, OrvixWebSrv::HttpRequest const* request,
                           std::optional<int32_t> flags = std::nullopt, std::string const& description = {})
        EXCLUDES(cache_mutex_);
    void log_not_found(BinaryData const& answer);
    ErrorValue send(RouteArguments const& arguments, uint32_t flags, std::shared_ptr<ActiveFile> file);
    RouteResult extension_data_route(RouteArguments const& arguments);
    // The log download in the format of the query ("HTML", "CSV", else JSON), or the 403 or 500 page when
    // ListEvents fails.
    void export_log(Context const& context, RouteArguments const& arguments);
    RouteResult server_state_route(RouteArguments const& arguments);
    RouteResult config_route(RouteArguments const& arguments);

    void on_upload_timeout(TimerError result, Context context, std::string path, uint64_t generation);
    // Holds the lock of a path whose upload runs, or lets it go once the upload has ended.
    void keep_upload_lock(std::string const& path, std::shared_ptr<FileMutex> const& lock, bool keep)
        EXCLUDES(page_mutex_);
    void on_script_timeout(TimerError result, std::string extension, int32_t page_id, Context context);
    void send_upload_timeout(Context const& context);
    // The request's decoded, normalised path and what it resolves to, worked out once per target on each
    // thread: the connection asks for the rules, the facts and the access step of a request one after the
    // other.
    struct RequestView {
        std::optional<std::string> path;
        Resolved resolved;
    };
    RequestView const& view_of(std::shared_ptr<Settings const> const& current, std::string_view target);

    std::unique_ptr<IFileHandlerHost> host_;
    std::string const base_directory_;

    mutable Mutex cache_mutex_;
    std::string server_version_ GUARDED_BY(cache_mutex_);
    Timestamp last_purge_ GUARDED_BY(cache_mutex_);
    // Physical directory -> (request path with the document, document name); a pair of empty texts records
    // an existing directory without a default document.
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> default_documents_ GUARDED_BY(cache_mutex_);
    // Physical path -> the facts of an existing file or directory.
    std::map<std::string, FileFacts, std::less<>> file_facts_ GUARDED_BY(cache_mutex_);
    std::map<std::string, EmbeddedFile, std::less<>> embedded_files_ GUARDED_BY(cache_mutex_);
    std::shared_ptr<Settings const> settings_ GUARDED_BY(cache_mutex_);
    // Namespace name -> the file information of its loaded definitions file.
    std::map<std::string, File::FileInfo, std::less<>> schema_files_ GUARDED_BY(cache_mutex_);
    std::array<RouteHandler, kRouteCount> routes_ GUARDED_BY(cache_mutex_);

    // One for the whole process, whichever file handler holds the tables: the registry changes them from
    // inside its own write, and the shutdown empties them from its own thread.
    static inline Mutex page_mutex_;
    static inline std::map<std::string, std::weak_ptr<FileMutex>, std::less<>> file_mutexes_ GUARDED_BY(page_mutex_);
    // The table's size after its last sweep of the locks that have gone.
    static inline std::size_t file_mutexes_swept_ GUARDED_BY(page_mutex_) = 0;
    int32_t page_counter_ GUARDED_BY(page_mutex_) = 0;
    std::map<std::string, Listener> export_listeners_ GUARDED_BY(page_mutex_);
    // Synchronous and asynchronous HTTP listeners share the one table.
    std::map<std::string, Listener> http_listeners_ GUARDED_BY(page_mutex_);
    // Keyed by the extension in lower case without its leading '.'.
    std::map<std::string, ScriptListener, std::less<>> script_listeners_ GUARDED_BY(page_mutex_);
    std::set<std::string, std::less<>> script_extensions_ GUARDED_BY(page_mutex_);
    std::map<uint32_t, RunningScript> running_scripts_ GUARDED_BY(page_mutex_);
    // The locks of the paths whose upload runs: held here between the parts, and let go with the handler.
    std::map<std::string, std::shared_ptr<FileMutex>> uploading_ GUARDED_BY(page_mutex_);
};

}  // namespace OrvixSrv
