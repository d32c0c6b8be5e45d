/*
 * Creates the Windows implementation once, on first call, thread-safely.
 */
#include "osimpl.h"

#include "osimpl_win32.h"

OSImpl *OSImpl::instance()
{
    static OSImpl_WIN32 *s_pInstance = new OSImpl_WIN32;
    return s_pInstance;
}
