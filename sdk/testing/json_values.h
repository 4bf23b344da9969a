#pragma once

// Values written as JSON text in tests, and values read back as text for comparison.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv::Testing {

// The value that `text` holds; a text that does not read fails the calling test and gives Null.
inline Value json_value(std::string_view text) {
    Value value;
    ResultPair const parsed = value.parse_json(text.data(), text.size());
    EXPECT_EQ(parsed.result(), ErrorValue::SUCCESS) << text << ": " << parsed.text();
    return value;
}

// The compact JSON text of a value.
inline std::string json_text(ConstValueRef value) {
    std::string text;
    EXPECT_EQ(value.encode_json(text).result(), ErrorValue::SUCCESS);
    return text;
}

}  // namespace OrvixSrv::Testing
