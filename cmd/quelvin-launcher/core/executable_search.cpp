#include "core/executable_search.hpp"

#include <vector>

#include "core/ascii_case.hpp"
#include "core/paths.hpp"

namespace quelvin {
namespace {

std::vector<std::wstring_view> splitList(std::wstring_view list) {
    std::vector<std::wstring_view> items;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(L';', start);
        if (end == std::wstring_view::npos) end = list.size();
        std::wstring_view item = list.substr(start, end - start);
        while (!item.empty() && (item.front() == L' ' || item.front() == L'\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == L' ' || item.back() == L'\t')) item.remove_suffix(1);
        if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') item = item.substr(1, item.size() - 2);
        if (!item.empty()) items.push_back(item);
        start = end + 1;
    }
    return items;
}

}  // namespace

std::optional<std::wstring> findExecutable(std::wstring_view name, std::wstring_view pathList,
                                           std::wstring_view pathExt, const FileExists& exists) {
    if (name.empty() || name.find_first_of(L"\\/:") != std::wstring_view::npos) return std::nullopt;

    std::vector<std::wstring_view> extensions = splitList(pathExt);
    if (extensions.empty()) extensions = splitList(L".COM;.EXE;.BAT;.CMD");

    bool nameHasExtension = false;
    for (std::wstring_view extension : extensions)
        nameHasExtension |= name.size() >= extension.size() &&
                            equalIgnoringAsciiCase(name.substr(name.size() - extension.size()), extension);

    for (std::wstring_view directory : splitList(pathList)) {
        if (!isAbsolutePath(directory)) continue;
        if (nameHasExtension) {
            std::wstring candidate = joinPath(directory, name);
            if (exists(candidate)) return candidate;
        }
        for (std::wstring_view extension : extensions) {
            std::wstring candidate = joinPath(directory, std::wstring(name) + std::wstring(extension));
            if (exists(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace quelvin
