#include <gtest/gtest.h>

#include <algorithm>

#include "core/secret.hpp"

namespace kv {
namespace {

// The storage stays with the emptied value, so what it held can be looked at.
TEST(Secret, WipeClearsTheWholeStorage) {
    for (std::size_t length : {3u, 15u, 100u}) {
        std::string text(length, 'p');
        text.reserve(200);
        text.assign(length, 's');  // spare capacity that once held more of the secret is wiped too
        const char* storage = text.data();
        const std::size_t capacity = text.capacity();
        wipe(text);
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(text.data(), storage);
        EXPECT_TRUE(std::all_of(storage, storage + capacity, [](char c) { return c == '\0'; })) << length;
    }
    std::vector<std::uint8_t> bytes(64, 0xAB);
    bytes.resize(10);
    const std::uint8_t* storage = bytes.data();
    wipe(bytes);
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(std::all_of(storage, storage + 64, [](std::uint8_t b) { return b == 0; }));

    std::optional<std::string> maybe = std::string(40, 'x');
    wipe(maybe);
    EXPECT_FALSE(maybe);
    std::string scoped(40, 'y');
    const char* at = scoped.data();
    { WipeOnExit guard(scoped); }
    EXPECT_TRUE(std::all_of(at, at + 40, [](char c) { return c == '\0'; }));
}

}  // namespace
}  // namespace kv
