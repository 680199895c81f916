// Pieces of the C++ runtime replaced to keep the executable small. The launcher is built without
// exceptions, so these are reached only on the way to an abort inside the library.
#include <windows.h>

#include <cstdlib>
#include <new>

// NOLINTBEGIN(bugprone-reserved-identifier, cppcoreguidelines-no-malloc): this file replaces the
// runtime's own reserved functions, and operator new is where memory comes from.
namespace {
// Where the library would call abort(): the system msvcrt's abort can show a "runtime error" box
// in a GUI program, and the launcher shows nothing, ever. 3 is abort's own exit status.
[[noreturn]] void endSilently() noexcept {
    ::TerminateProcess(::GetCurrentProcess(), 3);
    ::ExitProcess(3);  // not reached; TerminateProcess on this process does not return
}
}  // namespace

// std::terminate's default handler writes the demangled exception name to standard error, which a
// GUI program does not have. Replacing it keeps the demangler and a printf implementation (about
// 60 KB) out of the executable; the launcher simply ends, as it would anyway.
namespace __gnu_cxx {
[[noreturn]] void __verbose_terminate_handler() { endSilently(); }
}  // namespace __gnu_cxx

// The per-thread exception bookkeeping. The library's own keeps it in emulated TLS, which on this
// toolchain pulls a pthreads emulation (about 45 KB) into the executable; a Win32 TLS slot does the
// same job. The block is allocated only when an exception is actually raised.
namespace {
struct ExceptionGlobals {
    void* caughtExceptions;
    unsigned int uncaughtExceptions;
    void* reserved[2];  // room for the library's bookkeeping on other targets
};

BOOL CALLBACK allocateSlot(PINIT_ONCE, PVOID slot, PVOID*) noexcept {
    *static_cast<DWORD*>(slot) = ::TlsAlloc();
    return *static_cast<DWORD*>(slot) != TLS_OUT_OF_INDEXES;
}
}  // namespace

extern "C" ExceptionGlobals* __cxa_get_globals() noexcept {
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    static DWORD slot = TLS_OUT_OF_INDEXES;
    if (!::InitOnceExecuteOnce(&once, allocateSlot, &slot, nullptr)) endSilently();
    auto* globals = static_cast<ExceptionGlobals*>(::TlsGetValue(slot));
    if (!globals) {
        globals = static_cast<ExceptionGlobals*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ExceptionGlobals)));
        if (!globals || !::TlsSetValue(slot, globals)) endSilently();
    }
    return globals;
}

extern "C" ExceptionGlobals* __cxa_get_globals_fast() noexcept { return __cxa_get_globals(); }

// The library's throw helpers, reached only where a string or container cannot grow (out of
// memory, or a length past its maximum). Without exceptions that is the end of the program either
// way; ending it here keeps the exception classes and their strings out of the executable.
namespace std {
[[noreturn]] void __throw_bad_alloc() { endSilently(); }
[[noreturn]] void __throw_bad_array_new_length() { endSilently(); }
[[noreturn]] void __throw_length_error(const char*) { endSilently(); }
[[noreturn]] void __throw_logic_error(const char*) { endSilently(); }
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { endSilently(); }
[[noreturn]] void __throw_runtime_error(const char*) { endSilently(); }
// std::unique_lock's check for a lock it does not hold; clang keeps the call where GCC folds it away.
[[noreturn]] void __throw_system_error(int) { endSilently(); }
[[noreturn]] void __throw_bad_function_call() { endSilently(); }
}  // namespace std

// The library's operator new throws std::bad_alloc, and with it come the exception allocator, its
// emergency pool's mutex (a pthreads emulation) and the unwinder. Without exceptions a failed
// allocation ends the program anyway, so these end it directly.
void* operator new(std::size_t size) {
    if (void* block = std::malloc(size != 0 ? size : 1)) return block;
    endSilently();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }
// NOLINTEND(bugprone-reserved-identifier, cppcoreguidelines-no-malloc)
