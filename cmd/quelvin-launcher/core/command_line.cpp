#include "core/command_line.hpp"

namespace quelvin {

std::wstring quoteArgument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(argument);

    std::wstring quoted;
    quoted.reserve(argument.size() + 2);
    quoted.push_back(L'"');
    std::size_t pendingBackslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++pendingBackslashes;
            continue;
        }
        if (c == L'"') {
            // 2n+1 backslashes before a quote yield n backslashes and a literal quote.
            quoted.append(pendingBackslashes * 2 + 1, L'\\');
        } else {
            quoted.append(pendingBackslashes, L'\\');
        }
        pendingBackslashes = 0;
        quoted.push_back(c);
    }
    // Trailing backslashes precede the closing quote, so they are doubled too.
    quoted.append(pendingBackslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring buildCommandLine(std::initializer_list<std::wstring_view> arguments) {
    std::wstring commandLine;
    for (std::wstring_view argument : arguments) {
        if (!commandLine.empty()) commandLine.push_back(L' ');
        commandLine += quoteArgument(argument);
    }
    return commandLine;
}

}  // namespace quelvin
