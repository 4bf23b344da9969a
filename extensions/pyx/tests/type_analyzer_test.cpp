// The analysis of a runtime's types and symbols over small hand-built caches.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_types.h"
#include "type_analyzer.h"

namespace OrvixPyx {
namespace {

// The type records hold their kind as a 16-bit number, so the value types used below are converted
// once here.
constexpr uint16_t kIntKind = static_cast<uint16_t>(OrvixSrv::ValueType::Int);
constexpr uint16_t kStructuredKind = static_cast<uint16_t>(OrvixSrv::ValueType::Struct);
constexpr uint16_t kArrayKind = static_cast<uint16_t>(OrvixSrv::ValueType::Vector);

// Builds a declared type record. Equal name and type name describe a type that stands for itself;
// different ones make it a candidate for an alias, such as T_Inner over INT. Kind, id and size
// stay 0 unless given.
DatatypeData described(std::string name, std::string type_name, uint16_t kind = 0, uint32_t id = 0, uint32_t size = 0) {
    DatatypeData data;
    data.name = std::move(name);
    data.type_name = std::move(type_name);
    data.kind = kind;
    data.data_type_id = id;
    data.size = size;
    data.is_declared = 1;
    return data;
}

PlcAttributes attributes_of(std::string const& name) {
    PlcAttributes list;
    list.add(name, "");
    return list;
}

// Fills the caches of a bare runtime by hand, without a device or an upload. A test puts in all
// types and symbols first and then calls analyze() once.
class TypeAnalyzerTest : public testing::Test {
protected:
    void put(DatatypeData data) {
        // The key is copied before the record is moved away; after the move data.name could no
        // longer be relied on.
        std::string const name = data.name;
        runtime_->datatypes.insert_locked(name, make_datatype(std::move(data)));
    }
    void put_symbol(std::string const& name, std::string const& type, PlcAttributes attributes = {}) {
        SymbolInfo symbol;
        symbol.type_text = type;
        symbol.attributes = std::move(attributes);
        runtime_->symbols.insert_locked(name, std::make_shared<SymbolInfo const>(symbol));
    }
    // Analysis can put a new record in place of the old one, so look a type up again after
    // analyze() instead of keeping an earlier pointer.
    DatatypePtr type(std::string const& name) { return runtime_->datatypes.find_locked(name); }
    // The snapshots are copied after the alias analysis, so that they hold the completed and
    // marked types, and the method types are worked out last.
    void analyze() {
        analyze_alias_types(state_, runtime_);
        runtime_->copy_caches_to_snapshots();
        analyze_method_types(state_, runtime_);
    }
    // Returns a copy, so the caller can look at it after the lock is released. An unknown name
    // gives an empty node, the same as a known one without children, so a check for emptiness
    // alone does not prove that the node exists.
    PathTrieNode node(uint32_t flag, std::string const& name) {
        OrvixSrv::MutexLock lock(runtime_->path_set_mutex());
        PathSet const& set = runtime_->path_set(flag);
        auto const found = set.find(name);
        return found == set.end() ? PathTrieNode() : found->second;
    }

    ExtensionState state_;
    RuntimeConfigPtr runtime_ = std::make_shared<RuntimeConfig>();
};

TEST_F(TypeAnalyzerTest, types_without_a_value_type_are_completed) {
    DatatypeData boolean =
        described("BOOL", "BOOL", static_cast<uint16_t>(OrvixSrv::ValueType::Bool), PyxTypeId::kBit, 1);
    boolean.attributes = attributes_of("OrvixSymbol.ReadOnly");
    put(boolean);
    DatatypeData in_out;
    in_out.name = "";  // a placeholder
    // Inserted directly because put() would take the record's own name as the key, and a
    // placeholder has none yet.
    runtime_->datatypes.insert_locked("BOOL (VAR_IN_OUT)", make_datatype(in_out));
    runtime_->datatypes.insert_locked("STRING(20)", make_datatype(DatatypeData()));
    runtime_->datatypes.insert_locked("ARRAY [1..2] OF INT", make_datatype(DatatypeData()));
    runtime_->datatypes.insert_locked("INT", make_datatype(DatatypeData()));
    analyze();

    DatatypePtr const copied = type("BOOL (VAR_IN_OUT)");
    ASSERT_NE(copied, nullptr);
    // The copy takes type text, size, id and attributes from BOOL but is named after its own cache
    // key, or the two types could not be told apart.
    EXPECT_EQ(copied->name(), "BOOL (VAR_IN_OUT)");
    EXPECT_EQ(copied->type_name(), "BOOL");
    EXPECT_EQ(copied->size(), 1u);
    EXPECT_EQ(copied->data_type_id(), PyxTypeId::kBit);
    EXPECT_TRUE(copied->attributes().has_flags(PlcAttributeFlag::kReadOnly));
    // 20 characters and the terminator make 21 bytes. The array below gets its name but no size.
    EXPECT_EQ(type("STRING(20)")->size(), 21u);
    EXPECT_EQ(type("STRING(20)")->name(), "STRING(20)");
    EXPECT_EQ(type("INT")->size(), 2u);
    EXPECT_EQ(type("INT")->kind(), kIntKind);
    EXPECT_EQ(type("ARRAY [1..2] OF INT")->size(), 0u);
    EXPECT_EQ(type("ARRAY [1..2] OF INT")->name(), "ARRAY [1..2] OF INT");
}

TEST_F(TypeAnalyzerTest, aliases_are_told_apart) {
    put(described("INT", "INT", kIntKind, PyxTypeId::kInt16, 2));
    DatatypeData mode = described("E_Mode", "INT", kIntKind, PyxTypeId::kInt16, 2);
    // E_Mode is written over INT just like T_Inner further down; only its list of values makes it
    // a type of its own and not an alias.
    mode.enum_values = {{0, "Off"}, {1, "On"}};
    put(mode);
    DatatypeData motor = described("ST_Motor", "ST_Motor", kStructuredKind, PyxTypeId::kBigType, 4);
    motor.members.emplace_back("n", "INT", 0, 2, "", PlcAttributes());
    put(motor);
    DatatypeData pointer = described("POINTER TO INT", "INT", 0, PyxTypeId::kUInt64, 8);
    pointer.flags |= DatatypeFlag::kPointer;
    put(pointer);
    DatatypeData mode_alias = described("T_Mode", "E_Mode", kIntKind, PyxTypeId::kInt16, 2);
    mode_alias.attributes = attributes_of("OrvixSymbol.Hide");
    put(mode_alias);
    put(described("T_Motor", "ST_Motor", kStructuredKind, PyxTypeId::kBigType, 4));
    put(described("T_Pointer", "POINTER TO INT", 0, PyxTypeId::kUInt64, 8));
    put(described("T_Inner", "INT", kIntKind, PyxTypeId::kInt16, 2));
    put(described("T_Outer", "T_Inner", kIntKind, PyxTypeId::kInt16, 2));
    // Aliases that name each other: the chain ends where it started.
    put(described("T_Loop1", "T_Loop2", kIntKind, PyxTypeId::kInt16, 2));
    put(described("T_Loop2", "T_Loop1", kIntKind, PyxTypeId::kInt16, 2));
    analyze();

    EXPECT_NE(type("T_Motor")->flags() & DatatypeFlag::kStructureAlias, 0u);
    EXPECT_NE(type("T_Pointer")->flags() & DatatypeFlag::kReferenceAlias, 0u);
    EXPECT_NE(type("T_Inner")->flags() & DatatypeFlag::kPlainAlias, 0u);
    EXPECT_NE(type("T_Outer")->flags() & DatatypeFlag::kForwardingAlias, 0u);
    // T_Outer names T_Inner, itself an alias, so it only forwards. The Int kind and the id it was
    // put in with are cleared, while T_Inner, which names INT directly, is marked as a plain
    // alias.
    EXPECT_EQ(type("T_Outer")->kind(), 0);
    EXPECT_EQ(type("T_Outer")->data_type_id(), 0u);
    // An enumeration has values of its own and gets no mark.
    EXPECT_EQ(type("E_Mode")->flags() & 0x3C090u, 0u);
    EXPECT_FALSE(type("INT")->is_classified_alias());
    // The enumeration alias became a copy of the enumeration under its own name, text and attributes.
    DatatypePtr const alias = type("T_Mode");
    EXPECT_EQ(alias->name(), "T_Mode");
    EXPECT_EQ(alias->type_name(), "E_Mode");
    EXPECT_EQ(alias->enum_values(), type("E_Mode")->enum_values());
    EXPECT_TRUE(alias->attributes().has_flags(PlcAttributeFlag::kHide));
    EXPECT_FALSE(alias->has_flag_0x10());
    // The main check is that analyze() came back at all: following T_Loop1 to T_Loop2 and back
    // must stop and not run forever.
    EXPECT_NE(type("T_Loop1"), nullptr);
}

// Each tree belongs to one access flag and has a node per type. A child says whether the flag
// holds for that member and links to the member's type, where a path walk goes on. Types are thus
// described once and serve every symbol that uses them.
TEST_F(TypeAnalyzerTest, the_trees_carry_attributes_through_members_and_aliases) {
    put(described("INT", "INT", kIntKind, PyxTypeId::kInt16, 2));
    DatatypeData motor = described("ST_Motor", "ST_Motor", kStructuredKind, PyxTypeId::kBigType, 4);
    motor.members.emplace_back("nSecret", "INT", 0, 2, "", attributes_of("OrvixSymbol.Hide"));
    motor.members.emplace_back("nOpen", "INT", 2, 2, "", PlcAttributes());
    motor.properties.emplace_back("Level", "INT", 0, 2, "", attributes_of("OrvixSymbol.ReadOnly"));
    put(motor);
    // A structure alias, and a forwarding alias that reaches the structure through it.
    put(described("T_Motor", "ST_Motor", kStructuredKind, PyxTypeId::kBigType, 4));
    put(described("T_Forward", "T_Motor", kStructuredKind, PyxTypeId::kBigType, 4));
    DatatypeData motors = described("ARRAY [1..2] OF ST_Motor", "ST_Motor", kArrayKind, PyxTypeId::kBigType, 8);
    motors.array_info.dimensions = {{1, 2}};
    motors.array_info.element_type = "ST_Motor";
    motors.array_info.element_count = 2;
    put(motors);
    // Arrays of each other end their chain.
    DatatypeData ring = described("A_Ring", "A_Ring2", kArrayKind, 0, 0);
    ring.array_info.dimensions = {{0, 1}};
    put(ring);
    DatatypeData ring2 = described("A_Ring2", "A_Ring", kArrayKind, 0, 0);
    ring2.array_info.dimensions = {{0, 1}};
    put(ring2);
    put_symbol("MAIN.stMotor", "ST_Motor");
    put_symbol("MAIN.aMotors", "ARRAY [1..2] OF ST_Motor");
    put_symbol("MAIN.fwd", "T_Forward");
    put_symbol("MAIN.nHidden", "INT", attributes_of("OrvixSymbol.Hide"));
    // Below a cached symbol: not top-level, not in the trees.
    put_symbol("MAIN.stMotor.nOpen", "INT");
    analyze();

    ASSERT_NE(type("T_Forward")->flags() & DatatypeFlag::kForwardingAlias, 0u);
    ASSERT_NE(type("T_Motor")->flags() & DatatypeFlag::kStructureAlias, 0u);
    PathTrieNode const motor_node = node(PathFlag::kHidden, "ST_Motor");
    ASSERT_EQ(motor_node.children.count("nSecret"), 1u);
    EXPECT_TRUE(motor_node.children.at("nSecret").flag);
    EXPECT_EQ(motor_node.children.at("nSecret").link, "INT");
    EXPECT_FALSE(motor_node.children.at("nOpen").flag);
    EXPECT_TRUE(node(PathFlag::kReadOnly, "ST_Motor").children.at("Level").flag);
    // nOpen has no attributes and is still flagged in this tree, which marks members that lack a
    // visibility attribute.
    EXPECT_TRUE(node(PathFlag::kNoVisibility, "ST_Motor").children.at("nOpen").flag);
    // The forwarding alias carries the structure's children, the structure alias does not.
    EXPECT_EQ(node(PathFlag::kHidden, "T_Forward").children, motor_node.children);
    EXPECT_TRUE(node(PathFlag::kHidden, "T_Motor").children.empty());
    // An array's node carries the children of its element type, so the index plays no part in the
    // walk and every element follows the same rules.
    EXPECT_EQ(node(PathFlag::kHidden, "ARRAY [1..2] OF ST_Motor").children, motor_node.children);

    PathTrieNode const root = node(PathFlag::kHidden, "");
    EXPECT_EQ(root.children.count("MAIN.stMotor.nOpen"), 0u);
    EXPECT_TRUE(runtime_->symbols.find_locked("MAIN.stMotor")->flags & SymbolInfo::kTopLevel);
    EXPECT_FALSE(runtime_->symbols.find_locked("MAIN.stMotor.nOpen")->flags & SymbolInfo::kTopLevel);
    // Top-level symbols hang below the root under their whole path, so MAIN.nHidden is one key and
    // not two levels.
    EXPECT_TRUE(root.children.at("MAIN.nHidden").flag);
    EXPECT_EQ(root.children.at("MAIN.stMotor").link, "ST_Motor");

    // The access rules walk them.
    EXPECT_TRUE(runtime_->is_hidden_or_not_whitelisted("MAIN.nHidden"));
    // The walk finds MAIN.stMotor below the root, follows its link to ST_Motor and meets the
    // flagged child nSecret there. The symbol itself carries no Hide attribute.
    EXPECT_TRUE(runtime_->is_hidden_or_not_whitelisted("MAIN.stMotor.nSecret"));
    EXPECT_TRUE(runtime_->is_hidden_or_not_whitelisted("MAIN.aMotors[2].nSecret"));
    EXPECT_TRUE(runtime_->is_hidden_or_not_whitelisted("MAIN.fwd.nSecret"));
    EXPECT_FALSE(runtime_->is_hidden_or_not_whitelisted("MAIN.stMotor.nOpen"));
    EXPECT_TRUE(runtime_->is_read_only_path("MAIN.stMotor.Level"));
}

// A DEREF type put in without methods gets those of the type named after its prefix. FB_Gone is
// not in the cache, so there is nothing to take, and the type must keep the method it came with.
TEST_F(TypeAnalyzerTest, deref_types_take_the_methods_of_what_they_dereference) {
    DatatypeData block = described("FB_Pump", "FB_Pump", kStructuredKind, PyxTypeId::kBigType, 8);
    block.methods.emplace_back("M_Start", "BOOL", "", 0);
    put(block);
    put(described("DEREF OF FB_Pump", "DEREF OF FB_Pump", kStructuredKind, PyxTypeId::kBigType, 8));
    DatatypeData orphan = described("DEREF OF FB_Gone", "DEREF OF FB_Gone", kStructuredKind, PyxTypeId::kBigType, 8);
    orphan.methods.emplace_back("M_Own", "", "", 0);
    put(orphan);
    analyze();
    // Fatal on purpose, since the next line reads the first method and an empty list has none.
    ASSERT_EQ(type("DEREF OF FB_Pump")->method_count(), 1u);
    EXPECT_EQ(type("DEREF OF FB_Pump")->methods()[0].name, "M_Start");
    ASSERT_EQ(type("DEREF OF FB_Gone")->method_count(), 1u);
    EXPECT_EQ(type("DEREF OF FB_Gone")->methods()[0].name, "M_Own");
}

}  // namespace
}  // namespace OrvixPyx
