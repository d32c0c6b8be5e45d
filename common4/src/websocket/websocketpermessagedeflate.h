#ifndef COMMON4_WEBSOCKETPERMESSAGEDEFLATE_H
#define COMMON4_WEBSOCKETPERMESSAGEDEFLATE_H

#include "kovzlib.h"
#include "websocket.h"

#include <QByteArray>

#include <memory>

class HttpHeader;
class QHttpHeader;

// The permessage-deflate extension of one WebSocket endpoint: its offer or answer in the opening
// handshake, the peer's parameters, and one compressor and one decompressor stream (raw deflate,
// level 9) that keep their window from message to message unless a no_context_takeover
// parameter restarts them for every message.
class WebSocketPerMessageDeflate
{
public:
    explicit WebSocketPerMessageDeflate(WebSocket::Mode p_mode);
    ~WebSocketPerMessageDeflate();
    WebSocketPerMessageDeflate(const WebSocketPerMessageDeflate &) = delete;
    WebSocketPerMessageDeflate &operator=(const WebSocketPerMessageDeflate &) = delete;

    // Ends the streams and restores the defaults; a client then offers the extension again.
    void reset();
    // Adds the offer (client) or the answer (server) field when the extension is enabled.
    void writeExtensionHeader(QHttpHeader &p_head) const;
    // Reads the peer's "Sec-WebSocket-Extensions"; false refuses the handshake.
    bool parse(const HttpHeader &p_head);
    // The payload for one message; empty with *p_pbOk false when compression failed.
    QByteArray deflate(const QByteArray &p_qbaMessage, bool *p_pbOk = nullptr);
    // The message of one compressed payload, at most p_iMaxSize bytes (when 0 or more). On failure
    // the result is empty and *p_pResult says why.
    QByteArray inflate(const QByteArray &p_qbaPayload, qint64 p_iMaxSize = -1, KOVZlib::Result *p_pResult = nullptr);

    const WebSocket::Mode m_mode;
    bool m_bDeflateInitialised = false;
    bool m_bInflateInitialised = false;
    bool m_bEnabled = false;                 // offered (client, before the answer) or in use
    bool m_bServerNoContextTakeover = false;
    bool m_bClientNoContextTakeover = false;
    int m_iServerMaxWindowBits = 15;
    int m_iClientMaxWindowBits = 15;
    const std::unique_ptr<z_stream> m_pDeflateStream;
    const std::unique_ptr<z_stream> m_pInflateStream;

private:
    bool compressorRestarts() const;
    int compressorWindowBits() const;
    bool decompressorRestarts() const;
    int decompressorWindowBits() const;
    void endDeflate();
    void endInflate();
    bool readParameter(const QString &p_qsName, const QString &p_qsValue, QStringList *p_pSeen);
};

#endif
