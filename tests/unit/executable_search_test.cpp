#include "core/executable_search.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

// A file system that holds only the given paths, compared without regard to case.
quelvin::FileExists filesAt(std::set<std::wstring> files) {
    return [files = std::move(files)](const std::wstring& path) {
        std::wstring lowered = path;
        for (auto& c : lowered) c = static_cast<wchar_t>(towlower(c));
        return files.contains(lowered);
    };
}

TEST(FindExecutable, SearchesAbsolutePathDirectoriesInOrderWithEachExtension) {
    const auto exists = filesAt({L"c:\\windows\\system32\\taskkill.exe", L"c:\\tools\\taskkill.com",
                                 L"c:\\other\\taskkill.exe", L".\\taskkill.exe", L"taskkill.exe",
                                 L"bin\\taskkill.exe", L"c:taskkill.exe", L"\\taskkill.exe"});
    const struct {
        std::wstring_view path, pathExt, expected;
    } cases[] = {
        {L"C:\\Windows\\system32;C:\\other", L".COM;.EXE", L"C:\\Windows\\system32\\taskkill.EXE"},
        {L"C:\\other;C:\\Windows\\system32", L".COM;.EXE", L"C:\\other\\taskkill.EXE"},
        // Extensions are tried in PATHEXT order within a directory.
        {L"C:\\tools", L".COM;.EXE", L"C:\\tools\\taskkill.COM"},
        {L"C:\\tools;C:\\other", L".EXE", L"C:\\other\\taskkill.EXE"},
        // Relative, drive-relative and rooted entries would resolve against the current directory.
        {L".;bin;C:;\\;;C:\\Windows\\system32", L".EXE", L"C:\\Windows\\system32\\taskkill.EXE"},
        {L"\"C:\\Windows\\system32\"", L".EXE", L"C:\\Windows\\system32\\taskkill.EXE"},
        // An empty PATHEXT falls back to Windows' default list.
        {L" C:\\other ;", L"", L"C:\\other\\taskkill.EXE"},
        {L"C:\\Windows\\system32\\", L".exe", L"C:\\Windows\\system32\\taskkill.exe"},
    };
    for (const auto& c : cases) {
        auto found = quelvin::findExecutable(L"taskkill", c.path, c.pathExt, exists);
        ASSERT_TRUE(found.has_value()) << "PATH: [" << std::wstring(c.path) << "]";
        EXPECT_EQ(*found, c.expected) << "PATH: [" << std::wstring(c.path) << "]";
    }
}

TEST(FindExecutable, NeverFindsACopyOutsideThePathDirectories) {
    const auto exists = filesAt({L".\\taskkill.exe", L"taskkill.exe", L"bin\\taskkill.exe", L"c:\\empty\\x.exe"});
    for (std::wstring_view path : {L"", L";;", L".", L"bin;.\\", L"C:\\empty", L"C:"})
        EXPECT_FALSE(quelvin::findExecutable(L"taskkill", path, L".EXE", exists).has_value()) << std::wstring(path);
}

TEST(FindExecutable, TakesANameWithItsExtensionAsGivenButRejectsPaths) {
    const auto exists = filesAt({L"c:\\bin\\taskkill.exe", L"c:\\bin\\sub\\taskkill.exe"});
    EXPECT_EQ(quelvin::findExecutable(L"taskkill.exe", L"C:\\bin", L".EXE", exists), L"C:\\bin\\taskkill.exe");
    EXPECT_FALSE(quelvin::findExecutable(L"sub\\taskkill", L"C:\\bin", L".EXE", exists).has_value());
    EXPECT_FALSE(quelvin::findExecutable(L"..\\bin\\taskkill", L"C:\\bin\\sub", L".EXE", exists).has_value());
    EXPECT_FALSE(quelvin::findExecutable(L"", L"C:\\bin", L".EXE", exists).has_value());
}

}  // namespace
