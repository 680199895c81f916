#include "core/paths.hpp"

#include <gtest/gtest.h>

namespace {

struct PathCase {
    std::wstring_view input;
    std::wstring_view expected;
};

TEST(CleanPath, FollowsWindowsRootsAndNeverClimbsAboveThem) {
    const PathCase cases[] = {
        {L"C:\\a\\b\\c.exe", L"C:\\a\\b\\c.exe"},
        {L"C:\\a\\\\b\\\\\\c", L"C:\\a\\b\\c"},
        {L"C:/a/./b/", L"C:\\a\\b"},
        {L"C:\\a\\..\\b", L"C:\\b"},
        {L"C:\\..\\..\\x", L"C:\\x"},
        {L"C:\\", L"C:\\"},
        {L"C:\\.", L"C:\\"},
        {L"C:\\a\\..", L"C:\\"},
        {L"C:a\\..\\..\\b", L"C:..\\b"},
        {L"\\\\server\\share\\a\\..\\..\\b", L"\\\\server\\share\\b"},
        {L"\\\\server\\share", L"\\\\server\\share"},
        {L"//server/share/x", L"\\\\server\\share\\x"},
        {L"\\\\?\\C:\\a\\.\\b\\..\\c", L"\\\\?\\C:\\a\\c"},
        {L"\\\\?\\C:\\..\\x", L"\\\\?\\C:\\x"},
        {L"\\\\?\\UNC\\server\\share\\..\\x", L"\\\\?\\UNC\\server\\share\\x"},
        // In a verbatim path "/" is an ordinary character, as it is to Windows.
        {L"\\\\?\\C:\\a/b", L"\\\\?\\C:\\a/b"},
        {L"\\a\\..\\..\\b", L"\\b"},
        {L"a\\..\\..\\b", L"..\\b"},
        {L"a\\..", L"."},
        {L"", L"."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quelvin::cleanPath(c.input), c.expected) << "input: [" << std::wstring(c.input) << "]";
}

TEST(JoinPath, PutsOneSeparatorBetweenAndCleans) {
    const struct {
        std::wstring_view directory, name, expected;
    } cases[] = {
        {L"C:\\Program Files\\Quelvin", L"quelvin-server.exe", L"C:\\Program Files\\Quelvin\\quelvin-server.exe"},
        {L"C:\\", L"quelvin-server.exe", L"C:\\quelvin-server.exe"},
        {L"C:\\apps\\\\", L"quelvin-server.exe", L"C:\\apps\\quelvin-server.exe"},
        {L"\\\\server\\share", L"quelvin-server.exe", L"\\\\server\\share\\quelvin-server.exe"},
        {L"\\\\?\\C:\\very\\long", L"quelvin-server.exe", L"\\\\?\\C:\\very\\long\\quelvin-server.exe"},
        {L"C:\\a\\b\\..", L"quelvin-server.exe", L"C:\\a\\quelvin-server.exe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quelvin::joinPath(c.directory, c.name), c.expected) << "directory: [" << std::wstring(c.directory) << "]";
}

TEST(ParentPath, DropsTheLastElementButKeepsTheRoot) {
    const PathCase cases[] = {
        {L"C:\\Quelvin\\quelvin-launcher.exe", L"C:\\Quelvin"},
        {L"C:\\quelvin-launcher.exe", L"C:\\"},
        {L"\\\\server\\share\\quelvin-launcher.exe", L"\\\\server\\share\\"},
        {L"\\\\?\\C:\\deep\\quelvin-launcher.exe", L"\\\\?\\C:\\deep"},
        {L"\\\\?\\UNC\\server\\share\\q.exe", L"\\\\?\\UNC\\server\\share\\"},
        {L"C:\\dir\\\\sub\\", L"C:\\dir"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quelvin::parentPath(c.input), c.expected) << "input: [" << std::wstring(c.input) << "]";
}

TEST(IsAbsolutePath, OnlyPathsIndependentOfCurrentDriveAndDirectory) {
    const struct {
        std::wstring_view path;
        bool absolute;
    } cases[] = {
        {L"C:\\Windows\\system32", true}, {L"\\\\server\\share", true}, {L"\\\\?\\C:\\x", true},
        {L"C:Windows", false},            {L"\\Windows", false},         {L"bin", false},
        {L".", false},                    {L".\\bin", false},            {L"..\\bin", false},
        {L"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quelvin::isAbsolutePath(c.path), c.absolute) << "path: [" << std::wstring(c.path) << "]";
}

}  // namespace
