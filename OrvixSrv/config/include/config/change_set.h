#pragma once

// What one configuration change produces and how it is asked for: the change set (one entry per changed
// path of a domain's configuration) and the options of a write. The editor fills the change set; the
// committer and the code that applies committed changes walk it.

#include <cstdint>
#include <map>
#include <string>

#include "Helper/server_names.h"

namespace OrvixSrv {

// The numbers reach the config listeners and the storage; they never change.
enum class ConfigChangeType : uint32_t {
    Delete = 0,
    Change = 1,
    Rename = 2,
};

// Polymorphic because the host's argument holders keep change sets by copy and the record may grow kinds
// of its own.
struct ChangeTypeWrapper {
    ChangeTypeWrapper() = default;
    ChangeTypeWrapper(ConfigChangeType change_type, std::string reference_text)
        : type(change_type), reference(std::move(reference_text)) {}
    ChangeTypeWrapper(ChangeTypeWrapper const&) = default;
    ChangeTypeWrapper(ChangeTypeWrapper&&) = default;
    ChangeTypeWrapper& operator=(ChangeTypeWrapper const&) = default;
    ChangeTypeWrapper& operator=(ChangeTypeWrapper&&) = default;
    virtual ~ChangeTypeWrapper() = default;

    ConfigChangeType type = ConfigChangeType::Change;
    // The reference text of the node's schema as the changing domain sees it; handed to the listeners
    // unchanged. Empty when the node has no schema.
    std::string reference;
};

// Keyed by the path inside the domain's configuration, in byte order (std::string's ordering), so the
// committer tells the listeners about parents before their members.
using ChangeSet = std::map<std::string, ChangeTypeWrapper>;

struct ConfigWriteOptions {
    // The named configuration to change or read.
    std::string configuration = kDefaultConfiguration;
    // When set, the change set is copied here and nothing is committed by the change itself: the caller
    // commits several changes together.
    ChangeSet* collect = nullptr;
    bool commit_synchronously = false;
    // Publish in the store and write it to the storage, but tell no on_* listener: no commit is queued.
    bool skip_commit = false;
    // The domain has a request hash in use: the editor leaves out its final check of the whole configuration.
    bool subscribed = false;
};

}  // namespace OrvixSrv
