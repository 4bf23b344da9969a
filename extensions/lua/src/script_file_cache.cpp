/*
 * Holds script files in memory and answers Lua's module lookups from them, keeping the bytecode of
 * a module once it has compiled. The files come from the data archive and from the directories of
 * the domain a request runs in. A domain's record, with a hash of its settings, marks those
 * directories as read; dropping the record makes the next request for that domain read them again.
 * Files and bytecode share one lock, the domain records have another, and no method here holds
 * both.
 */
#include "script_file_cache.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "Helper/directory.h"
#include "Helper/file.h"
#include "Helper/path_text.h"
#include "Helper/tar_archive.h"
#include "Helper/value_hash.h"
#include "module_loader.h"
#include "script_runtime.h"

namespace OrvixLua {

using OrvixSrv::ConstValueRef;
using OrvixSrv::MutexLock;
using OrvixSrv::ValueType;
using OrvixSrv::File::FileContent;

namespace {

constexpr char kDataArchive[] = "OrvixSrv.dat";
constexpr char kConfigResources[] = "ConfigResources";
constexpr char kConfigDirectory[] = "CONFIG_DIRECTORY";
constexpr char kCurrentDomain[] = "CURRENT_DOMAIN";
constexpr char kExtensionDirectory[] = "EXTENSION_DIR";
constexpr std::array<std::string_view, 3> kArchiveSuffixes = {".lua", ".lp", ".hmilp"};
// Where a module is looked for when neither the domain nor the cache root has it, in this order.
constexpr std::array<std::string_view, 3> kModuleFolders = {"cgilua/", "wsapi/", "lua/"};

// An empty file counts as missing for the module search, so an empty domain file does not hide a
// filled one elsewhere.
bool has_bytes(FileContent const* file) { return file != nullptr && !file->data.empty(); }

// The text of a String member; none for any other member or none at all.
std::optional<std::string> text_member(ConstValueRef variables, char const* name) {
    ConstValueRef const member = variables[name];
    if (member.type() != ValueType::String) return std::nullopt;
    return std::string(member.get_string());
}

}  // namespace

ScriptFileCache& ScriptFileCache::instance() {
    static ScriptFileCache cache;
    return cache;
}

// The bytecode goes under the same lock as the replacement, otherwise a require could still run
// the old text.
void ScriptFileCache::store(std::string const& name, FileContent file) {
    MutexLock const lock(file_mutex_);
    files_.insert_or_assign(name, std::move(file));
    compiled_.erase(name);
}

bool ScriptFileCache::empty() const {
    MutexLock const lock(file_mutex_);
    return files_.empty();
}

// Answers a copy, since another thread may replace the file once the lock is released. A cached
// empty file gives an empty text, not nullopt.
std::optional<std::string> ScriptFileCache::read(std::string const& name) const {
    MutexLock const lock(file_mutex_);
    FileContent const* const file = find_file(name);
    if (file == nullptr) return std::nullopt;
    return std::string(file->data.begin(), file->data.end());
}

// Takes no lock: the caller holds file_mutex_ and keeps it for as long as it uses the pointer,
// which leads into files_.
FileContent const* ScriptFileCache::find_file(std::string const& name) const {
    auto const found = files_.find(name);
    return found != files_.end() ? &found->second : nullptr;
}

std::optional<uint32_t> ScriptFileCache::domain_hash(std::string const& domain) const {
    MutexLock const lock(domain_mutex_);
    auto const found = domains_.find(domain);
    if (found == domains_.end()) return std::nullopt;
    return found->second.hash;
}

// Only the record goes; a domain without one is left alone.
void ScriptFileCache::forget_changed_domain(std::string const& domain, uint32_t hash) {
    MutexLock const lock(domain_mutex_);
    auto const found = domains_.find(domain);
    if (found != domains_.end() && found->second.hash != hash) domains_.erase(found);
}

// Records of domains that were not listed as extensions stay, or each request would drop them and
// read their directories again.
void ScriptFileCache::forget_removed_extensions(std::set<std::string> const& extensions) {
    MutexLock const lock(domain_mutex_);
    std::erase_if(domains_, [&extensions](auto const& entry) {
        return entry.second.is_extension && extensions.count(entry.first) == 0;
    });
}

void ScriptFileCache::record_domain(std::string const& domain, DomainFilesRecord record) {
    MutexLock const lock(domain_mutex_);
    domains_.insert_or_assign(domain, record);
}

// Answers the number of values pushed: 1 for the loaded function, 0 for none. For "a/b" in domain
// "D", a filled "D/a/b.lua" wins over "a/b.lua", and "cgilua/a/b.lua" and the other folders follow
// only when both lack content. The lock is held to the end, compilation included, because the
// chosen file is used in place.
int ScriptFileCache::load_module(lua_State* state, std::string const& name) {
    MutexLock const lock(file_mutex_);
    std::string chosen = name + ".lua";
    FileContent const* found = find_file(chosen);
    // The registry's lock is taken under the file lock here, never the other way round.
    if (std::optional<std::string> const domain = running_state_domain(state); domain) {
        std::string own = *domain + "/" + chosen;
        if (FileContent const* const file = find_file(own); has_bytes(file)) {
            chosen = std::move(own);
            found = file;
        }
    }
    for (std::string_view const folder : kModuleFolders) {
        if (has_bytes(found)) break;
        chosen = std::string(folder) + name + ".lua";
        found = find_file(chosen);
    }
    if (!has_bytes(found)) return 0;

    // Keyed by the chosen path, so "A/x.lua" and "B/x.lua" keep separate bytecode although both
    // are required as "x".
    if (auto const compiled = compiled_.find(chosen); compiled != compiled_.end()) {
        if (compiled->second.empty()) return 0;
        if (load_bytecode(state, name.c_str(), compiled->second) == LUA_OK) return 1;
        // Compiled again by the next require.
        lua_pop(state, 1);
        compiled_.erase(compiled);
        return 0;
    }
    // Stripped in a copy, so the cached bytes stay as stored. Lua's buffer loader, unlike its file
    // loader, does not skip a byte order mark.
    std::string source(found->data.begin(), found->data.end());
    OrvixSrv::File::strip_utf8_bom(source);
    std::vector<uint8_t> bytecode;
    // On success the function is already on the caller's stack. A failure records nothing, so the
    // next require compiles again.
    if (compile_chunk(state, name.c_str(), source, bytecode) != LUA_OK) return 0;
    compiled_.insert_or_assign(std::move(chosen), std::move(bytecode));
    return 1;
}

void load_data_archive(ScriptFileCache& cache, ConstValueRef variables) {
    // Without a configured directory the name would resolve against the working directory.
    std::optional<std::string> const directory = text_member(variables, kConfigDirectory);
    if (!directory || directory->empty()) return;
    std::vector<FileContent> entries =
        OrvixSrv::File::read_archive(OrvixSrv::File::combine(*directory, kDataArchive), true);
    for (FileContent& entry : entries) {
        bool const wanted = std::any_of(kArchiveSuffixes.begin(), kArchiveSuffixes.end(),
                                        [&entry](std::string_view suffix) { return entry.path.ends_with(suffix); });
        if (!wanted) continue;
        // Copied first, because moving the entry takes its path along.
        std::string const name = entry.path;
        cache.store(name, std::move(entry));
    }
}

// Outdated records are dropped before the current domain is looked up, so changed settings cause a
// new reading within the same request. A value that is no map or struct leaves the set empty,
// which forgets every extension's record.
void refresh_domain_files(ScriptFileCache& cache, ConstValueRef extensions, ConstValueRef variables) {
    std::set<std::string> current;
    if (extensions.type() == ValueType::Map || extensions.type() == ValueType::Struct) {
        for (auto const& [name, settings] : extensions.get_object().entries()) {
            std::string const domain(name);
            current.insert(domain);
            cache.forget_changed_domain(domain, OrvixSrv::Hash::value_hash(settings));
        }
    }
    cache.forget_removed_extensions(current);

    std::optional<std::string> const domain = text_member(variables, kCurrentDomain);
    if (!domain || cache.domain_hash(*domain)) return;
    // Taken from the same settings value before the files are read, so a change made meanwhile
    // shows as a different hash at a later request.
    uint32_t const hash = OrvixSrv::Hash::value_hash(extensions[domain->c_str()]);
    // An absent directory would list the working directory and take its files for the domain's.
    std::optional<std::string> const directory = text_member(variables, kExtensionDirectory);
    if (directory && !directory->empty()) {
        std::vector<std::string> paths;
        OrvixSrv::File::list_directory(paths, *directory, "lua", 0, true);
        OrvixSrv::File::list_directory(paths, *directory, "lp", 0, true);
        OrvixSrv::File::list_directory(paths, OrvixSrv::File::combine(*directory, kConfigResources), "html", 0, true);
        // Listed and read without a lock; each store takes the file lock by itself.
        for (std::string const& path : paths) {
            FileContent content;
            if (!content.load(path)) continue;
            std::string const name = OrvixSrv::File::file_name(path);
            if (path.ends_with(".lua")) {
                // Stored only under the domain, as "D/x.lua", so it does not replace a root
                // "x.lua" that other domains use.
                cache.store(*domain + "/" + name, std::move(content));
            } else if (path.ends_with(".lp")) {
                // Pages are stored under both names, so the first store copies the content and the
                // second may move it.
                cache.store(*domain + "/" + name, content);
                cache.store(name, std::move(content));
            } else {
                cache.store(name, std::move(content));
            }
        }
    }
    // Recorded last, so that no other request takes the domain as read while its files are still
    // being stored. This also happens without a directory, which spares later requests the
    // attempt.
    cache.record_domain(*domain, {hash, current.count(*domain) != 0});
}

}  // namespace OrvixLua
