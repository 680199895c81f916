#include "core/command_line.hpp"

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
    std::wstring_view argument;
    std::wstring_view quoted;
};

TEST(QuoteArgument, QuotesOnlyWhatCommandLineToArgvWWouldSplitOrAlter) {
    const QuoteCase cases[] = {
        {L"--open-browser", L"--open-browser"},
        {L"C:\\Program Files\\Quelvin\\quelvin-server.exe", L"\"C:\\Program Files\\Quelvin\\quelvin-server.exe\""},
        {L"", L"\"\""},
        {L"tab\there", L"\"tab\there\""},
        {L"new\nline", L"\"new\nline\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"\"", L"\"\\\"\""},
        // Backslashes are literal unless a quote follows them.
        {L"a\\b\\\\c", L"a\\b\\\\c"},
        {L"C:\\dir with blank\\", L"\"C:\\dir with blank\\\\\""},
        {L"x\\\\ y\\\\", L"\"x\\\\ y\\\\\\\\\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},
        {L"ü é 名前", L"\"ü é 名前\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quelvin::quoteArgument(c.argument), c.quoted) << "argument: [" << std::wstring(c.argument) << "]";
}

TEST(BuildCommandLine, JoinsQuotedElementsWithOneBlank) {
    EXPECT_EQ(quelvin::buildCommandLine({L"C:\\my dir\\quelvin-server.exe", L"--open-browser"}),
              L"\"C:\\my dir\\quelvin-server.exe\" --open-browser");
    EXPECT_EQ(quelvin::buildCommandLine({L"taskkill", L"/T", L"/F", L"/PID", L"812"}), L"taskkill /T /F /PID 812");
}

}  // namespace
