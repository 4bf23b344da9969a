// Object and vector views and their iterators through the exported interface: lookups, insertions and
// removals (with the iterators they answer), erasing while iterating, projections, random access on vector
// iterators, and the iterator errors.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvixSrvExt.h"

using namespace OrvixSrv;

namespace {

// A Struct with the members b, a and c (inserted in that order) holding 2, 1 and 3, and a vector
// [10, 20, 30].
class ViewsTest : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so a test may change or empty both
    // containers without affecting the others. The insertion order b, a, c differs from name order
    // on purpose of the checks: a view that walked in insertion order would fail the comparisons
    // with a, b, c.
    void SetUp() override {
        ObjectView object = map_.ensure_object();
        object.insert("b", Value(2));
        object.insert("a", Value(1));
        object.insert("c", Value(3));
        vector_.ensure_vector() << Value(10) << Value(20) << Value(30);
    }

    Value map_;
    Value vector_;
};

// Copies the elements out in vector order, so a test can compare the whole content in one
// expectation. It reads through the const view and leaves the vector unchanged.
std::vector<int> ints(ConstValueRef v) {
    std::vector<int> out;
    ConstVectorView const view = v.get_vector();
    for (ConstValueRef element : view) out.push_back(element.get_int32());
    return out;
}

// Each key arrives as a string_view and is copied into a std::string, so the result stays valid
// when the map is changed afterwards. The order is that of the view, which the callers compare as
// well.
std::vector<std::string> names(ConstValueRef v) {
    std::vector<std::string> out;
    for (std::string_view name : v.get_object().keys()) out.emplace_back(name);
    return out;
}

// Turns an exception into its message so that the text itself can be compared. The operation must
// come as a callable, because it has to run inside the try block. Only std::runtime_error and
// types derived from it are caught; other exceptions reach gtest. The fixed text for the normal
// path makes a missing exception show up as a readable mismatch.
std::string thrown_by(auto&& operation) {
    try {
        operation();
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "nothing thrown";
}

// ---- Object views

TEST_F(ViewsTest, entries_walk_the_members_in_name_order) {
    std::vector<std::pair<std::string, int>> seen;
    for (auto const& [name, value] : map_.get_object().entries()) {
        seen.emplace_back(std::string(name), value.get_int32());
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}, {"c", 3}}));

    // The cast to const selects the read-only overload of get_object(), so this loop covers the
    // const value range as well as the mutable one used further down.
    std::vector<int> values;
    for (ConstValueRef value : static_cast<Value const&>(map_).get_object().values()) {
        values.push_back(value.get_int32());
    }
    EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));

    // The loop variable is a reference object held by value, yet assigning to it writes through to
    // the member: b goes from 2 to 20. Only values change, so the names and their order stay as
    // they were.
    for (ValueRef value : map_.get_object().values()) value = value.get_int32() * 10;
    EXPECT_EQ(map_["b"].get_int32(), 20);
    EXPECT_EQ(names(map_), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ViewsTest, find_answers_end_for_a_missing_member_and_empty_iterators_when_unbound) {
    ObjectView const object = map_.get_object();
    EXPECT_EQ(object.find("b")->get_int32(), 2);
    EXPECT_STREQ(object.find(std::string("c")).name(), "c");
    EXPECT_TRUE(object.find("z") == object.end());
    // A null name counts as a missing member and answers end().
    EXPECT_TRUE(object.find(static_cast<char const*>(nullptr)) == object.end());
    // On a bound view end() is not equal to a default-constructed iterator, so a failed lookup has
    // to be compared with end() of the same view.
    EXPECT_FALSE(object.find("z") == Iterator<Value>());

    // With no object behind the view, begin(), end() and failed lookups are all the empty
    // iterator, so loops and comparisons with end() work without a check for bound().
    ObjectView const unbound;
    EXPECT_TRUE(unbound.find("a") == unbound.end());
    EXPECT_TRUE(unbound.begin() == Iterator<Value>());
    EXPECT_EQ(unbound.size(), 0u);
    EXPECT_TRUE(unbound.empty());

    // Built straight from the node of a vector, without going through get_object(). The view then
    // acts like an empty object instead of reading vector elements as members.
    ConstObjectView const on_vector(ConstValueRef(vector_).native_handle());
    EXPECT_TRUE(on_vector.begin() == ConstIterator<Value>());
    EXPECT_EQ(on_vector.size(), 0u);
}

TEST_F(ViewsTest, insert_keeps_an_existing_member_and_the_argument) {
    ObjectView const object = map_.get_object();
    Value replacement("new");
    // The name is taken, so the iterator leads to the existing member, which still holds 1. The
    // argument is consumed only when a member is really added, which is why replacement keeps its
    // text despite std::move.
    Iterator<Value> const at = object.insert("a", std::move(replacement));
    EXPECT_STREQ(at.name(), "a");
    EXPECT_EQ(map_["a"].get_int32(), 1);
    EXPECT_STREQ(replacement.get_string(), "new");

    // The same replacement is passed again, this time with a free name. Now its content moves into
    // the map and it is left Null.
    EXPECT_STREQ(object.insert("d", std::move(replacement)).name(), "d");
    EXPECT_EQ(replacement.type(), ValueType::Null);
    EXPECT_STREQ(map_["d"].get_string(), "new");

    EXPECT_EQ(object.insert("a", "text")->get_int32(), 1);
    // An unbound reference and a null C string both still add the member, with a Null value.
    EXPECT_EQ(object.insert(std::string("e"), ConstValueRef())->type(), ValueType::Null);
    EXPECT_EQ(object.insert("f", static_cast<char const*>(nullptr))->type(), ValueType::Null);
    EXPECT_STREQ(object.insert("g", "text")->get_string(), "text");
    // A member of the same map is copied before the member array changes.
    EXPECT_EQ(object.insert("h", map_["c"])->get_int32(), 3);

    // The two failures differ in their answer: a bound view given a null name returns its own
    // end(), while an unbound view returns the empty iterator.
    EXPECT_TRUE(object.insert(static_cast<char const*>(nullptr), Value(1)) == object.end());
    EXPECT_TRUE(ObjectView().insert("a", Value(1)) == Iterator<Value>());
    EXPECT_EQ(names(map_), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
}

TEST_F(ViewsTest, insert_or_update_hands_the_old_value_to_a_moved_argument) {
    ObjectView const object = map_.get_object();
    Value replacement("new");
    // Updating with a moved argument exchanges the two values: the member receives "new" and
    // replacement ends up with the former 1. A caller can therefore get at the old value without a
    // lookup beforehand.
    EXPECT_STREQ(object.insert_or_update("a", std::move(replacement))->get_string(), "new");
    EXPECT_EQ(replacement.get_int32(), 1);

    // A const argument cannot be exchanged, so it is copied and keeps 7.5.
    Value const copied(7.5);
    object.insert_or_update("b", copied);
    EXPECT_EQ(map_["b"].get_double(), 7.5);
    EXPECT_EQ(copied.get_double(), 7.5);

    object.insert_or_update("c", ConstValueRef());
    EXPECT_EQ(map_["c"].type(), ValueType::Null);
    object.insert_or_update(std::string("a"), static_cast<char const*>(nullptr));
    EXPECT_EQ(map_["a"].type(), ValueType::Null);
    object.insert_or_update("z", "text");
    EXPECT_STREQ(map_["z"].get_string(), "text");

    // The whole map copied into one of its own members.
    Value const before = map_;
    // The source contains its own destination. The member has to receive the map as it was before
    // the write, which is why the expected value is copied into before first.
    object.insert_or_update("b", ConstValueRef(map_));
    EXPECT_TRUE(map_["b"] == before);
}

TEST_F(ViewsTest, emplace_adds_a_null_member_once) {
    ObjectView const object = map_.get_object();
    // The returned reference is bound only if this call added the member. The second call for d
    // therefore answers an unbound reference instead of one to the existing member, and the 4
    // written in between survives.
    ValueRef const added = object.emplace("d");
    ASSERT_TRUE(added.bound());
    EXPECT_EQ(added.type(), ValueType::Null);
    // The const on added fixes the reference object, not the member, so the assignment is allowed
    // and reaches the map.
    added = 4;
    EXPECT_FALSE(object.emplace("d").bound());
    EXPECT_EQ(map_["d"].get_int32(), 4);
    EXPECT_FALSE(object.emplace(static_cast<char const*>(nullptr)).bound());
    EXPECT_FALSE(ObjectView().emplace("x").bound());
}

TEST_F(ViewsTest, remove_by_name_reports_what_happened) {
    ObjectView const object = map_.get_object();
    ObjectView const on_vector(Detail::MutableValueStorage(vector_).node());
    struct Case {
        ObjectView view;
        char const* name;
        ErrorValue result;
    };
    // The cases share one map and depend on their order: the first removes b, so the identical
    // second one no longer finds it. ENTRY_NOT_FOUND means the object lacks that name, a null name
    // included; INVALID_TYPE means there is no object behind the view, because it is unbound or
    // sits on a vector.
    Case const cases[] = {
        {object, "b", ErrorValue::SUCCESS},
        {object, "b", ErrorValue::ENTRY_NOT_FOUND},
        {object, "z", ErrorValue::ENTRY_NOT_FOUND},
        {object, nullptr, ErrorValue::ENTRY_NOT_FOUND},
        {ObjectView(), "a", ErrorValue::INVALID_TYPE},
        {on_vector, "a", ErrorValue::INVALID_TYPE},
    };
    for (Case const& c : cases) EXPECT_EQ(c.view.remove(c.name), c.result) << (c.name ? c.name : "(null)");
    EXPECT_EQ(object.remove(std::string("a")), ErrorValue::SUCCESS);
    EXPECT_EQ(names(map_), (std::vector<std::string>{"c"}));
}

TEST_F(ViewsTest, erasing_while_iterating_visits_every_member_once) {
    ObjectView const object = map_.get_object();
    object.insert("d", Value(4));
    std::vector<std::string> visited;
    // remove() answers the iterator to the following member, so the loop advances by itself only
    // when nothing was erased. With the values 1 to 4, removing b leads to c, and removing d leads
    // to end(). Since end() is fetched anew on each pass, the comparison holds after a removal.
    for (Iterator<Value> it = object.begin(); it != object.end();) {
        visited.emplace_back(it.name());
        if (it->get_int32() % 2 == 0) {
            it = object.remove(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(visited, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(names(map_), (std::vector<std::string>{"a", "c"}));
}

TEST_F(ViewsTest, remove_with_a_foreign_or_end_iterator_removes_nothing) {
    ObjectView const object = map_.get_object();
    // The copy has the same names and values, yet its iterator is refused: what counts is the
    // container an iterator belongs to, not the equal content it points at.
    Value other = map_;
    EXPECT_TRUE(object.remove(other.get_object().begin()) == object.end());
    EXPECT_TRUE(object.remove(object.end()) == object.end());
    EXPECT_TRUE(object.remove(Iterator<Value>()) == object.end());
    EXPECT_EQ(object.size(), 3u);
    EXPECT_TRUE(ObjectView().remove(object.begin()) == Iterator<Value>());

    // Removing the last member answers end().
    Iterator<Value> const after_last = object.remove(object.find("c"));
    EXPECT_TRUE(after_last == object.end());
    EXPECT_EQ(object.size(), 2u);
}

TEST_F(ViewsTest, a_marked_map_keeps_its_view) {
    // Changing the type to Any leaves the members in place, and the view still binds, finds and
    // removes.
    map_.set_type(ValueType::Any);
    ObjectView const object = map_.get_object();
    ASSERT_TRUE(object.bound());
    EXPECT_EQ(object.size(), 3u);
    EXPECT_EQ(object.find("c")->get_int32(), 3);
    EXPECT_EQ(object.remove("c"), ErrorValue::SUCCESS);
}

// ---- Map iterators

TEST_F(ViewsTest, map_iterator_errors_name_the_fault) {
    ObjectView const object = map_.get_object();
    EXPECT_EQ(thrown_by([&] { *object.end(); }), "iterator not dereferenceable");
    EXPECT_EQ(thrown_by([&] { object.end().name(); }), "iterator not dereferenceable");
    // Starting at a, three steps pass the last member and arrive at end(), so the subscript throws
    // just as a direct dereference of end() does.
    EXPECT_EQ(thrown_by([&] { object.begin()[3]; }), "iterator not dereferenceable");
    EXPECT_EQ(thrown_by([] { *Iterator<Value>(); }), "iterator not dereferenceable");
    EXPECT_EQ(thrown_by([] { ConstIterator<Value>().name(); }), "iterator not dereferenceable");
    EXPECT_EQ(thrown_by([] { ConstIterator<Value>().operator->(); }), "iterator not dereferenceable");
    EXPECT_EQ(thrown_by([&] { *object.entries().end(); }), "iterator not dereferenceable");
}

TEST_F(ViewsTest, map_iterator_subscript_reads_through_a_copy) {
    Iterator<Value> const it = map_.get_object().begin();
    // The subscript steps a copy forward, so the const iterator it still stands on a afterwards.
    EXPECT_EQ(it[1].get_int32(), 2);
    EXPECT_EQ(it[2].get_int32(), 3);
    EXPECT_STREQ(it.name(), "a");

    Iterator<Value> walker = it;
    // The postfix forms answer the old position and the prefix forms the new one. The walk runs a,
    // b, c, b and back to a, where it equals the starting iterator again.
    EXPECT_STREQ((walker++).name(), "a");
    EXPECT_STREQ(walker.name(), "b");
    EXPECT_STREQ((++walker).name(), "c");
    EXPECT_STREQ((--walker).name(), "b");
    EXPECT_STREQ((walker--).name(), "b");
    EXPECT_TRUE(walker == it);
}

TEST_F(ViewsTest, copies_and_moves_of_iterators_are_independent) {
    Iterator<Value> original = map_.get_object().begin();
    Iterator<Value> copy = original;
    ++copy;
    EXPECT_STREQ(original.name(), "a");
    EXPECT_STREQ(copy.name(), "b");

    Iterator<Value> moved = std::move(copy);
    EXPECT_STREQ(moved.name(), "b");
    // A moved-from iterator becomes the empty iterator. It can be assigned to again, as the next
    // line does.
    EXPECT_TRUE(copy == Iterator<Value>());
    copy = moved;
    EXPECT_TRUE(copy == moved);
    moved = std::move(original);
    EXPECT_STREQ(moved.name(), "a");
    EXPECT_TRUE(original == Iterator<Value>());

    // A mutable iterator converts to a read-only one at the same position, and the result compares
    // equal to an iterator obtained from the const view.
    ConstIterator<Value> const read_only = moved;
    EXPECT_TRUE(read_only == static_cast<Value const&>(map_).get_object().begin());
    EXPECT_EQ(read_only->get_int32(), 1);
}

// ---- Vector views

TEST_F(ViewsTest, vector_find_clamps_to_end) {
    VectorView const vector = vector_.get_vector();
    EXPECT_EQ(vector.find(1)->get_int32(), 20);
    EXPECT_TRUE(vector.find(3) == vector.end());
    // Any index at or beyond the size lands on end(), so the usual comparison with end() detects
    // it, and dereferencing throws instead of reading past the array.
    EXPECT_TRUE(vector.find(7) == vector.end());
    EXPECT_EQ(thrown_by([&] { *vector.find(7); }), "iterator not dereferenceable");
    // Vector elements have no names. name() answers an empty string here, even on an unbound
    // iterator, whereas the unbound map iterator throws.
    EXPECT_STREQ(vector.begin().name(), "");
    EXPECT_STREQ(VectorIterator<Value>().name(), "");

    EXPECT_TRUE(VectorView().find(0) == VectorIterator<Value>());
    ConstVectorView const on_map(ConstValueRef(map_).native_handle());
    EXPECT_TRUE(on_map.begin() == ConstVectorIterator<Value>());
    EXPECT_EQ(on_map.size(), 0u);
}

// The range includes first and excludes last. A last beyond the size is cut to the size, but first
// must lie below both last and the size. With three elements, 1 to 2 removes only 20, 1 to 1000
// removes 20 and 30, and 3 to 9 starts behind the last element and removes nothing.
TEST_F(ViewsTest, vector_remove_range_table) {
    struct Case {
        uint64_t first;
        uint64_t last;
        ErrorValue result;
        std::vector<int> left;
    };
    Case const cases[] = {
        {1, 1, ErrorValue::ENTRY_NOT_FOUND, {10, 20, 30}},
        {2, 1, ErrorValue::ENTRY_NOT_FOUND, {10, 20, 30}},
        {4, 5, ErrorValue::ENTRY_NOT_FOUND, {10, 20, 30}},
        {3, 9, ErrorValue::ENTRY_NOT_FOUND, {10, 20, 30}},
        {1, 2, ErrorValue::SUCCESS, {10, 30}},
        {1, 1000, ErrorValue::SUCCESS, {10}},
        {0, 1000, ErrorValue::SUCCESS, {}},
    };
    for (Case const& c : cases) {
        // Each case works on its own copy, so all of them start from 10, 20, 30 and their order
        // does not matter.
        Value v = vector_;
        EXPECT_EQ(v.get_vector().remove(c.first, c.last), c.result) << c.first << ".." << c.last;
        EXPECT_EQ(ints(v), c.left) << c.first << ".." << c.last;
    }
    Value empty;
    EXPECT_EQ(empty.ensure_vector().remove(0, 1), ErrorValue::ENTRY_NOT_FOUND);
    EXPECT_EQ(VectorView().remove(0, 1), ErrorValue::INVALID_TYPE);
    EXPECT_EQ(VectorView(Detail::MutableValueStorage(map_).node()).remove(0, 1), ErrorValue::INVALID_TYPE);
}

TEST_F(ViewsTest, vector_remove_by_index) {
    VectorView const vector = vector_.get_vector();
    EXPECT_EQ(vector.remove(3), ErrorValue::ENTRY_NOT_FOUND);
    EXPECT_EQ(vector.remove(1), ErrorValue::SUCCESS);
    EXPECT_EQ(ints(vector_), (std::vector<int>{10, 30}));
    EXPECT_EQ(VectorView().remove(0), ErrorValue::INVALID_TYPE);
}

TEST_F(ViewsTest, vector_insert_needs_an_iterator_of_the_same_vector) {
    VectorView const vector = vector_.get_vector();
    // Insertion takes place before the given position, and the answer points at the new element.
    // The steps give 10 20 30 40, then 0 in front, then 5 at index 1, then a Null at index 2,
    // which is removed again so that only integers are left to compare.
    EXPECT_EQ(vector.insert(vector.end(), Value(40))->get_int32(), 40);
    EXPECT_EQ(vector.insert(vector.begin(), Value(0))->get_int32(), 0);
    Value const five(5);
    EXPECT_EQ(*vector.insert(vector.find(1), five), five);
    EXPECT_EQ(vector.insert(vector.find(2), ConstValueRef())->type(), ValueType::Null);
    vector.remove(2);
    EXPECT_EQ(ints(vector_), (std::vector<int>{0, 5, 10, 20, 30, 40}));

    Value other = vector_;
    Value kept("kept");
    // A refused insertion answers end() and leaves a moved argument untouched, so the caller still
    // owns the value.
    EXPECT_TRUE(vector.insert(other.get_vector().begin(), std::move(kept)) == vector.end());
    EXPECT_STREQ(kept.get_string(), "kept");
    EXPECT_TRUE(vector.insert(VectorIterator<Value>(), five) == vector.end());
    // A position past end() is refused, not clamped to end() as find() does with a large index.
    EXPECT_TRUE(vector.insert(vector.end() + 1, five) == vector.end());
    EXPECT_EQ(vector.size(), 6u);
    EXPECT_TRUE(VectorView().insert(vector.begin(), five) == VectorIterator<Value>());
}

TEST_F(ViewsTest, erasing_elements_while_iterating_visits_each_once) {
    VectorView const vector = vector_.get_vector();
    vector << Value(40) << Value(51);
    std::vector<int> visited;
    for (VectorIterator<Value> it = vector.begin(); it != vector.end();) {
        visited.push_back(it->get_int32());
        // After a removal the answer stands on the element that moved up into the gap, so adding
        // one there would skip it. Here 20 and 40 are removed, while 10, 30 and 51 take the other
        // branch.
        it = (it->get_int32() % 20 == 0) ? vector.remove(it) : it + 1;
    }
    EXPECT_EQ(visited, (std::vector<int>{10, 20, 30, 40, 51}));
    EXPECT_EQ(ints(vector_), (std::vector<int>{10, 30, 51}));

    Value other = vector_;
    EXPECT_TRUE(vector.remove(other.get_vector().begin()) == vector.end());
    EXPECT_TRUE(vector.remove(vector.end()) == vector.end());
    EXPECT_EQ(vector.size(), 3u);
}

TEST_F(ViewsTest, appends_chain_and_move_their_argument) {
    VectorView const vector = vector_.get_vector();
    Value moved("m");
    Value const copied(7);
    vector << std::move(moved) << copied << ConstValueRef();
    EXPECT_EQ(moved.type(), ValueType::Null);
    EXPECT_EQ(vector.size(), 6u);
    EXPECT_STREQ(vector_[3].get_string(), "m");
    EXPECT_EQ(vector_[4].get_int32(), 7);
    EXPECT_EQ(vector_[5].type(), ValueType::Null);
    // An element of the same vector is copied before the array grows.
    vector << vector_[0];
    EXPECT_EQ(vector_[6].get_int32(), 10);

    // Without an argument, push_back() adds a Null element and hands back a reference to it; on an
    // unbound view that reference is unbound.
    ValueRef const pushed = vector.push_back();
    EXPECT_EQ(pushed.type(), ValueType::Null);
    EXPECT_EQ(vector.size(), 8u);

    Value orphan(1);
    // Appending through an unbound view does nothing and does not consume the argument, even when
    // it is moved.
    VectorView() << std::move(orphan);
    EXPECT_EQ(orphan.get_int32(), 1);
    EXPECT_FALSE(VectorView().push_back().bound());
}

TEST_F(ViewsTest, resize_shrinks_or_fills) {
    VectorView const vector = vector_.get_vector();
    vector.resize(5, ConstValueRef());
    EXPECT_EQ(vector.size(), 5u);
    EXPECT_EQ(vector_[4].type(), ValueType::Null);

    // The fill value is an element of the vector being enlarged, so it must still read as 10 after
    // the growth from 5 to 7 elements.
    vector.resize(7, vector_[0]);
    EXPECT_EQ(vector_[6].get_int32(), 10);

    vector.resize(1);
    EXPECT_EQ(ints(vector_), (std::vector<int>{10}));
    vector.resize(0);
    EXPECT_TRUE(vector.empty());

    // Reserving does not add elements; the size stays 0.
    vector.reserve(100);
    EXPECT_EQ(vector.size(), 0u);

    Value marked = Value(vector_);
    marked.get_vector() << Value(1);
    marked.set_type(ValueType::Any);
    // Once the vector is marked as Any, resize() has no effect: the size stays 1, although the
    // view still reports the element.
    marked.get_vector().resize(4);
    EXPECT_EQ(marked.get_vector().size(), 1u);

    Value null_value;
    // The view sits on a Null value. Resizing does not turn that value into a vector;
    // ensure_vector() is the call the fixture uses for this.
    VectorView(Detail::MutableValueStorage(null_value).node()).resize(3);
    EXPECT_EQ(null_value.type(), ValueType::Null);
}

// ---- Vector iterators

TEST_F(ViewsTest, vector_iterators_support_random_access_within_one_vector) {
    VectorView const vector = vector_.get_vector();
    VectorIterator<Value> const first = vector.begin();
    VectorIterator<Value> const last = vector.end();
    EXPECT_EQ(last - first, 3);
    EXPECT_EQ(first - last, -3);
    EXPECT_EQ((first + 2)->get_int32(), 30);
    EXPECT_EQ((last - 1)->get_int32(), 30);
    EXPECT_EQ(first[1].get_int32(), 20);
    EXPECT_TRUE(first < last);
    EXPECT_TRUE(last > first);
    EXPECT_TRUE(first <= first);
    EXPECT_TRUE(first >= first);
    EXPECT_FALSE(last <= first);

    VectorIterator<Value> walker = first;
    walker += 2;
    EXPECT_EQ(walker->get_int32(), 30);
    walker -= 1;
    EXPECT_EQ(walker->get_int32(), 20);

    Value other = vector_;
    VectorIterator<Value> const foreign = other.get_vector().begin();
    // Iterators of different vectors have distance 0 and neither is less than the other, yet they
    // are not equal. A distance of 0 therefore proves the same position only within one vector.
    EXPECT_EQ(first - foreign, 0);
    EXPECT_FALSE(first < foreign);
    EXPECT_FALSE(first > foreign);
    EXPECT_FALSE(first == foreign);
    EXPECT_EQ(VectorIterator<Value>() - first, 0);

    ConstVectorIterator<Value> const read_only = first;
    EXPECT_TRUE(read_only == static_cast<Value const&>(vector_).get_vector().begin());
    // Index 3 from the first of three elements is end(), so the read-only iterator throws as well.
    EXPECT_EQ(thrown_by([&] { read_only[3]; }), "iterator not dereferenceable");
}

}  // namespace
