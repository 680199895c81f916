#pragma once
// Building a Windows command line that CommandLineToArgvW (and the C runtime) splits back into
// exactly the given arguments.
#include <initializer_list>
#include <string>
#include <string_view>

namespace quelvin {

// Quotes one argument only when it needs it: empty, or holding a blank, tab, newline, vertical
// tab or double quote. Inside quotes, backslashes are doubled only where they precede a quote
// (an embedded one or the closing one), which is the rule CommandLineToArgvW undoes.
[[nodiscard]] std::wstring quoteArgument(std::wstring_view argument);

// Joins the quoted arguments with single blanks.
[[nodiscard]] std::wstring buildCommandLine(std::initializer_list<std::wstring_view> arguments);

}  // namespace quelvin
