#pragma once
// Shared by resources.rc and the C++ that loads the resources.
#define IDI_APPLICATION_ICON 1
#define IDR_TRAY_ICON_ICO 101
#define IDR_TRAY_ICON_SIZES 102
