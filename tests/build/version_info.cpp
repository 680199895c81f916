// version-info EXE: prints the versions an executable carries, read back the way Windows reads them,
// one key=value line each:
//   fixed-file, fixed-product  FILEVERSION and PRODUCTVERSION of VS_FIXEDFILEINFO, as a.b.c.d
//   FileVersion, ProductVersion  the strings of the first language and code page in VarFileInfo
//   manifest  the version of the manifest's own assemblyIdentity (the one before any <dependency>)
// A value that cannot be read is printed as "missing", so the caller sees every field. Exits 2 if the
// file has no version resource at all.
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "unique.hpp"

using namespace quelvin;

namespace {

using unique_hmodule = unique_any<traits::null_invalid<HMODULE, ::FreeLibrary>>;

std::string narrow(std::wstring_view text) {
    std::string out(WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), int(out.size()), nullptr, nullptr);
    return out;
}

std::string dotted(DWORD high, DWORD low) {
    return std::to_string(HIWORD(high)) + '.' + std::to_string(LOWORD(high)) + '.' + std::to_string(HIWORD(low)) +
           '.' + std::to_string(LOWORD(low));
}

// The version attribute of the first <assemblyIdentity> ahead of any <dependency>: later ones name
// the assemblies the program depends on, not the program.
std::string manifestVersion(const std::wstring& path) {
    unique_hmodule module{LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)};
    if (!module) return "missing";
    HRSRC info = FindResourceW(module.get(), MAKEINTRESOURCEW(1), RT_MANIFEST);
    const void* data = info ? LockResource(LoadResource(module.get(), info)) : nullptr;
    if (!data) return "missing";
    const std::string_view text{static_cast<const char*>(data), SizeofResource(module.get(), info)};
    const size_t identity = text.find("<assemblyIdentity");
    if (identity == std::string_view::npos || identity > text.find("<dependency")) return "missing";
    const std::string_view element = text.substr(identity, text.find('>', identity) - identity);
    constexpr std::string_view attribute = " version=\"";
    const size_t start = element.find(attribute);
    if (start == std::string_view::npos) return "missing";
    const size_t value = start + attribute.size();
    return std::string(element.substr(value, element.find('"', value) - value));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: version-info EXE\n", stderr);
        return 2;
    }
    const std::wstring path = argv[1];
    DWORD ignored = 0;
    std::vector<std::byte> block(GetFileVersionInfoSizeW(path.c_str(), &ignored));
    if (block.empty() || !GetFileVersionInfoW(path.c_str(), 0, DWORD(block.size()), block.data())) {
        std::fprintf(stderr, "no version resource (error %lu)\n", GetLastError());
        return 2;
    }

    std::string out;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &size) && size >= sizeof *fixed &&
        fixed->dwSignature == VS_FFI_SIGNATURE) {
        out += "fixed-file=" + dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS) + '\n';
        out += "fixed-product=" + dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS) + '\n';
    } else {
        out += "fixed-file=missing\nfixed-product=missing\n";
    }

    struct Translation {
        WORD language, codePage;
    }* translation = nullptr;
    const bool translated = VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                                           reinterpret_cast<void**>(&translation), &size) &&
                            size >= sizeof *translation;
    for (const wchar_t* name : {L"FileVersion", L"ProductVersion"}) {
        std::string value = "missing";
        if (translated) {
            wchar_t key[64];
            swprintf(key, std::size(key), L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
                     translation->codePage, name);
            wchar_t* text = nullptr;
            // The length counts the terminating null.
            if (VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&text), &size) && size > 0)
                value = narrow(std::wstring_view(text, size - 1));
        }
        out += narrow(name) + '=' + value + '\n';
    }
    out += "manifest=" + manifestVersion(path) + '\n';
    std::fputs(out.c_str(), stdout);
    return 0;
}
