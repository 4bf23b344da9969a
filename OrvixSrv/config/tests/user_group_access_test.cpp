// What a user group grants on a symbol, and whether a caller's groups grant a required access.

#include "config/user_group_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_values.h"

namespace OrvixSrv {
namespace {

using Testing::json_value;

// Access is a set of bits, 1 to read and 2 to write. The group's entry for the symbol is taken as
// it stands. Without an entry, the result is SYMBOLACCESS and the default access combined bit by
// bit, so a mask of 1 with a default of 3 gives 1.
TEST(UserGroupAccess, one_group_grants_by_its_symbols_entry_else_by_its_mask_of_the_default) {
    struct Case {
        char const* label;
        char const* group;
        char const* configuration;
        // Matters only when the group has no entry for the symbol. The row "an entry beats the
        // default" has 0 here and still gets 3.
        uint8_t default_access;
        uint8_t access;
    };
    Case const cases[] = {
        {"administrators, whatever they hold", "__SystemAdministrators", "null", 0, 3},
        {"administrators, disabled", "__SystemAdministrators", R"({"ENABLED": false})", 1, 3},
        {"no object", "ops", R"(["ENABLED"])", 3, 0},
        {"ENABLED missing", "ops", R"({"SYMBOLACCESS": 3})", 3, 0},
        {"disabled", "ops", R"({"ENABLED": false, "SYMBOLACCESS": 3})", 3, 0},
        {"the mask of the default", "ops", R"({"ENABLED": true, "SYMBOLACCESS": 3})", 1, 1},
        {"the mask of a read-only mask", "ops", R"({"ENABLED": true, "SYMBOLACCESS": 1})", 3, 1},
        {"no mask", "ops", R"({"ENABLED": true})", 3, 0},
        {"a 0 entry beats the mask", "ops", R"({"ENABLED": true, "SYMBOLACCESS": 3, "SYMBOLS": {"Line.Speed": 0}})", 3,
         0},
        {"an entry beats the default", "ops", R"({"ENABLED": true, "SYMBOLACCESS": 0, "SYMBOLS": {"Line.Speed": 3}})",
         0, 3},
        {"an entry of another symbol", "ops", R"({"ENABLED": true, "SYMBOLACCESS": 2, "SYMBOLS": {"Line.Mode": 0}})", 3,
         2},
        {"an entry's low 8 bits", "ops", R"({"ENABLED": true, "SYMBOLS": {"Line.Speed": 257}})", 0, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        Value const configuration = json_value(c.configuration);
        // The symbol is the same in all rows, so an entry for Line.Mode is ignored and the mask
        // applies: 2 of the default 3. An entry of 257 is 256 + 1, and its low 8 bits leave 1.
        EXPECT_EQ(user_group_symbol_access(c.group, configuration, "Line.Speed", c.default_access), c.access);
    }
}

// A missing or Null ENABLED counts as false, and so does an entry that is the bare value true,
// since it is no object.
TEST(UserGroupAccess, an_entry_is_enabled_only_as_an_object_whose_enabled_reads_true) {
    struct Case {
        char const* entry;
        bool enabled;
    };
    Case const cases[] = {
        {R"({"ENABLED": true})", true},
        {R"({"ENABLED": false})", false},
        {R"({})", false},
        {R"({"ENABLED": null})", false},
        {"true", false},
        {"null", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(is_enabled_entry(json_value(c.entry)), c.enabled);
    }
}

// The bits granted by the enabled groups are joined before they are compared with the required
// ones, so no single group has to grant them all.
TEST(UserGroupAccess, a_callers_groups_must_grant_every_required_bit_together) {
    GroupEntry const administrators{json_value(R"({"ENABLED": true})"), "__SystemAdministrators"};
    GroupEntry const disabled_administrators{json_value(R"({"ENABLED": false})"), "__SystemAdministrators"};
    GroupEntry const readers{json_value(R"({"ENABLED": true, "SYMBOLACCESS": 1})"), "readers"};
    // Has no SYMBOLACCESS, so its write bit comes from the entry for Line.Speed alone.
    GroupEntry const writers{json_value(R"({"ENABLED": true, "SYMBOLS": {"Line.Speed": 2}})"), "writers"};
    GroupEntry const refused{json_value(R"({"ENABLED": true, "SYMBOLACCESS": 3, "SYMBOLS": {"Line.Speed": 0}})"),
                             "refused"};
    struct Case {
        char const* label;
        // When false, read and write are granted without looking for groups, but no bit beyond
        // them: 3 passes and 4 does not.
        bool auth_required;
        std::vector<GroupEntry> groups;
        // The access bits asked for. With 0 there is no bit that could be missing, so even a
        // caller without groups is granted it.
        uint8_t required;
        bool granted;
    };
    Case const cases[] = {
        {"no login: read", false, {}, 1, true},
        {"no login: write", false, {}, 2, true},
        {"no login: both", false, {}, 3, true},
        {"no login: beyond read and write", false, {}, 4, false},
        {"administrators", true, {administrators}, 3, true},
        {"administrators: beyond read and write", true, {administrators}, 4, false},
        // Only enabled groups count, the administrators' as well.
        {"disabled administrators", true, {disabled_administrators}, 1, false},
        {"no groups", true, {}, 1, false},
        {"no groups, nothing required", true, {}, 0, true},
        {"read of readers", true, {readers}, 1, true},
        {"write of readers", true, {readers}, 2, false},
        {"readers and writers together", true, {readers, writers}, 3, true},
        {"a 0 entry grants nothing", true, {refused}, 1, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        UserGroupEntries groups;
        for (GroupEntry const& group : c.groups) groups.emplace(group.name, group);
        // The default access is 3 in every row. For readers and writers together this gives 1 from
        // the mask and 2 from the entry, joined to 3, which covers the required 3. Readers alone
        // have 1 and fail when 2 is required.
        EXPECT_EQ(has_symbol_access(c.auth_required, groups, "Line.Speed", 3, c.required), c.granted);
    }
}

}  // namespace
}  // namespace OrvixSrv
