#pragma once

// The hand-configured symbols of one runtime (declared by index group, offset and type text below the runtime's
// configuration), read and written by their manager.
//
// Least form until the user symbols are built: the manager holds no symbol, so every command of a runtime is
// one on the runtime's uploaded symbols.

#include <cstdint>

#include "extension_result.h"

namespace OrvixPyx {

// A runtime's commands split into those on user symbols and the rest.
struct CommandPartition {
    OrvixSrv::CommandTexts user_symbols;
    OrvixSrv::CommandTexts rest;
};

class UserSymbolManager {
public:
    bool empty() const { return true; }
    CommandPartition partition_commands(OrvixSrv::CommandTexts const& commands) const {
        return CommandPartition{{}, commands};
    }
    // Reads and writes the user symbols of the commands over the port and sets their results.
    void process_commands(OrvixSrv::CommandTexts const& /*commands*/, int32_t /*port*/) {}
};

}  // namespace OrvixPyx
