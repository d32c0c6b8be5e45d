#ifndef COMMON4_SQLPROXYCLIENTWEBSOCKET_P_H
#define COMMON4_SQLPROXYCLIENTWEBSOCKET_P_H

// The state of one SQL proxy tunnel's WebSocket: what the proxy's answer offered, and the
// reverse connections (the agreed port, the open reverse sockets, the last reverse message).

#include "sqlproxyclientwebsocket.h"

#include <QByteArray>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QTcpSocket>

class SqlProxyClientWebSocketPrivate
{
public:
    QString qsChallenge;                            // from the proxy's answer
    bool bReverseEnabled = false;                   // the answer's features name "reverse"
    QString qsConnection;                           // sent as "DOKARTASqlProxyConnection"
    quint16 iReversePort = 0;                       // where the driver takes reverse connections; 0: none
    QMap<quint16, QPointer<QTcpSocket>> reverseSockets;   // open reverse sockets by socket id
    QByteArray qbaReverseAnswer;                    // the last reverse message since an exchange asked
    bool bReverseAnswered = false;                  // one has come since then
};

#endif
