// The data a configuration page is built from: the domain's configuration schema reduced to the properties
// the page may show, their values, the diagnostics schema, the categories to navigate and the category shown,
// and whether the caller may read schema and configuration; all kept in the owner and set as page globals.

#include "config_page_data.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Helper/log.h"
#include "Helper/string_helper.h"
#include "Helper/symbol_path.h"
#include "WebSrv/internal_host.h"
#include "lua/lua_guard.h"
#include "lua_config_functions.h"
#include "lua_names.h"
#include "lua_shared.h"
#include "lua_value.h"

namespace OrvixLua {

using namespace OrvixSrv;

namespace {

using LuaNames::kDefaultConfiguration;

// Used bare for the server's own domain and behind the domain's name for any other.
constexpr char kDiagnosticsSymbol[] = "Diagnostics";

std::string parameter(std::map<std::string, std::string> const& query, char const* name) {
    auto const found = query.find(name);
    return found == query.end() ? std::string() : found->second;
}

// A node that is no object is left alone, such as the absent "properties" of a schema.
void remove_member(ValueRef object, std::string const& name) {
    if (is_object_node(object)) object.get_object().remove(name);
}

// A category: its text, and whether that text is a "$data" path into the configuration.
struct Category {
    std::string text;
    // When true, text stays a path until the configuration has been read and the path resolved in
    // it.
    bool is_data_path = false;
};

// The page data is set while its C++ values are held, from the module's init_config among others: every
// global goes through the protected pushes, which never raise (lua_guard.h).
void set_owned_global(lua_State* state, char const* name, Value const& value) {
    Value copy(value);
    push_value(state, copy, nullptr, {}, kPushOwn);
    set_global_protected(state, name);
}

void set_boolean_global(lua_State* state, char const* name, bool value) {
    lua_pushboolean(state, value ? 1 : 0);
    set_global_protected(state, name);
}

}  // namespace

// Both paths advance together, one property element per data element even where the data element
// is found by its own name, so that a "*" meets the property element of the same depth.
Value resolve_data_reference(std::string const& data_path, std::string const& property_path, ConstValueRef root,
                             std::string* resolved_path_out, std::string* last_element_out) {
    std::string const data_steps = SymbolPath::from_schema_pointer(data_path);
    std::string property_steps = property_path;
    // "A[2]" becomes "A::2", so an index is a step like any name.
    Strings::replace_all(property_steps, "[", "::");
    Strings::erase_all(property_steps, "]");
    SymbolPath data(data_steps.c_str());
    SymbolPath property(property_steps.c_str());
    if (!data.is_valid() || !property.is_valid()) return Value();

    ConstValueRef node = root;
    std::string resolved;
    std::string last;
    bool more = data.next();
    while (more) {
        // The data ends before the path does: the resolved path gains one more element, while last
        // runs on to the path's final one.
        if (!node.bound() || !node.isset()) {
            SymbolPath::append_element(resolved, data.name(), ValueType::Map);
            last = data.name();
            while (data.next()) last = data.name();
            break;
        }
        bool const property_had_element = property.next();
        std::string element = data.name();
        ConstValueRef child = SymbolPath::const_child(node, element);
        // For the steps A, *, B and the property A, 2: A is found directly, "*" has no child and
        // falls back to 2, and B is found without a property element.
        if (!child.bound() && property_had_element) {
            element = property.name();
            child = SymbolPath::const_child(node, element);
        }
        // A vector that lacks the element keeps "*" in the resolved path, and last stays at the
        // element before it.
        if (node.type() != ValueType::Vector || child.bound()) {
            SymbolPath::append_element(resolved, element, node.type());
            last = element;
        } else {
            SymbolPath::append_element(resolved, "*", node.type());
        }
        node = child;
        more = data.next();
    }
    if (resolved_path_out != nullptr && last_element_out != nullptr) {
        *resolved_path_out = resolved;
        *last_element_out = last;
    }
    return node.bound() && node.isset() ? Value(node) : Value();
}

// The order matters: the schema decides which members are hidden and how the configuration is
// filtered, the configuration then resolves the "$data" categories, and the globals are set last
// from the results. A failed schema or configuration read does not end the call.
void LuaHandler::init_config_page(std::string const& domain, std::map<std::string, std::string> const& query) {
    read_config_schema(domain == kServerDomain ? std::string(kDiagnosticsSymbol) : domain + "." + kDiagnosticsSymbol,
                       diagnostics_schema);

    std::string const content = parameter(query, "Content");
    std::string configuration = parameter(query, "Configuration");
    if (configuration.empty()) configuration = kDefaultConfiguration;
    bool const is_default = configuration == kDefaultConfiguration;
    std::string const hide_nav = parameter(query, "HideNav");
    // Only an absent or empty parameter or the exact text "false" keeps the navigation; "0" hides
    // it too.
    bool const show_nav = hide_nav.empty() || hide_nav == "false";

    ErrorValue const schema_result = load_domain_schema(domain);
    // Stays false when the schema did not load, because the configuration is then not read.
    bool config_access = false;
    if (schema_result == ErrorValue::SUCCESS) {
        current_category = content;
        std::set<std::string> hidden;
        std::map<std::string, Category> categories;
        ConstValueRef const properties = ConstValueRef(schema)["properties"];
        if (is_object_node(properties)) {
            ConstObjectView const members = properties.get_object();
            for (auto it = members.begin(); it != members.end(); ++it) {
                std::string const name = it.name();
                ConstValueRef const property = *it;
                ConstValueRef const category = property["category"];
                ConstValueRef const configurable = property["defaultConfigurable"];
                bool const default_configurable = configurable.bound() && configurable.get_bool();
                // With the content "Network", a property of the category "Display" or of none is a
                // mismatch. One with a "$data" object is not, since its category is known only
                // after the configuration is read.
                bool const category_set = category.bound() && category.isset();
                // With an empty content every String category differs.
                bool const mismatch =
                    (is_string(category) && category.get_string() != content) || (!category_set && !content.empty());
                bool const locked = !default_configurable && !is_default;
                if (mismatch || locked) hidden.insert(name);
                // Locked members add no category, so one made up of them alone stays out of the
                // navigation. Mismatched members go on, because the navigation also lists
                // categories other than the requested one.
                if (locked) continue;
                if (!category.bound() || category.empty()) {
                    consider_default_category = true;
                } else if (is_object_node(category) && category["$data"].bound() && category["$data"].isset()) {
                    categories[name] = Category{category["$data"].get_string(), true};
                } else if (is_string(category)) {
                    categories[name] = Category{category.get_string(), false};
                    content_table.insert(category.get_string());
                }
            }
        }

        // Without a requested category or an uncategorised property, the host's order decides: its
        // first category that the table holds, or the custom one, becomes current.
        if (!consider_default_category && content.empty() && internal_host_ != nullptr) {
            Value symbol_categories;
            internal_host_->get_symbol_categories(symbol_categories, domain.c_str());
            ConstValueRef const list(symbol_categories);
            if (list.type() == ValueType::Vector) {
                uint64_t const count = list.size();
                for (uint64_t i = 0; i < count; ++i) {
                    ConstValueRef const name = list[i]["name"];
                    if (!is_string(name)) continue;
                    std::string const text = name.get_string();
                    if (text == kCustomConfigCategory || content_table.count(text) != 0) {
                        current_category = text;
                        break;
                    }
                }
            }
        }

        std::vector<std::string> filter_terms;
        // Removal waits until the walk over the properties has ended, as it changes the object
        // being walked. Hidden names A and B give the filter {key} != "A" && {key} != "B".
        for (std::string const& name : hidden) {
            remove_member(ValueRef(schema)["properties"], name);
            filter_terms.push_back("{key} != \"" + name + "\"");
        }

        // A named configuration holds only the defaultConfigurable members, so it is read filtered; the
        // default one is read whole, hidden members included.
        Command command = configuration_read(domain, configuration, {});
        if (!is_default) {
            Value paging;
            paging.ensure_object().insert("filter", Value(std::string_view(Strings::join(filter_terms, " && "))));
            *command.paging() = std::move(paging);
        }
        if (exec(command) == ErrorValue::SUCCESS) {
            data = Value(command.read_value());
            if (!categories.empty()) {
                // References are resolved in data, which stays whole during the loop; in shown, a
                // member they lead to may already have been removed.
                Value shown(data);
                bool first = true;
                for (auto const& [name, category] : categories) {
                    std::string text = category.text;
                    if (category.is_data_path) {
                        Value const found = resolve_data_reference(category.text, name, data);
                        // A reference that leads to no string counts as the empty category.
                        text = is_string(found) ? std::string(found.get_string()) : std::string();
                        content_table.insert(text);
                    }
                    // The map runs in name order, and just its first entry may fill an empty
                    // current category. This has to precede the comparison below, which drops the
                    // members of other categories.
                    if (first && !consider_default_category && current_category.empty()) current_category = text;
                    first = false;
                    if (current_category != text) {
                        remove_member(shown, name);
                        remove_member(ValueRef(schema)["properties"], name);
                    }
                }
                data = std::move(shown);
            }
        }
        // A read that failed for another reason still counts as access.
        config_access = command.result() != ErrorValue::INSUFFICIENT_ACCESS;
    }

    if (!diagnostics_schema.empty() && !show_nav) {
        // Tested before the insert below, which would make the table non-empty. With nothing else
        // to show, diagnostics replaces even a requested category.
        if (data.empty() && content_table.empty()) current_category = kDiagnosticsCategory;
        content_table.insert(kDiagnosticsCategory);
    }

    lua_State* const state = state_;
    // Without a state or stack room no global is set, but the owner's fields keep the computed
    // data.
    if (state == nullptr || !lua_checkstack(state, 4)) return;
    if (schema.isset()) set_owned_global(state, "g_schema", schema);
    if (data.isset()) set_owned_global(state, "g_data", data);
    if (diagnostics_schema.isset()) set_owned_global(state, "g_diagnostics_schema", diagnostics_schema);
    if (!content_table.empty()) {
        // The categories become a Lua sequence counted from 1; the table lies at -2, below the
        // text just pushed.
        new_table_protected(state, static_cast<int>(content_table.size()), 0);
        lua_Integer index = 1;
        for (std::string const& category : content_table) {
            push_text_protected(state, category);
            set_index_protected(state, -2, index++);
        }
        set_global_protected(state, "g_content_table");
    }
    set_boolean_global(state, "g_consider_default_cat", consider_default_category);
    set_boolean_global(state, "g_show_nav", show_nav);
    push_text_protected(state, current_category);
    set_global_protected(state, "g_current_category");
    // False only for a refusal; a schema that failed to load otherwise still gives true.
    set_boolean_global(state, "g_schema_access", schema_result != ErrorValue::INSUFFICIENT_ACCESS);
    set_boolean_global(state, "g_config_access", config_access);
}

}  // namespace OrvixLua
