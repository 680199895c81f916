// Loads uxtheme.dll and dwmapi.dll by name, with the default search order and none of the
// launcher's precautions: shows whether a DLL planted beside a program is loaded at all.
#include <windows.h>

int wmain() { return LoadLibraryW(L"uxtheme.dll") && LoadLibraryW(L"dwmapi.dll") ? 0 : 1; }
