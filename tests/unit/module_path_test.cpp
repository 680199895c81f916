#include "core/module_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Behaves as GetModuleFileNameW does for a module whose path has `length` characters: a buffer too
// small gets as much as fits and the call returns its size. Fails with `error` on call `failAt`.
struct FakeModulePath {
    std::size_t length = 0;
    std::optional<std::size_t> failAt;
    std::uint32_t error = 0;
    std::vector<std::uint32_t> sizes;  // buffer sizes asked with, in order

    std::wstring path() const {
        std::wstring text;
        for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<wchar_t>(L'a' + i % 26));
        return text;
    }

    quelvin::PathCall operator()(wchar_t* buffer, std::uint32_t size) {
        sizes.push_back(size);
        if (failAt && sizes.size() == *failAt) return {0, error};
        const std::wstring text = path();
        if (text.size() >= size) {
            text.copy(buffer, size - 1);
            buffer[size - 1] = L'\0';
            return {size, 0};
        }
        text.copy(buffer, text.size());
        buffer[text.size()] = L'\0';
        return {static_cast<std::uint32_t>(text.size()), 0};
    }
};

TEST(ReadGrowingPath, GrowsUntilThePathFitsUpToTheLongestPath) {
    const struct {
        std::string name;
        std::size_t length;
        std::optional<std::size_t> failAt;
        std::uint32_t failure;
        std::vector<std::uint32_t> sizes;
        std::optional<std::uint32_t> error;  // none: the whole path is returned
    } cases[] = {
        {"a short path", 40, {}, 0, {260}, {}},
        {"a path that fills the first buffer but for its terminator", 259, {}, 0, {260}, {}},
        {"a path one character longer", 260, {}, 0, {260, 520}, {}},
        {"a path that needs two growths", 1000, {}, 0, {260, 520, 1040}, {}},
        {"a path that needs three growths", 2000, {}, 0, {260, 520, 1040, 2080}, {}},
        {"the longest path Windows has", 32767, {}, 0, {260, 520, 1040, 2080, 4160, 8320, 16640, 32768}, {}},
        {"a call that still cuts the path short at the limit", 40000, {}, 0,
         {260, 520, 1040, 2080, 4160, 8320, 16640, 32768}, quelvin::pathTooLongError},
        {"a failing first call", 40, 1, 5, {260}, 5u},
        {"a call failing after a growth", 1000, 2, 8, {260, 520}, 8u},
        {"a failing call that gives no reason", 40, 1, 0, {260}, quelvin::pathCallFailedError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModulePath call{c.length, c.failAt, c.failure, {}};
        const auto result = quelvin::readGrowingPath(call);
        EXPECT_EQ(call.sizes, c.sizes);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, call.path());
        }
    }
}

}  // namespace
