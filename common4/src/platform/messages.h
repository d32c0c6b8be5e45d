#ifndef COMMON4_PLATFORM_MESSAGES_H
#define COMMON4_PLATFORM_MESSAGES_H

// The message tables of this layer: the system's messages and those of the built-in modules.

#include "windows.h"

struct PlatformMessage {
    DWORD code;
    const char *text; // ends in CR LF, as the system writes its messages
};

// The text of a message in a module's table, or none.
const char *platformModuleMessage(HMODULE p_hModule, DWORD p_dwMessageId);

// The message table of the Internet error codes ("wininet.dll").
extern const PlatformMessage g_internetMessages[];
extern const size_t g_iInternetMessageCount;

#endif
