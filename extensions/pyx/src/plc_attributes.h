#pragma once

// PLC attributes: the name/value text pairs that a controller program gives its variables and data types. The
// names the extension acts on are condensed into a 16-bit flag word, so that the schema generation, the type
// analysis and the value coding test them by mask. A list is a plain value, copied with the record that holds
// it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvixSrv/Value.h"
#include "OrvixSrv/ValueType.h"

namespace OrvixPyx {

class ExtensionState;

// The flag of each attribute name the extension knows (whole name, case-sensitive). 0x0020 and 0x2000 to
// 0x8000 are never set.
namespace PlcAttributeFlag {
inline constexpr uint16_t kShow = 0x0001;
inline constexpr uint16_t kShowRecursively = 0x0002;
inline constexpr uint16_t kHide = 0x0004;
inline constexpr uint16_t kReadOnly = 0x0008;
inline constexpr uint16_t kBlob = 0x0010;
inline constexpr uint16_t kLowerBorder = 0x0040;
inline constexpr uint16_t kUpperBorder = 0x0080;
inline constexpr uint16_t kSwapWord = 0x0100;
inline constexpr uint16_t kSwapDWord = 0x0200;
inline constexpr uint16_t kEncoding = 0x0400;
// Set with kEncoding when the value is exactly "UTF-8".
inline constexpr uint16_t kEncodingUtf8 = 0x0800;
inline constexpr uint16_t kAddSymbol = 0x1000;
}  // namespace PlcAttributeFlag

inline constexpr char kShowAttribute[] = "OrvixSymbol.Show";
inline constexpr char kShowRecursivelyAttribute[] = "OrvixSymbol.ShowRecursively";
inline constexpr char kHideAttribute[] = "OrvixSymbol.Hide";
inline constexpr char kReadOnlyAttribute[] = "OrvixSymbol.ReadOnly";
inline constexpr char kBlobAttribute[] = "OrvixSymbol.BLOB";
inline constexpr char kLowerBorderAttribute[] = "LowerBorder";
inline constexpr char kUpperBorderAttribute[] = "UpperBorder";
inline constexpr char kSwapWordAttribute[] = "ZtSwapWord";
inline constexpr char kSwapDWordAttribute[] = "ZtSwapDWord";
inline constexpr char kEncodingAttribute[] = "ZtEncoding";
inline constexpr char kAddSymbolAttribute[] = "OrvixSymbol.AddSymbol";
inline constexpr char kAddSymbolUserGroupsAttribute[] = "OrvixSymbol.AddSymbol.UserGroups";
inline constexpr char kAddSymbolReadGroupsAttribute[] = "OrvixSymbol.AddSymbol.UserGroups.Read";
inline constexpr char kAddSymbolHiddenAttribute[] = "OrvixSymbol.AddSymbol.Hidden";
inline constexpr char kGenerateDerefTypeAttribute[] = "ZtGenerateDeRefType";

uint16_t attribute_flag(std::string_view name);

// What the "OrvixSymbol.AddSymbol" attributes ask for.
struct AddSymbolInfo {
    // User group -> access: 1 read, 3 read and write.
    std::map<std::string, uint8_t> user_groups;
    bool has_read_groups = false;
    bool hidden = false;

    bool operator==(AddSymbolInfo const&) const = default;
};

class PlcAttributes {
public:
    using Entry = std::pair<std::string, std::string>;
    static constexpr uint16_t kNoPosition = 0xFFFF;

    // Appends the pair (duplicates are kept) and ors its flag into the flag word.
    void add(std::string name, std::string value);

    std::vector<Entry> const& entries() const { return entries_; }
    uint16_t flags() const { return flags_; }
    uint16_t lower_border_index() const { return lower_border_index_; }
    uint16_t upper_border_index() const { return upper_border_index_; }

    // Every bit of the mask is set (true for 0).
    bool has_flags(uint16_t mask) const { return (flags_ & mask) == mask; }
    bool contains(std::string_view name) const;
    bool empty() const { return entries_.empty(); }
    std::size_t count() const { return entries_.size(); }
    // The value of the last "LowerBorder" / "UpperBorder" entry added.
    std::optional<std::reference_wrapper<std::string const>> lower_border() const;
    std::optional<std::reference_wrapper<std::string const>> upper_border() const;

    // Appends the source's entries whose names the target lacks (so the target's win), carries the source's
    // border positions over with the entries they name, and ors the source's whole flag word in.
    static void merge_into(PlcAttributes& target, PlcAttributes const& source);
    // B merged with A: B's entries, then A's whose names B lacks.
    static PlcAttributes merged(PlcAttributes a, PlcAttributes b);
    // B followed by all of A, flags or'ed; A's borders (shifted) replace B's.
    static PlcAttributes concatenated(PlcAttributes a, PlcAttributes b);
    // A Map of the entries whose names the configuration's IGNORED_PLC_ATTRIBUTES does not list; a name met
    // twice keeps its first value.
    static OrvixSrv::Value to_value(PlcAttributes const& list, ExtensionState const& state);
    // Nothing without an "OrvixSymbol.AddSymbol..." attribute.
    static std::optional<AddSymbolInfo> add_symbol_info(PlcAttributes const& list);

    bool operator==(PlcAttributes const&) const = default;

private:
    // A position past what the 16-bit word holds is not recorded.
    static uint16_t position_of(std::size_t index);

    std::vector<Entry> entries_;
    uint16_t flags_ = 0;
    uint16_t lower_border_index_ = kNoPosition;
    uint16_t upper_border_index_ = kNoPosition;
};

// Binary when either list asks for a BLOB ("OrvixSymbol.BLOB"), else the given type.
OrvixSrv::ValueType value_type_with_blob(OrvixSrv::ValueType type, PlcAttributes const& a, PlcAttributes const& b);

}  // namespace OrvixPyx
