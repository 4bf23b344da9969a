#pragma once

// The process environment, read and changed from several threads (configuration, extension loading,
// child-process environments), and the "@{NAME}" references that configured paths may hold.

#include <mutex>
#include <string>

namespace OrvixSrv::Environment {

// Guards every read and write of the process environment in the server. Not recursive: code that holds
// it (to change several variables at once or to copy the whole environment) must use the unlocked forms.
std::mutex& mutex();

// The variable's value; an unset variable and one set to the empty text both read as empty.
std::string get(std::string const& name);
std::string get_unlocked(std::string const& name);

// Without `overwrite` a variable that exists stays as it is and the result is true. An empty value removes
// the variable. False when the system refuses the name or the value.
bool set(std::string const& name, std::string const& value, bool overwrite);
bool set_unlocked(std::string const& name, std::string const& value, bool overwrite);

// Replaces every "@{NAME}" whose variable has a non-empty value by that value, in one pass: values are not
// expanded again and references do not nest. A reference that cannot be resolved ("@{}", an unset or empty
// variable, an unclosed "@{NAME" running to the end) stays in the text as written. False when any stayed;
// the first one is stored in `first_unresolved` when given. Takes the mutex once per reference.
bool expand_references(std::string& text, std::string* first_unresolved = nullptr);

bool contains_reference(std::string const& text);

}  // namespace OrvixSrv::Environment
