#pragma once

// libcurl's header, as every file of the product includes it. On Windows it brings in winsock2.h
// and with it windows.h, whose A/W macros are undone at once (platform/undo_windows_macros.h).
#include <curl/curl.h>

#include "platform/undo_windows_macros.h"
