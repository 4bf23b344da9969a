#pragma once

// A raw value node owned by a test: the tree goes back through the node code when the holder goes out of
// scope, so a test that fails half-way leaks nothing the sanitizer build would report.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Testing {

// Copies are deep (value_clone), moves leave the source Null, release is value_drop.
class TestNode {
public:
    TestNode() noexcept { Detail::node_init(&node_); }
    TestNode(TestNode const& other) noexcept { Detail::value_clone(&node_, &other.node_); }
    TestNode(TestNode&& other) noexcept { Detail::node_move(&node_, &other.node_); }
    TestNode& operator=(TestNode const&) = delete;
    TestNode& operator=(TestNode&&) = delete;
    ~TestNode() { Detail::value_drop(&node_); }

    // The tree that the JSON text `json` holds; a text that does not read fails the calling test and gives Null.
    static TestNode from_json(std::string_view json) {
        TestNode node;
        std::string error;
        ErrorValue const code = Detail::json_parse(json.data(), json.size(), &node.node_, error);
        EXPECT_EQ(code, ErrorValue::SUCCESS) << json << ": " << error;
        return node;
    }

    Detail::ValueNode* get() noexcept { return &node_; }
    Detail::ValueNode const* get() const noexcept { return &node_; }
    Detail::ValueNode* operator->() noexcept { return &node_; }
    Detail::ValueNode const* operator->() const noexcept { return &node_; }

private:
    Detail::ValueNode node_;
};

}  // namespace OrvixSrv::Testing
