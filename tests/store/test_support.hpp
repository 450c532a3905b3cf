// Small helpers of the store tests: a temporary folder, whole-file reading and
// writing, the form of a new uid, and the current test's name.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/temp_files.hpp"

namespace kv::test {

// 32 lower-case hexadecimal digits: a uid this program made.
inline bool lower_hex_uid(const std::string& uid) {
    return uid.size() == 32 && uid.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The current test's --gtest_filter value.
inline std::string current_test_filter() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace kv::test
