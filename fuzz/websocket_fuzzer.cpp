// A WebSocket endpoint after a completed opening handshake, fed arbitrary bytes in pieces: in the
// client or the server role, with or without permessage-deflate (with or without context
// takeover), through the event-driven read or through the blocking waits. It must not crash,
// hang or hold more than its maximum message size, whatever arrives. Every message is echoed.
//
// Input: byte 0 = flags (bit 0 server role, bit 1 deflate, bit 2 no_context_takeover both ways,
// bit 3 the blocking waits, bits 4-5 window bits 15, 12, 9 or 8 for the peer's compressor),
// byte 1 = size of the pieces, the rest = the peer's bytes after the handshake.

#include "websocket.h"
#include "quietlog.h"

#include <QCoreApplication>
#include <QCryptographicHash>

#include <cstdint>
#include <cstring>

namespace {

const qint64 s_iMaxMessageSize = 1 << 20;

// Hands out what was queued, one piece per readyRead or per wait; keeps only the last bytes
// written to it (enough for the handshake request).
class PlayDevice : public QIODevice
{
public:
    explicit PlayDevice(qint64 p_iPiece) : m_iPiece(p_iPiece) { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_iReleased - m_iPosition + QIODevice::bytesAvailable(); }

    void queue(const QByteArray &p_qbaData) { m_qbaPending += p_qbaData; }
    bool releasePiece()
    {
        if (m_iReleased >= m_qbaPending.size())
            return false;
        m_iReleased = qMin<qint64>(m_qbaPending.size(), m_iReleased + m_iPiece);
        return true;
    }
    // Event-driven delivery: every piece is announced.
    void playAll()
    {
        while (isOpen() && releasePiece())
            emit readyRead();
    }
    bool waitForReadyRead(int) override { return isOpen() && releasePiece(); }
    QByteArray written() const { return m_qbaWritten; }

protected:
    qint64 readData(char *p_pOut, qint64 p_iMax) override
    {
        const qint64 n = qMin(p_iMax, m_iReleased - m_iPosition);
        if (n <= 0)
            return 0;
        memcpy(p_pOut, m_qbaPending.constData() + m_iPosition, size_t(n));
        m_iPosition += n;
        return n;
    }
    qint64 writeData(const char *p_pData, qint64 p_iSize) override
    {
        if (m_qbaWritten.size() < 4096)
            m_qbaWritten.append(p_pData, int(qMin<qint64>(p_iSize, 4096)));
        return p_iSize;
    }

private:
    qint64 m_iPiece;
    QByteArray m_qbaPending;
    qint64 m_iReleased = 0;
    qint64 m_iPosition = 0;
    QByteArray m_qbaWritten;
};

class EchoSocket : public WebSocket
{
public:
    using WebSocket::WebSocket;

protected:
    void incomingMessage(const QByteArray &p_qbaMessage) override
    {
        WebSocket::incomingMessage(p_qbaMessage);
        if (p_qbaMessage.size() < 65536)
            write(p_qbaMessage);
    }
};

QByteArray extensionField(uint8_t p_flags, bool p_bServerRole)
{
    if (!(p_flags & 0x02))
        return QByteArray();
    static const char *const s_bits[] = { "15", "12", "9", "8" };
    QByteArray value = "permessage-deflate";
    if (p_flags & 0x04)
        value += "; server_no_context_takeover; client_no_context_takeover";
    // The peer's compressor: the client's in an offer to our server, the server's in an answer.
    value += p_bServerRole ? "; client_max_window_bits=" : "; server_max_window_bits=";
    value += s_bits[(p_flags >> 4) & 3];
    return "Sec-WebSocket-Extensions: " + value + "\r\n";
}

QByteArray keyOf(const QByteArray &p_qbaRequest)
{
    const int start = p_qbaRequest.indexOf("Sec-WebSocket-Key: ");
    return start < 0 ? QByteArray() : p_qbaRequest.mid(start + 19, 24);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *p_piArgc, char ***p_pppArgv)
{
    static QCoreApplication s_application(*p_piArgc, *p_pppArgv);
    silenceMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_pData, size_t p_iSize)
{
    if (p_iSize < 2)
        return 0;
    const uint8_t flags = p_pData[0];
    const bool bServerRole = flags & 0x01;
    const bool bWaits = flags & 0x08;
    const QByteArray peerBytes(reinterpret_cast<const char *>(p_pData + 2), int(p_iSize - 2));

    auto *pDevice = new PlayDevice(1 + p_pData[1] % 251);
    EchoSocket endpoint(bServerRole ? WebSocket::ServerMode : WebSocket::ClientMode);
    endpoint.setMaximumMessageSize(s_iMaxMessageSize);
    endpoint.setSocket(pDevice);
    if (bServerRole) {
        endpoint.listen();
        pDevice->queue("GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                       + extensionField(flags, true) + "\r\n");
        pDevice->playAll();
    } else {
        endpoint.start();
        const QByteArray accept =
                QCryptographicHash::hash(keyOf(pDevice->written()) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                         QCryptographicHash::Sha1)
                        .toBase64();
        pDevice->queue("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + accept + "\r\n" + extensionField(flags, false) + "\r\n");
        if (bWaits)
            endpoint.waitForCompleteHandshake(1000);
        else
            pDevice->playAll();
    }
    if (endpoint.state() != WebSocket::Open)
        __builtin_trap();

    pDevice->queue(peerBytes);
    if (bWaits) {
        while (endpoint.waitForMessage(1000)) {
        }
    } else {
        pDevice->playAll();
    }
    QCoreApplication::processEvents();
    return 0;
}
