#pragma once

// The file handler's tables of extension listeners: the export listener and the HTTP listener of each
// domain, and the script listener of each file extension. The listener registry fills them while it
// registers and removes listeners; the file handler reads them when it serves exports, extension routes and
// script files. Beside them, the file information of the schema definitions file loaded for each namespace,
// whose modification time tells the definitions cache when a namespace was loaded again.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Helper/file.h"
#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "config/listener.h"

namespace OrvixSrv {

class FileHandler {
public:
    // The domain a script listener was registered for, and its record.
    struct ScriptListener {
        std::string domain;
        Listener listener;
    };

    // Where a domain's configuration resources (the pages of its configuration) are served from.
    struct ConfigResources {
        // The folder "ConfigResources" of the extension directory.
        std::string directory;
        std::string extension;
    };

    FileHandler() = default;
    FileHandler(FileHandler const&) = delete;
    FileHandler& operator=(FileHandler const&) = delete;

    // Files with this extension are run through the record from now on; a listener registered earlier for
    // the same extension is replaced. Extensions are matched without regard to case and with or without
    // their leading '.', as manifests write them either way ("lua", ".lp") and a client may ask for
    // "HELLO.LUA".
    void add_script_listener(std::string const& file_extension, std::string const& domain, Listener const& record)
        EXCLUDES(listener_mutex_);
    // Drops the script listeners and the export listener that the domain registered.
    void remove_domain_listeners(std::string const& domain) EXCLUDES(listener_mutex_);

    // One export listener and one HTTP listener per domain: false, and nothing changed, when the domain has
    // one already (the first registered stays).
    bool insert_export_listener(std::string const& domain, Listener const& record) EXCLUDES(listener_mutex_);
    bool insert_http_listener(std::string const& domain, Listener const& record) EXCLUDES(listener_mutex_);
    void erase_export_listener(std::string const& domain) EXCLUDES(listener_mutex_);
    void erase_http_listener(std::string const& domain) EXCLUDES(listener_mutex_);

    // Registered when a domain has been loaded, forgotten when it is unloaded; a later registration of the
    // same domain replaces the earlier one.
    void add_config_resources(std::string const& extension_directory, std::string const& extension,
                              std::string const& domain) EXCLUDES(resources_mutex_);
    void remove_config_resources(std::string const& domain) EXCLUDES(resources_mutex_);
    std::optional<ConfigResources> find_config_resources(std::string const& domain) const EXCLUDES(resources_mutex_);

    // Copies, so that no lock is held while the listener runs.
    std::optional<Listener> find_export_listener(std::string const& domain) const EXCLUDES(listener_mutex_);
    std::optional<Listener> find_http_listener(std::string const& domain) const EXCLUDES(listener_mutex_);
    std::optional<ScriptListener> find_script_listener(std::string_view file_extension) const EXCLUDES(listener_mutex_);
    // Whether a script listener runs files with this extension: such a file is never sent as it is, as its
    // text is the extension's program, not a page.
    bool has_script_extension(std::string_view file_extension) const EXCLUDES(listener_mutex_);

    // A copy of the file information recorded for the namespace's schema definitions file ("general", not
    // "orvix:general"). A namespace whose file was never loaded gets an all-zero record, kept from then on,
    // so its stamp reads 0 until a load records the file.
    File::FileInfo schema_file_info(std::string const& name) EXCLUDES(schema_files_mutex_);
    // Recorded by whoever loads a namespace's definitions file; replaces the earlier record.
    void set_schema_file_info(std::string const& name, File::FileInfo const& info) EXCLUDES(schema_files_mutex_);
    // Loads the definitions file of the namespace ("general", a domain's name) into the schema store again;
    // `out` gets the load's code and text. The loading of definitions files is not built yet: NOT_IMPLEMENTED
    // with the name as text.
    void load_schema_definitions(ResultPair& out, char const* name);

    // ---- The file services of the server commands

    // Removes a file, or a directory with everything below it; every file deletion draws on the retry count
    // (a busy file is tried again every 10 ms). SUCCESS, FILESYSTEM when the removal failed, FILE_NOT_FOUND
    // when the path is neither a file nor a directory.
    ErrorValue delete_path(std::string const& path, int32_t retry_count);
    // Writes one part of an upload (`part_kind` 0 the whole file, 1 the first, 2 a middle, 3 the last part) to
    // the file at `path`. The writing of uploads is not built yet: NOT_IMPLEMENTED, and nothing is written.
    ResultPair write_upload_part(std::string const& path, std::span<uint8_t const> data, Context const& context,
                                 int32_t part_kind, bool checksum_enabled, std::string const& checksum);

    // A publish has ended, so the project's files may have changed: the default-document and file-information
    // caches are emptied. The project's files are not served through caches yet, so there is nothing to empty.
    void clear_file_caches() {}

private:
    // One for the whole process, whichever file handler holds the tables: the registry changes them from
    // inside its own write, and the shutdown empties them from its own thread.
    static inline Mutex listener_mutex_;

    std::map<std::string, Listener> export_listeners_ GUARDED_BY(listener_mutex_);
    // Synchronous and asynchronous HTTP listeners share the one table.
    std::map<std::string, Listener> http_listeners_ GUARDED_BY(listener_mutex_);
    // Keyed by the extension in lower case without its leading '.'.
    std::map<std::string, ScriptListener> script_listeners_ GUARDED_BY(listener_mutex_);

    mutable Mutex resources_mutex_;
    // Domain name -> its resources.
    std::map<std::string, ConfigResources> config_resources_ GUARDED_BY(resources_mutex_);

    // Held only for a look-up and its copy.
    Mutex schema_files_mutex_;
    // Namespace name -> the file information of its loaded definitions file.
    std::map<std::string, File::FileInfo, std::less<>> schema_files_ GUARDED_BY(schema_files_mutex_);
};

}  // namespace OrvixSrv
