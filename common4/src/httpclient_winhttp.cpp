// The native transport of HttpClient. This build has no WinHTTP library: a native request fails
// with an error that says so, and callers switch useNativeApi off to use the socket transport.

#include "httpclient_p.h"

#include "platform/windows.h"

#include <QDebug>

bool HttpClientPrivate::WinHttpRequest(const QHttpRequestHeader &p_header, QIODevice *, QIODevice *)
{
    qWarning() << "HttpClientPrivate::WinHttpRequest(): the native HTTP transport is not available, method"
               << p_header.method();
    m_iError = int(ERROR_NOT_SUPPORTED);
    m_qsErrorString = QStringLiteral("The native HTTP transport (WinHTTP) is not available; "
                                     "switch useNativeApi off to use the socket transport");
    return false;
}
