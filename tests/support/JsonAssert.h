#pragma once

// gtest cannot print JSON values (it recurses into them): tests compare them with sameJson, which
// shows both as text when they differ.
//
//     EXPECT_TRUE(kvlt::sameJson(reply["msgdata"], {{"type", "gethotkey"}}));

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kvlt {

inline ::testing::AssertionResult sameJson(const nlohmann::json& actual,
                                           const nlohmann::json& expected) {
    if (actual == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.dump() << "\n  expected " << expected.dump();
}

}  // namespace kvlt
