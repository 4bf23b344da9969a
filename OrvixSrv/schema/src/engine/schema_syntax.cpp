/*
 * Walks a schema document and records the first keyword whose value has a form the check refuses.
 * check_schema_syntax sorts a node into object schema, bare Bool or Any, or error;
 * check_object_schema then runs the keyword checks in a fixed order and ends with the sub-schemas,
 * which lead back into check_schema_syntax one level deeper. The checks share one SyntaxErrorSlot
 * that keeps its first error, so their order decides which of several faults the caller sees.
 * Locations are built as text on the way down, and the depth is tested on entry to a schema to
 * bound the recursion.
 */
#include "engine/schema_syntax.h"

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "OrvixSrv/raw/node_convert.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/schema_vocabulary.h"
#include "regex/pattern_cache.h"

namespace OrvixSrv::Schema {

namespace {

using Detail::kCodeAny;
using Detail::kCodeBool;
using Detail::kCodeDouble;
using Detail::kCodeInt;
using Detail::kCodeInt64;
using Detail::kCodeMap;
using Detail::kCodeNull;
using Detail::kCodeString;
using Detail::kCodeStruct;
using Detail::kCodeUInt32;
using Detail::kCodeUInt64;
using Detail::key_text;
using Detail::MapMember;
using Detail::StorageKind;

// ---- Texts of the check's errors.
constexpr std::string_view kSyntaxErrorAt{"Schema syntax error at '"};
constexpr std::string_view kSyntaxError{"Schema syntax error: "};
constexpr std::string_view kNot{"not "};
constexpr std::string_view kGot{", got "};
constexpr std::string_view kInvalidTypeAt{"Invalid type at '"};
constexpr std::string_view kExpected{"': Expected "};
constexpr std::string_view kOrObjectWithData{" or object with $data"};
constexpr std::string_view kBadPatternPrefix{"patternProperties: '"};
// Followed by the reason (regex_refusal_reason) and kBadPatternEnd.
constexpr std::string_view kBadPatternSuffix{"' is not a supported regular expression ("};
constexpr std::string_view kBadPatternEnd{")"};
constexpr std::string_view kNestingTooDeep{"schema nesting too deep at '"};
constexpr std::string_view kLocationSeparator{"::"};

// Forms named by syntax_error_text.
constexpr std::string_view kFormSchema{"a schema"};
constexpr std::string_view kFormSchemaOrList{"a schema or an array of schemas"};
constexpr std::string_view kFormSchemaList{"an array of schemas"};
constexpr std::string_view kFormObject{"an object"};
constexpr std::string_view kFormName{"a name"};
constexpr std::string_view kFormDependency{"a schema, a name or an array of names"};
constexpr std::string_view kFormArray{"an array"};
constexpr std::string_view kFormNameList{"an array of names"};
constexpr std::string_view kFormBool{"a bool"};
constexpr std::string_view kFormString{"a string"};
constexpr std::string_view kFormNumber{"a number"};
constexpr std::string_view kFormBoolOrNumber{"a bool or a number"};

// The declared type as stored: the any flag plays no part in the check.
uint8_t declared(ValueNode const* node) noexcept { return node->type_code; }
bool is_any(ValueNode const* node) noexcept { return node->type_code == kCodeAny; }
// The storage is tested as well as the type code, because a String node can be stored in another
// way. The format and type checks read a text with value_get_text only after this test has passed.
bool is_plain_string(ValueNode const* node) noexcept {
    return node->type_code == kCodeString && node->storage == StorageKind::Bytes;
}

// An empty location gives the bare step, so a location does not begin with a separator: "" and
// "items" give "items", and "items" with "0" gives "items::0".
std::string join(std::string_view location, std::string_view step) {
    if (location.empty()) return std::string(step);
    std::string out;
    out.reserve(location.size() + kLocationSeparator.size() + step.size());
    out.append(location).append(kLocationSeparator).append(step);
    return out;
}

std::string join(std::string_view location, uint64_t index) { return join(location, std::to_string(index)); }

// Names the keyword but not its place, unlike fail_form: a bad "type" reads the same at the top
// and three levels down.
void fail_keyword(SyntaxErrorSlot& slot, std::string_view keyword) {
    std::string message(kSyntaxError);
    message.append(keyword);
    slot.store({kErrorKindSyntax, std::move(message)});
}

void fail_form(SyntaxErrorSlot& slot, std::string_view location, std::string_view form, ValueNode const* node) {
    slot.store(syntax_error_text(location, form, declared(node)));
}

// A present member that is not Any: only the annotation keywords look at Any members.
ValueNode const* checked_member(ValueNode const* schema, std::string_view keyword) noexcept {
    ValueNode const* value = map_get(schema, keyword);
    // Absent and Any both come back as null, so a caller needs one test to skip the keyword in
    // either case.
    return value == nullptr || is_any(value) ? nullptr : value;
}

// A number, or an object standing for a number read at run time.
bool is_number_form(ValueNode const* value) noexcept {
    switch (declared(value)) {
    case kCodeInt:
    case kCodeDouble:
    // Only the type code counts here; the text is not parsed as a number.
    case kCodeString:
    case kCodeInt64:
    case kCodeUInt64:
    case kCodeUInt32: return true;
    case kCodeMap:
    case kCodeStruct: {
        // An object stands for a number only through a plain string under the data keyword.
        // Whether that string leads to a number is not looked at here.
        ValueNode const* data = map_get(value, Keyword::kData);
        return data != nullptr && is_plain_string(data);
    }
    default: return false;
    }
}

bool is_count(ValueNode const* value) noexcept {
    if (declared(value) == kCodeInt) return true;
    if (declared(value) != kCodeDouble) return false;
    double const d = value->dbl;
    return std::isfinite(d) && std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0;
}

// Stops at the first element that is neither a plain string nor Any and returns false with the
// error stored. The list must be a vector node, since its elements are read without a test; the
// callers make sure of that.
bool check_name_list(ValueNode const* list, std::string_view location, SyntaxErrorSlot& slot) {
    for (uint64_t i = 0; i < list->vec.count; ++i) {
        ValueNode const* name = &list->vec.elements[i];
        if (is_plain_string(name) || is_any(name)) continue;
        // The index becomes part of the location, so a number as second entry of "required" is
        // reported at "required::1".
        fail_form(slot, join(location, i), kFormName, name);
        return false;
    }
    return true;
}

// The format keywords are texts, and the bounds of a time format must read as times.
void check_formats(ValueNode const* schema, SyntaxErrorSlot& slot) {
    constexpr std::array kKeywords{Keyword::kFormat, Keyword::kFormatMinimum, Keyword::kFormatMaximum};
    // All three keywords are tested for text before a time is read, so a bound of the wrong type
    // is reported even when the format is not a time format.
    for (std::string_view keyword : kKeywords) {
        ValueNode const* value = checked_member(schema, keyword);
        if (value != nullptr && !is_plain_string(value)) return fail_keyword(slot, keyword);
    }
    ValueNode const* format = checked_member(schema, Keyword::kFormat);
    if (format == nullptr) return;
    std::string_view const name = value_get_text(format);
    ValueType target = ValueType::Null;
    if (name == FormatName::kDateTime) {
        target = ValueType::DateTime;
    } else if (name == FormatName::kTimespan) {
        target = ValueType::Timespan;
    } else {
        // For other formats the bounds need only be texts; what they say is not examined here.
        return;
    }
    for (std::string_view keyword : {Keyword::kFormatMinimum, Keyword::kFormatMaximum}) {
        ValueNode const* bound = checked_member(schema, keyword);
        if (bound == nullptr) continue;
        // value_convert changes the node it is given, and the document must stay as it is, so the
        // trial runs on a clone.
        ValueNode copy;
        node_init(&copy);
        value_clone(&copy, bound);
        bool const converts = value_convert(&copy, target);
        // Dropped before the result is looked at, so that the early return below cannot leave the
        // clone behind.
        value_drop(&copy);
        if (!converts) return fail_keyword(slot, keyword);
    }
}

// "type" names JSON types, alone or as a list.
void check_type(ValueNode const* schema, SyntaxErrorSlot& slot) {
    ValueNode const* type = checked_member(schema, Keyword::kType);
    if (type == nullptr) return;
    // The form is tested first, so that the text is read only from a node that holds one.
    auto const known = [](ValueNode const* name) {
        return is_plain_string(name) && json_type_from_name(value_get_text(name)) != JsonType::Unknown;
    };
    if (known(type)) return;
    // In a list each element must be a known name or Any. An empty list passes, because the loop
    // never clears all_known.
    if (is_vector_node(type)) {
        bool all_known = true;
        for (uint64_t i = 0; i < type->vec.count && all_known; ++i) {
            ValueNode const* element = &type->vec.elements[i];
            all_known = is_any(element) || known(element);
        }
        if (all_known) return;
    }
    fail_keyword(slot, Keyword::kType);
}

// Counts must fit a signed 32-bit integer.
void check_counts(ValueNode const* schema, SyntaxErrorSlot& slot) {
    constexpr std::array kKeywords{Keyword::kMinItems,  Keyword::kMaxItems,      Keyword::kMinLength,
                                   Keyword::kMaxLength, Keyword::kMinProperties, Keyword::kMaxProperties};
    for (std::string_view keyword : kKeywords) {
        ValueNode const* value = checked_member(schema, keyword);
        if (value != nullptr && !is_count(value)) return fail_keyword(slot, keyword);
    }
}

// An option method is named by a text or described by an object.
void check_option_methods(ValueNode const* schema, SyntaxErrorSlot& slot) {
    for (std::string_view keyword : {Keyword::kOptionMethod, Keyword::kKeyOptionMethod}) {
        ValueNode const* value = checked_member(schema, keyword);
        if (value == nullptr) continue;
        // Only the type code is looked at: the method's name or the members of the object are not
        // examined here.
        uint8_t const code = declared(value);
        if (code != kCodeString && code != kCodeMap && code != kCodeStruct) return fail_keyword(slot, keyword);
    }
}

// Keywords with a fixed JSON form; their errors name the form expected.
void check_typed_keywords(ValueNode const* schema, std::string_view location, SyntaxErrorSlot& slot) {
    enum class Accepts : uint8_t { Array, NameList, Bool, String, Number, BoolOrNumber };
    // A row pairs the test with the wording printed when it fails. Both have to change together,
    // or the message would name a form the test does not ask for.
    struct TypedKeyword {
        std::string_view keyword;
        std::string_view form;
        Accepts accepts;
    };
    // The order of the rows, not that of the document, decides which keyword is reported when
    // several are wrong.
    constexpr std::array kTypedKeywords{
        TypedKeyword{Keyword::kEnum, kFormArray, Accepts::Array},
        TypedKeyword{Keyword::kRequired, kFormNameList, Accepts::NameList},
        TypedKeyword{Keyword::kUniqueItems, kFormBool, Accepts::Bool},
        TypedKeyword{Keyword::kPattern, kFormString, Accepts::String},
        TypedKeyword{Keyword::kRef, kFormString, Accepts::String},
        TypedKeyword{Keyword::kMinimum, kFormNumber, Accepts::Number},
        TypedKeyword{Keyword::kMaximum, kFormNumber, Accepts::Number},
        TypedKeyword{Keyword::kMultipleOf, kFormNumber, Accepts::Number},
        TypedKeyword{Keyword::kExclusiveMinimum, kFormBoolOrNumber, Accepts::BoolOrNumber},
        TypedKeyword{Keyword::kExclusiveMaximum, kFormBoolOrNumber, Accepts::BoolOrNumber},
    };
    for (TypedKeyword const& entry : kTypedKeywords) {
        ValueNode const* value = checked_member(schema, entry.keyword);
        if (value == nullptr) continue;
        std::string const at = join(location, entry.keyword);
        bool accepted = false;
        switch (entry.accepts) {
        case Accepts::Array: accepted = is_vector_node(value); break;
        case Accepts::NameList:
            if (!is_vector_node(value)) break;
            // check_name_list has already stored an error at the bad element, so the function
            // returns instead of reporting the whole list. A value that is no list at all leaves
            // accepted false and gets the general error after the switch.
            if (!check_name_list(value, at, slot)) return;
            accepted = true;
            break;
        case Accepts::Bool: accepted = declared(value) == kCodeBool; break;
        case Accepts::String: accepted = is_plain_string(value); break;
        case Accepts::Number: accepted = is_number_form(value); break;
        case Accepts::BoolOrNumber: accepted = declared(value) == kCodeBool || is_number_form(value); break;
        }
        if (!accepted) return fail_form(slot, at, entry.form, value);
    }
}

// The names of "patternProperties" are expressions; the validator compiles them through the same cache.
void check_patterns(ValueNode const* schema, SyntaxErrorSlot& slot) {
    ValueNode const* patterns = checked_member(schema, Keyword::kPatternProperties);
    // Only an object has names to compile, so other forms pass this step without an error from it.
    if (patterns == nullptr || !is_map_node(patterns)) return;
    for (uint64_t i = 0; i < patterns->map.count; ++i) {
        std::string_view const pattern = key_text(patterns->map.members[i]->key);
        // cached_pattern gets this variable along with the pattern, and the message below turns
        // its value into the reason after a null result.
        RegexRefusal refusal = RegexRefusal::LookAroundOrBackreference;
        if (cached_pattern(pattern, refusal) != nullptr) continue;
        std::string message(kSyntaxError);
        message.append(kBadPatternPrefix).append(pattern).append(kBadPatternSuffix);
        message.append(regex_refusal_reason(refusal)).append(kBadPatternEnd);
        return slot.store({kErrorKindSyntax, std::move(message)});
    }
}

// The system's own annotation keywords must have exactly their type.
struct MakerKeyword {
    std::string_view keyword;
    uint8_t type_code;
};
// Exact means the type code itself: a Double 1.0 under "propertyOrder" is refused although a count
// such as kMinItems would accept it, and Any is refused too. The one way round is an object with a
// data reference, which check_maker_keyword handles.
constexpr std::array kMakerKeywords{
    MakerKeyword{"optional", kCodeBool},
    MakerKeyword{Keyword::kReadOnly, kCodeBool},
    MakerKeyword{Keyword::kFunction, kCodeBool},
    MakerKeyword{Keyword::kHidden, kCodeBool},
    MakerKeyword{"union", kCodeBool},
    MakerKeyword{Keyword::kAllowImplicitAccess, kCodeBool},
    MakerKeyword{"optionMethodAllowCustom", kCodeBool},
    MakerKeyword{"doc", kCodeString},
    MakerKeyword{"unit", kCodeString},
    MakerKeyword{"title", kCodeString},
    MakerKeyword{Keyword::kSchema, kCodeString},
    MakerKeyword{"comment", kCodeString},
    MakerKeyword{"category", kCodeString},
    MakerKeyword{"description", kCodeString},
    MakerKeyword{"configDescription", kCodeString},
    MakerKeyword{"propertyOrder", kCodeInt},
    MakerKeyword{"displayAsMatrix", kCodeInt},
};

// Goes through the members of the schema rather than the table, so the first wrong annotation in
// member order is the one reported. A name without a row in the table is ignored. The schema must
// be a map node, which check_object_schema has tested before the call.
void check_maker_keywords(ValueNode const* schema, std::string_view location, SyntaxErrorSlot& slot) {
    for (uint64_t i = 0; i < schema->map.count; ++i) {
        MapMember const* member = schema->map.members[i];
        std::string_view const name = key_text(member->key);
        for (MakerKeyword const& entry : kMakerKeywords) {
            if (entry.keyword != name) continue;
            if (!check_maker_keyword(&member->value, location, name, entry.type_code, schema_type_name(entry.type_code),
                                     slot)) {
                return;
            }
            break;
        }
    }
}

// Null and Any count as having no dependencies. Otherwise the value must be an object whose
// entries are a Bool, a text, Any, an object schema or a list of names.
void check_dependencies(ValueNode const* value, std::string_view location, SyntaxErrorSlot& slot, uint32_t depth) {
    uint8_t const code = declared(value);
    if (code == kCodeNull || code == kCodeAny) return;
    if (!is_map_node(value)) return fail_form(slot, location, kFormObject, value);
    for (uint64_t i = 0; i < value->map.count && slot.empty(); ++i) {
        MapMember const* member = value->map.members[i];
        ValueNode const* dependency = &member->value;
        std::string const at = join(location, key_text(member->key));
        uint8_t const kind = declared(dependency);
        if (kind == kCodeBool || kind == kCodeString || kind == kCodeAny) continue;
        if (is_map_node(dependency)) {
            // The depth is passed on unchanged, because check_subschemas has already added the
            // level for these schemas.
            check_object_schema(dependency, at, slot, depth);
        } else if (is_vector_node(dependency)) {
            // The result can be ignored: a failure is in the slot, and the loop condition ends the
            // walk.
            check_name_list(dependency, at, slot);
        } else {
            fail_form(slot, at, kFormDependency, dependency);
        }
    }
}

// The sub-schemas, in member order, up to the first error.
void check_subschemas(ValueNode const* schema, std::string_view location, SyntaxErrorSlot& slot, uint32_t depth) {
    for (uint64_t i = 0; i < schema->map.count && slot.empty(); ++i) {
        MapMember const* member = schema->map.members[i];
        std::string_view const name = key_text(member->key);
        std::optional<SubschemaKeyword> const keyword = subschema_keyword_class(name);
        // A name that subschema_keyword_class does not classify is passed over, so an unknown
        // keyword is not an error at this point.
        if (!keyword) continue;
        ValueNode const* value = &member->value;
        std::string const at = join(location, name);
        uint8_t const code = declared(value);
        switch (keyword->klass) {
        case SubschemaClass::Schema: check_schema_syntax(value, at, slot, depth + 1); break;
        case SubschemaClass::SchemaOrList:
            // Bool and Any are sent on together with objects, since check_schema_syntax accepts
            // them. What is left after the list test gets an error that names both permitted
            // forms.
            if (code == kCodeBool || code == kCodeAny || is_map_node(value)) {
                check_schema_syntax(value, at, slot, depth + 1);
            } else if (is_vector_node(value)) {
                // The array adds a step to the location but no level of its own to the depth: its
                // elements sit one level below this schema.
                check_schema_list(value, at, slot, depth + 1);
            } else {
                fail_form(slot, at, kFormSchemaOrList, value);
            }
            break;
        case SubschemaClass::List:
            if (is_vector_node(value)) {
                check_schema_list(value, at, slot, depth + 1);
            } else if (code != kCodeAny) {
                // Any passes without being looked into, while a single schema or Null in place of
                // the list is refused.
                fail_form(slot, at, kFormSchemaList, value);
            }
            break;
        case SubschemaClass::SchemaMap:
            // Null and Any are taken as a map without entries.
            if (code == kCodeNull || code == kCodeAny) break;
            if (!is_map_node(value)) {
                fail_form(slot, at, kFormObject, value);
                break;
            }
            for (uint64_t j = 0; j < value->map.count && slot.empty(); ++j) {
                MapMember const* entry = value->map.members[j];
                // The location gains two steps, the keyword and the entry's name, as in
                // "properties::a", while the depth grows by one.
                check_schema_syntax(&entry->value, join(at, key_text(entry->key)), slot, depth + 1);
            }
            break;
        case SubschemaClass::Dependencies: check_dependencies(value, at, slot, depth + 1); break;
        }
    }
}

// false, with the error stored, when a schema at `depth` lies beyond the nesting limit.
bool within_nesting_limit(std::string_view location, SyntaxErrorSlot& slot, uint32_t depth) {
    // The limit itself is still allowed: with kMaxSchemaNesting at 128, a schema at depth 128 is
    // checked and one at depth 129 is refused.
    if (depth <= kMaxSchemaNesting) return true;
    std::string message(kNestingTooDeep);
    message.append(location).append("'");
    slot.store({kErrorKindRecursion, std::move(message)});
    return false;
}

}  // namespace

void SyntaxErrorSlot::store(SchemaSyntaxError error) {
    // The slot is tested here as well as by most callers, so a late store cannot replace the first
    // error.
    if (!error_) error_ = std::move(error);
}

SchemaSyntaxError syntax_error_text(std::string_view location, std::string_view form, uint8_t offending_type_code) {
    std::string message;
    if (location.empty()) {
        message.append(kSyntaxError);
    } else {
        message.append(kSyntaxErrorAt).append(location).append("': ");
    }
    message.append(kNot).append(form).append(kGot).append(schema_type_name(offending_type_code));
    return {kErrorKindSyntax, std::move(message)};
}

void check_schema_syntax(ValueNode const* schema, std::string_view location, SyntaxErrorSlot& slot, uint32_t depth) {
    // Tested before the kind of the node, so beyond the limit even a bare Bool is refused.
    if (!within_nesting_limit(location, slot, depth)) return;
    if (is_map_node(schema)) return check_object_schema(schema, location, slot, depth);
    uint8_t const code = declared(schema);
    if (code == kCodeBool || code == kCodeAny) return;
    fail_form(slot, location, kFormSchema, schema);
}

void check_object_schema(ValueNode const* schema, std::string_view location, SyntaxErrorSlot& slot, uint32_t depth) {
    // A node that is not an object is left without an error, and a slot that is already filled
    // turns the call into nothing; reporting a wrong form is the caller's part.
    if (!is_map_node(schema) || !slot.empty()) return;
    // Repeated here because check_dependencies comes straight to this function without passing
    // through check_schema_syntax.
    if (!within_nesting_limit(location, slot, depth)) return;
    // Only the first error counts, so the checks stop as soon as one has failed.
    check_formats(schema, slot);
    if (slot.empty()) check_type(schema, slot);
    if (slot.empty()) check_counts(schema, slot);
    if (slot.empty()) check_option_methods(schema, slot);
    if (slot.empty()) check_typed_keywords(schema, location, slot);
    if (slot.empty()) check_patterns(schema, slot);
    if (slot.empty()) check_maker_keywords(schema, location, slot);
    // Comes last, so a fault in this schema's own keywords is reported before one in a schema
    // below it.
    if (slot.empty()) check_subschemas(schema, location, slot, depth);
}

void check_schema_list(ValueNode const* list, std::string_view location, SyntaxErrorSlot& slot, uint32_t depth) {
    if (!is_vector_node(list)) return;
    for (uint64_t i = 0; i < list->vec.count && slot.empty(); ++i) {
        check_schema_syntax(&list->vec.elements[i], join(location, i), slot, depth);
    }
}

// Accepts the exact type code, or a Struct whose data keyword holds a plain string. A Map with the
// same member is refused, because the test asks for the Struct code.
bool check_maker_keyword(ValueNode const* value, std::string_view schema_location, std::string_view keyword,
                         uint8_t expected_type_code, std::string_view expected_type_name, SyntaxErrorSlot& slot) {
    uint8_t const code = declared(value);
    if (code == expected_type_code) return true;
    std::string const at = join(schema_location, keyword);
    // Returns false in every case, so that each failing branch can store its error and leave in
    // one statement.
    auto const fail = [&slot](std::string_view location, std::string_view expected, std::string_view got) {
        std::string message(kInvalidTypeAt);
        message.append(location).append(kExpected).append(expected).append(kGot).append(got);
        slot.store({kErrorKindTypeMismatch, std::move(message)});
        return false;
    };
    if (code != kCodeStruct || !is_map_node(value)) return fail(at, expected_type_name, schema_type_name(code));
    ValueNode const* data = map_get(value, Keyword::kData);
    if (data == nullptr) {
        std::string expected(expected_type_name);
        expected.append(kOrObjectWithData);
        // An object was given but lacks the data member, so the expected text is widened to
        // mention the object form as well.
        return fail(at, expected, schema_type_name(kCodeStruct));
    }
    if (!is_plain_string(data)) {
        // The reference itself is at fault here, so the location moves one step down to it and the
        // expected type becomes String instead of the keyword's own.
        return fail(join(at, Keyword::kData), schema_type_name(kCodeString), schema_type_name(declared(data)));
    }
    return true;
}

}  // namespace OrvixSrv::Schema
