#ifndef COMMON4_WEBSOCKET_P_H
#define COMMON4_WEBSOCKET_P_H

// The state of one WebSocket endpoint: its device, the received bytes not yet consumed, the
// message under assembly and the permessage-deflate record.

#include "websocket.h"
#include "websocketpermessagedeflate.h"

#include <QByteArray>
#include <QIODevice>
#include <QPointer>

// KOV_DEBUG_WEBSOCKET=true at program start turns on the trace lines of the endpoint.
extern const bool g_bDebugWebSocket;

class WebSocketPrivate
{
public:
    explicit WebSocketPrivate(WebSocket::Mode p_mode) : m_mode(p_mode), m_deflate(p_mode) {}

    QPointer<QIODevice> m_pSocket;          // null once the device is gone
    QByteArray m_qbaBuffer;                 // received bytes not yet consumed
    WebSocket::State m_state = WebSocket::Closed;
    const WebSocket::Mode m_mode;
    int m_iPendingOpcode = 7;               // opcode of the fragmented message under assembly; 7: none
    bool m_bCompressed = false;             // the message under assembly had RSV1 on its first frame
    QByteArray m_qbaMessage;                // the message under assembly, then the last complete one
    bool m_bGotMessage = false;
    QString m_qsHost;                       // client: the Host value; server: the expected host and origin
    QString m_qsPath;                       // client: the request path, empty for "/"
    QString m_qsKey;                        // client: the Sec-WebSocket-Key of the last request
    WebSocketPerMessageDeflate m_deflate;
    QList<QSslError::SslError> m_ignoredSslErrors;
    qint64 m_iMaxMessageSize = WebSocket::s_iDefaultMaximumMessageSize;
    bool m_bHandshakeRefused = false;       // client: the last answer head failed its checks
    bool m_bFailed = false;                 // the connection was failed: no more frames are read
    bool m_bInFrameLoop = false;            // frames are being handled; a nested read only buffers
    bool m_bDisconnectedSignalled = false;  // disconnected() was emitted for the current connection
};

#endif
