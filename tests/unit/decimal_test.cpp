#include "core/decimal.hpp"

#include <gtest/gtest.h>

TEST(Decimal, PlainDigitsWithoutSignZerosOrGrouping) {
    const struct {
        unsigned long long value;
        std::wstring_view text;
    } cases[] = {
        {0, L"0"}, {7, L"7"}, {812, L"812"}, {1000, L"1000"}, {4294967295ull, L"4294967295"},
        {18446744073709551615ull, L"18446744073709551615"},
    };
    for (const auto& c : cases) EXPECT_EQ(quelvin::decimal(c.value), c.text);
}
