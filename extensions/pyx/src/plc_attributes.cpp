/*
 * Stores attribute pairs and condenses the known names among them into a flag word, so that later
 * questions can be answered by mask. add() looks a name up in the table, appends the pair and
 * remembers its position when it is a border. Merging and concatenating renumber those positions
 * as entries move, because lower_border() and upper_border() find their values through them.
 * add_symbol_info() tests the flag word first and compares names only when it matches.
 */
#include "plc_attributes.h"

#include <algorithm>

#include "Helper/key_rules.h"
#include "Helper/string_helper.h"

namespace OrvixPyx {

namespace {

struct AttributeFlagRow {
    std::string_view name;
    uint16_t flag;
};

// Four names share kAddSymbol, so that bit alone does not tell which of them was present;
// add_symbol_info() compares the names again for that.
constexpr AttributeFlagRow kAttributeFlags[] = {
    {kShowAttribute, PlcAttributeFlag::kShow},
    {kShowRecursivelyAttribute, PlcAttributeFlag::kShowRecursively},
    {kHideAttribute, PlcAttributeFlag::kHide},
    {kReadOnlyAttribute, PlcAttributeFlag::kReadOnly},
    {kBlobAttribute, PlcAttributeFlag::kBlob},
    {kLowerBorderAttribute, PlcAttributeFlag::kLowerBorder},
    {kUpperBorderAttribute, PlcAttributeFlag::kUpperBorder},
    {kSwapWordAttribute, PlcAttributeFlag::kSwapWord},
    {kSwapDWordAttribute, PlcAttributeFlag::kSwapDWord},
    {kEncodingAttribute, PlcAttributeFlag::kEncoding},
    {kAddSymbolAttribute, PlcAttributeFlag::kAddSymbol},
    {kAddSymbolUserGroupsAttribute, PlcAttributeFlag::kAddSymbol},
    {kAddSymbolReadGroupsAttribute, PlcAttributeFlag::kAddSymbol},
    {kAddSymbolHiddenAttribute, PlcAttributeFlag::kAddSymbol},
};

constexpr uint8_t kReadAccess = 1;
constexpr uint8_t kReadWriteAccess = 3;

}  // namespace

uint16_t attribute_flag(std::string_view name) {
    for (AttributeFlagRow const& row : kAttributeFlags) {
        if (row.name == name) return row.flag;
    }
    return 0;
}

// 65534 is the last index that can be recorded; 65535 is the marker for none, and larger ones map
// to it instead of wrapping to a wrong entry.
uint16_t PlcAttributes::position_of(std::size_t index) {
    return index < kNoPosition ? static_cast<uint16_t>(index) : kNoPosition;
}

void PlcAttributes::add(std::string name, std::string value) {
    // Flag, position and the UTF-8 test are taken before the strings are moved from; the size
    // before the append is the new entry's index.
    uint16_t const flag = attribute_flag(name);
    uint16_t const position = position_of(entries_.size());
    bool const utf8 = (flag & PlcAttributeFlag::kEncoding) != 0 && value == "UTF-8";
    entries_.emplace_back(std::move(name), std::move(value));
    if ((flag & PlcAttributeFlag::kLowerBorder) != 0) {
        lower_border_index_ = position;
    } else if ((flag & PlcAttributeFlag::kUpperBorder) != 0) {
        upper_border_index_ = position;
    } else if (utf8) {
        // "ZtEncoding" with "UTF-8" ends as 0x0C00, with another value as 0x0400.
        flags_ |= PlcAttributeFlag::kEncodingUtf8;
    }
    flags_ |= flag;
}

bool PlcAttributes::contains(std::string_view name) const {
    return std::any_of(entries_.begin(), entries_.end(), [name](Entry const& entry) { return entry.first == name; });
}

// The reference points into entries_, so adding to the list can invalidate it.
std::optional<std::reference_wrapper<std::string const>> PlcAttributes::lower_border() const {
    if (lower_border_index_ == kNoPosition || lower_border_index_ >= entries_.size()) return std::nullopt;
    return std::cref(entries_[lower_border_index_].second);
}

std::optional<std::reference_wrapper<std::string const>> PlcAttributes::upper_border() const {
    if (upper_border_index_ == kNoPosition || upper_border_index_ >= entries_.size()) return std::nullopt;
    return std::cref(entries_[upper_border_index_].second);
}

void PlcAttributes::merge_into(PlcAttributes& target, PlcAttributes const& source) {
    for (std::size_t i = 0; i < source.entries_.size(); ++i) {
        Entry const& entry = source.entries_[i];
        // The target grows during the loop, so a name that occurs twice in the source is appended
        // once, with its first value. A skipped border entry leaves the target's own border
        // position alone.
        if (target.contains(entry.first)) continue;
        uint16_t const position = position_of(target.entries_.size());
        target.entries_.push_back(entry);
        if (i == source.lower_border_index_) {
            target.lower_border_index_ = position;
        } else if (i == source.upper_border_index_) {
            target.upper_border_index_ = position;
        }
    }
    target.flags_ |= source.flags_;
}

PlcAttributes PlcAttributes::merged(PlcAttributes a, PlcAttributes b) {
    // B is the target, so its values win over A's for equal names.
    merge_into(b, a);
    return b;
}

PlcAttributes PlcAttributes::concatenated(PlcAttributes a, PlcAttributes b) {
    std::size_t const shift = b.entries_.size();
    b.entries_.insert(b.entries_.end(), std::make_move_iterator(a.entries_.begin()),
                      std::make_move_iterator(a.entries_.end()));
    b.flags_ |= a.flags_;
    // With three entries in B, A's border at 1 moves to 4. The shift is B's size before the
    // insertion.
    if (a.lower_border_index_ != kNoPosition) b.lower_border_index_ = position_of(a.lower_border_index_ + shift);
    if (a.upper_border_index_ != kNoPosition) b.upper_border_index_ = position_of(a.upper_border_index_ + shift);
    return b;
}

std::optional<AddSymbolInfo> PlcAttributes::add_symbol_info(PlcAttributes const& list) {
    if (!list.has_flags(PlcAttributeFlag::kAddSymbol)) return std::nullopt;
    AddSymbolInfo info;
    for (Entry const& entry : list.entries_) {
        if (entry.first == kAddSymbolHiddenAttribute) {
            info.hidden = true;
        } else if (entry.first == kAddSymbolUserGroupsAttribute) {
            // Only names that could be configuration keys get write access.
            for (std::string const& group : OrvixSrv::Strings::split(entry.second, ",")) {
                if (OrvixSrv::validate_key(group.c_str(), {}, false) == OrvixSrv::ErrorValue::SUCCESS) {
                    // Assignment raises a group already listed for reading from 1 to 3, while
                    // try_emplace below leaves an existing 3 alone, so write access wins in either
                    // order.
                    info.user_groups[group] = kReadWriteAccess;
                }
            }
        } else if (entry.first == kAddSymbolReadGroupsAttribute) {
            for (std::string const& group : OrvixSrv::Strings::split(entry.second, ",")) {
                info.user_groups.try_emplace(group, kReadAccess);
            }
            info.has_read_groups = true;
        }
    }
    return info;
}

OrvixSrv::ValueType value_type_with_blob(OrvixSrv::ValueType type, PlcAttributes const& a, PlcAttributes const& b) {
    if (a.has_flags(PlcAttributeFlag::kBlob) || b.has_flags(PlcAttributeFlag::kBlob)) {
        return OrvixSrv::ValueType::Binary;
    }
    return type;
}

}  // namespace OrvixPyx
