#ifndef COMMON4_SQLPROXYCLIENTSOCKET_P_H
#define COMMON4_SQLPROXYCLIENTSOCKET_P_H

// The state of one SQL proxy tunnel: its outcome, the local server and its one client, the
// WebSocket endpoint, and what the proxy sent before the driver connected.

#include "sqlproxyclientsocket.h"
#include "sqlproxyclientwebsocket.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

class SqlProxyClientSocketPrivate
{
public:
    int iPort = -1;                                 // the local port after a successful set-up
    QString qsError;                                // why the set-up failed
    QPointer<QTcpSocket> serverSocket;              // the accepted local client, the driver
    QPointer<SqlProxyClientWebSocket> webSocket;    // the endpoint, a child of the tunnel
    QTcpServer *pServer = nullptr;                  // the local server, a child of the tunnel
    bool bUseSSL = true;
    QString qsConnectionName;                       // for log lines, without secrets
    QString qsProxyId;
    QString qsTrustedCertHash;                      // the pin, or empty
    QList<QByteArray> queued;                       // proxy messages not yet written to the driver
    qint64 iQueuedBytes = 0;
    bool bReadingPaused = false;                    // the driver is not read while the proxy lags
};

#endif
