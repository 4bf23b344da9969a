#pragma once

// The common PLC types offered for symbols a user declares by hand (user symbols, the ListCommonTypes choice
// list), and the pseudo runtime in which their data types live: a runtime of the registry under a random UUID
// name, pinned, so that no configuration change removes it, and reached by nobody else.

#include <string>
#include <string_view>
#include <vector>

#include "datatype.h"
#include "runtime_config.h"
#include "runtime_settings.h"

namespace OrvixPyx {

class ExtensionState;

// The common type names in the order a person picks from (BIT, INT8, UINT8, INT16, ... LDATE_AND_TIME): the
// ListCommonTypes answer.
std::vector<std::string> const& common_type_names();

// The text without blanks, tabs, line feeds, vertical tabs, form feeds and carriage returns.
std::string remove_whitespace(std::string_view text);

class CommonTypes {
public:
    // Without a state nothing can be registered or looked up.
    explicit CommonTypes(ExtensionState* state);

    // The common type names sorted by byte value; the list `register_type` searches.
    static std::vector<std::string> const& names();
    // The text without whitespace, cut before the bracket of a string length: "STRING(80)" gives "STRING".
    static std::string base_name(std::string const& type_text);

    // Types the text (whitespace removed) in the pseudo runtime when it is a common type: false for any other
    // text and for a text the base-type construction refuses.
    bool register_type(std::string const& type_text);
    // Whether `register_type` can take the text, told without typing anything.
    static bool is_common_type(std::string const& type_text);
    // The data type of the text (whitespace removed) in the pseudo runtime; empty without a state.
    DatatypePtr lookup_datatype(std::string const& type_text) const;
    std::string const& runtime_name() const { return settings_.name; }
    // The pseudo runtime, registered on first use; empty without a state.
    RuntimeConfigPtr runtime() const;

private:
    RuntimeSettings settings_;
    ExtensionState* state_;
};

}  // namespace OrvixPyx
