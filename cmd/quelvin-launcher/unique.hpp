#pragma once
// Single owners for Win32 resources, in the manner of WIL's unique_any: the destructor releases,
// ownership moves only by std::move or release(), and the raw value appears only through get().
#include <windows.h>

#include <utility>

namespace quelvin {

template <typename Traits>
class unique_any {
public:
    using pointer = typename Traits::type;

    unique_any() noexcept = default;
    explicit unique_any(pointer value) noexcept : value_(value) {}
    unique_any(unique_any&& other) noexcept : value_(other.release()) {}
    unique_any& operator=(unique_any&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_any(const unique_any&) = delete;
    unique_any& operator=(const unique_any&) = delete;
    ~unique_any() { reset(); }

    [[nodiscard]] pointer get() const noexcept { return value_; }
    [[nodiscard]] explicit operator bool() const noexcept { return value_ != Traits::invalid(); }
    [[nodiscard]] pointer release() noexcept { return std::exchange(value_, Traits::invalid()); }
    void reset(pointer value = Traits::invalid()) noexcept {
        if (pointer old = std::exchange(value_, value); old != Traits::invalid()) Traits::close(old);
    }

private:
    pointer value_ = Traits::invalid();
};

namespace traits {
template <typename T, auto closeFn>
struct null_invalid {
    using type = T;
    static constexpr T invalid() noexcept { return nullptr; }
    static void close(T value) noexcept { closeFn(value); }
};
// CreateFileW reports failure as INVALID_HANDLE_VALUE, not null.
struct file {
    using type = HANDLE;
    static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(type value) noexcept { ::CloseHandle(value); }
};
// An initialised attribute list in memory from the process heap.
struct attribute_list {
    using type = LPPROC_THREAD_ATTRIBUTE_LIST;
    static constexpr type invalid() noexcept { return nullptr; }
    static void close(type value) noexcept {
        ::DeleteProcThreadAttributeList(value);
        ::HeapFree(::GetProcessHeap(), 0, value);
    }
};
}  // namespace traits

using unique_handle = unique_any<traits::null_invalid<HANDLE, ::CloseHandle>>;
using unique_hfile = unique_any<traits::file>;
using unique_hicon = unique_any<traits::null_invalid<HICON, ::DestroyIcon>>;
using unique_hmenu = unique_any<traits::null_invalid<HMENU, ::DestroyMenu>>;
using unique_attribute_list = unique_any<traits::attribute_list>;
using unique_hhook = unique_any<traits::null_invalid<HHOOK, ::UnhookWindowsHookEx>>;

}  // namespace quelvin
