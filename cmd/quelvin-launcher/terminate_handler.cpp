// std::terminate's default handler writes the demangled exception name to standard error, which a
// GUI program does not have. Replacing it keeps the demangler and a printf implementation (about
// 60 KB) out of the executable; the launcher then simply ends, as it would anyway.
#include <cstdlib>

namespace __gnu_cxx {
[[noreturn]] void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
