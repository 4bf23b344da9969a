#pragma once

// Values read from JSON text and written back through the helper library's JSON text, the form in which the
// schema and filter objects take and give values.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "Helper/json_text.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv::Testing {

// The value that `text` holds; a text that does not read fails the calling test.
inline Value json(std::string_view text) {
    Value value;
    ResultPair const parsed = Json::parse_into(text, value, {});
    EXPECT_EQ(parsed.result(), ErrorValue::SUCCESS) << text << ": " << parsed.text();
    return value;
}

inline std::string text_of(ConstValueRef value) { return Json::to_string(value); }

}  // namespace OrvixSrv::Testing
