#pragma once

// The process-wide cache of the Lua code that scripts and pages need. Every request runs in a fresh Lua
// state, so the modules of the server's data archive, the pages and each domain's own scripts are held in
// memory once, together with the bytecode of the modules loaded from them. It is filled from the data archive
// "OrvixSrv.dat" while it is empty, and with a domain's files the first time a request runs for that domain
// and again whenever the domain's EXTENSIONS entry changes. Files are never evicted: a reload replaces files
// of the same name, and a file deleted on disk stays cached.
//
// Names in the cache: an archive entry under its path inside the archive; a domain D's "x.lua" as "D/x.lua";
// its page "p.lp" as "p.lp" and as "D/p.lp" (the bare name is shared by every domain that ships such a page,
// the later load winning; the domain's own name is what a request of D looks up first); a resource "r.html" of
// its "ConfigResources" folder as "r.html".

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Helper/file_buffer.h"
#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrvExt.h"

struct lua_State;

namespace OrvixLua {

// What the cache remembers of a domain whose files it loaded.
struct DomainFilesRecord {
    // `OrvixSrv::Hash::value_hash` of the domain's EXTENSIONS member at load time (of a missing value when the
    // domain was no member).
    uint32_t hash = 0;
    // The domain was a member of EXTENSIONS at load time; only such records go when the member goes.
    bool is_extension = false;
};

class ScriptFileCache {
public:
    // The one cache of the process, made on first use.
    static ScriptFileCache& instance();

    ScriptFileCache() = default;
    ScriptFileCache(ScriptFileCache const&) = delete;
    ScriptFileCache& operator=(ScriptFileCache const&) = delete;

    // The file becomes the entry of `name` (inserted or replaced); the bytecode compiled from an earlier
    // file of that name goes with it.
    void store(std::string const& name, OrvixSrv::File::FileContent file);
    // The cache holds no file at all.
    bool empty() const;
    // A copy of the bytes of the file cached under exactly `name`; none when there is no such file.
    std::optional<std::string> read(std::string const& name) const;

    std::optional<uint32_t> domain_hash(std::string const& domain) const;
    // Drops the record of `domain` when it has one whose hash is not `hash`.
    void forget_changed_domain(std::string const& domain, uint32_t hash);
    // Drops every record of an extension that is not among `extensions`.
    void forget_removed_extensions(std::set<std::string> const& extensions);
    void record_domain(std::string const& domain, DomainFilesRecord record);

    // The searcher step of `require` for the module `name` (dots already turned into '/'): pushes the loaded
    // chunk and answers 1, or answers 0 when this cache cannot give the module. In a request of domain D the
    // domain's own "D/" + name + ".lua" comes first, then name + ".lua", then the "cgilua/", "wsapi/" and
    // "lua/" folders; an empty file counts as missing. The whole search, compilation included, runs under the
    // file lock, so module loading is serialised across requests.
    int load_module(lua_State* state, std::string const& name);

private:
    OrvixSrv::File::FileContent const* find_file(std::string const& name) const REQUIRES(file_mutex_);

    mutable OrvixSrv::Mutex file_mutex_;
    std::map<std::string, OrvixSrv::File::FileContent> files_ GUARDED_BY(file_mutex_);
    // Bytecode of a cached ".lua" file, by the name under which the file was found.
    std::map<std::string, std::vector<uint8_t>> compiled_ GUARDED_BY(file_mutex_);

    // Never held together with the file lock.
    mutable OrvixSrv::Mutex domain_mutex_;
    std::map<std::string, DomainFilesRecord> domains_ GUARDED_BY(domain_mutex_);
};

// Fills an empty cache from the data archive "OrvixSrv.dat" in the variables' CONFIG_DIRECTORY: the entries
// whose names end in ".lua", ".lp" or ".hmilp". A missing or unreadable archive leaves the cache empty, so
// the next request tries again. Nothing is loaded when CONFIG_DIRECTORY is not a text.
void load_data_archive(ScriptFileCache& cache, OrvixSrv::ConstValueRef variables);

// Brings the request's domain up to date: drops the records of domains whose EXTENSIONS entry changed or
// went, then loads the files of the variables' CURRENT_DOMAIN from its EXTENSION_DIR unless the domain has a
// record. `extensions` is the server's EXTENSIONS configuration (a map of extension name to its settings).
void refresh_domain_files(ScriptFileCache& cache, OrvixSrv::ConstValueRef extensions,
                          OrvixSrv::ConstValueRef variables);

}  // namespace OrvixLua
