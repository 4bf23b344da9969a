/*
 * Decides whether a text names a common PLC type and keeps the data types of such texts in a
 * runtime of their own. A text is first stripped of whitespace, then reduced to a bare name that
 * is searched in a sorted list, and last handed whole to the base-type construction, which decides
 * on a length. Registering and looking up use the same stripped text as the key, so "STRING( 80 )"
 * and "STRING(80)" meet in one entry.
 */
#include "common_types.h"

#include <algorithm>

#include "datatype_cache.h"
#include "extension_state.h"

namespace OrvixPyx {

namespace CommonTypeList {

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace CommonTypeList

std::vector<std::string> const& common_type_names() {
    static std::vector<std::string> const names{
        "BIT",    "INT8",   "UINT8",  "INT16",  "UINT16",  "INT32", "UINT32", "INT64",         "UINT64",
        "REAL32", "REAL64", "REAL80", "STRING", "WSTRING", "TIME",  "LTIME",  "DATE_AND_TIME", "LDATE_AND_TIME"};
    return names;
}

std::string remove_whitespace(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char const c : text) {
        if (!CommonTypeList::is_whitespace(c)) result += c;
    }
    return result;
}

CommonTypes::CommonTypes(ExtensionState* state) : state_(state) { settings_.name = random_uuid_text(); }

std::vector<std::string> const& CommonTypes::names() {
    // The binary search in common_type_data needs byte order, which the picking order of
    // common_type_names lacks. The copy is sorted once, on the first call.
    static std::vector<std::string> const sorted = [] {
        std::vector<std::string> list = common_type_names();
        std::sort(list.begin(), list.end());
        return list;
    }();
    return sorted;
}

std::string CommonTypes::base_name(std::string const& type_text) {
    std::string text = remove_whitespace(type_text);
    std::size_t const string_at = text.find("STRING");
    if (text.size() >= 6 && string_at != std::string::npos) {
        // In "WSTRING(80)" the name is found at 1 and the bracket at 7, which leaves "WSTRING".
        // Without a closing bracket nothing is cut, so "STRING(80" stays whole and is not found in
        // the list.
        std::size_t const open = text.find('(', string_at);
        if (open != std::string::npos && text.find(')', open) != std::string::npos) text.erase(open);
    }
    return text;
}

namespace {

// The base-type record of a common type text (whitespace removed); false for any other text and for a length the
// base-type construction refuses (one that does not fit).
bool common_type_data(std::string const& text, DatatypeData& data) {
    std::string const base = CommonTypes::base_name(text);
    if (base.empty() || !std::binary_search(CommonTypes::names().begin(), CommonTypes::names().end(), base)) {
        return false;
    }
    // The full text is passed, not the base name, so that the length in the brackets reaches the
    // record. A size or type id of zero counts as a refusal even when the call returns 0.
    return DatatypeData::from_base_type_name(text, data) == 0 && data.size != 0 && data.data_type_id != 0;
}

}  // namespace

bool CommonTypes::is_common_type(std::string const& type_text) {
    DatatypeData data;
    return common_type_data(remove_whitespace(type_text), data);
}

bool CommonTypes::register_type(std::string const& type_text) {
    if (state_ == nullptr) return false;
    std::string const text = remove_whitespace(type_text);
    DatatypeData data;
    if (!common_type_data(text, data)) return false;
    RuntimeConfigPtr const runtime = this->runtime();
    if (OrvixPyx::lookup_datatype(*runtime, text, LookupOption::kCreate | LookupOption::kLock) == nullptr) return false;
    // Both names take the stripped text that is also the key of the insert, and they have to be
    // set before the record is moved away.
    data.name = text;
    data.type_name = text;
    runtime->datatypes.insert_locked(text, make_datatype(std::move(data)));
    return true;
}

RuntimeConfigPtr CommonTypes::runtime() const {
    return state_ == nullptr ? nullptr : state_->get_or_add_runtime(settings_.name, true);
}

DatatypePtr CommonTypes::lookup_datatype(std::string const& type_text) const {
    if (state_ == nullptr) return nullptr;
    return OrvixPyx::lookup_datatype(*runtime(), remove_whitespace(type_text),
                                     LookupOption::kCreate | LookupOption::kLock);
}

}  // namespace OrvixPyx
