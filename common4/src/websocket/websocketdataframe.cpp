/*
 * Reads and builds RFC 6455 frames without owning their bytes. parse reads a frame's header from
 * received bytes and points m_pFrame and m_pPayload into them; unmask then XORs that payload in
 * place. For sending, setPayload points at the caller's bytes and sets the length code, header()
 * writes the header and draws the masking key, and copyPayload masks any slice with that key.
 * header() must therefore run before copyPayload; write() does both steps for a whole frame.
 */
#include "websocketdataframe.h"

#include "websocket_p.h"

#include <QDebug>
#include <QRandomGenerator>

#include <cstring>
#include <limits>

namespace {

const quint64 s_iMaxControlPayload = 125;

// XORs p_iLength bytes with the 4-byte key, eight bytes at a time where it can.
void applyMask(char *p_pOut, const char *p_pIn, quint64 p_iLength, const quint8 p_key[4])
{
    // The key is repeated twice in memory order, so XORing eight payload bytes with it matches
    // XORing each byte with p_key[i % 4]. This holds because the wide loops start and advance at
    // multiples of 4.
    quint64 wideKey = 0;
    for (int i = 0; i < 8; ++i)
        reinterpret_cast<quint8 *>(&wideKey)[i] = p_key[i % 4];
    quint64 i = 0;
    for (; i + 32 <= p_iLength; i += 32) {
        quint64 words[4];
        // Loads and stores go through memcpy into locals, which allows unaligned data and allows
        // p_pOut to equal p_pIn, as unmask uses it.
        memcpy(words, p_pIn + i, 32);
        words[0] ^= wideKey;
        words[1] ^= wideKey;
        words[2] ^= wideKey;
        words[3] ^= wideKey;
        memcpy(p_pOut + i, words, 32);
    }
    for (; i + 8 <= p_iLength; i += 8) {
        quint64 word;
        memcpy(&word, p_pIn + i, 8);
        word ^= wideKey;
        memcpy(p_pOut + i, &word, 8);
    }
    // Tail bytes. i is still a multiple of 4 when this loop starts, so i % 4 picks the matching
    // key byte.
    for (; i < p_iLength; ++i)
        p_pOut[i] = char(p_pIn[i] ^ p_key[i % 4]);
}

quint8 lengthCode(quint64 p_iLength)
{
    // Length code of the second byte: up to 125 is sent as it is, 126 to 65535 give 126 with a
    // 2-byte extended length, and anything larger gives 127 with an 8-byte one.
    if (p_iLength <= 125)
        return quint8(p_iLength);
    return p_iLength <= 0xffff ? 126 : 127;
}

} // namespace

WebSocketDataFrame::WebSocketDataFrame(int p_iMasking)
    : m_iMasking(p_iMasking), m_byte1(p_iMasking == 1 ? 0x80 : 0)
{
}

const char *WebSocketDataFrame::typeName(int p_iOpcode)
{
    static const char *const s_names[16] = { "Continuation", "Text",  "Binary", "NonCtrl4", "NonCtrl5", "NonCtrl6",
                                             "NonCtrl7",     "NonCtrl8", "Close", "Ping",     "Pong",     "Ctrl4",
                                             "Ctrl5",        "Ctrl6", "Ctrl7",  "Ctrl8" };
    // The opcode is masked to four bits, so any int indexes inside the 16 names.
    return s_names[p_iOpcode & 0x0f];
}

int WebSocketDataFrame::extendedLengthBytes() const
{
    const int code = m_byte1 & 0x7f;
    return code == 126 ? 2 : (code == 127 ? 8 : 0);
}

quint64 WebSocketDataFrame::parse(const char *p_pData, quint64 p_iAvailable)
{
    // Every field is reset first, so a parse that returns early carries nothing over from an
    // earlier frame.
    m_byte0 = 0;
    m_byte1 = 0;
    m_iPayloadLength = 0;
    m_iSize = 0;
    memset(m_maskingKey, 0, sizeof m_maskingKey);
    m_pFrame = nullptr;
    m_pPayload = nullptr;
    m_bComplete = false;
    m_bValid = false;
    if (p_iAvailable < 2)
        return 0;

    const quint8 byte1 = quint8(p_pData[1]);
    const int code = byte1 & 0x7f;
    const quint64 extended = code == 126 ? 2 : (code == 127 ? 8 : 0);
    // Example: second byte 0xFE has MASK set and code 126, so the header needs 2 + 2 + 4 = 8
    // bytes. With fewer available, 0 is returned and m_bValid stays false.
    const quint64 header = 2 + extended + ((byte1 & 0x80) ? 4 : 0);
    if (p_iAvailable < header)
        return 0;

    m_bValid = true;
    m_byte0 = quint8(p_pData[0]);
    m_byte1 = byte1;
    m_iPayloadLength = quint64(code);
    if (extended) {
        m_iPayloadLength = 0;
        // The extended length is read big-endian: the bytes 0x01 0x00 give 256.
        for (quint64 i = 0; i < extended; ++i)
            m_iPayloadLength = (m_iPayloadLength << 8) | quint8(p_pData[2 + i]);
    }
    if (masked())
        memcpy(m_maskingKey, p_pData + 2 + extended, 4);
    m_pFrame = p_pData;
    m_pPayload = p_pData + header;
    // A length near 2^64 must not wrap the size around.
    const quint64 maxSize = std::numeric_limits<quint64>::max();
    m_iSize = m_iPayloadLength > maxSize - header ? maxSize : header + m_iPayloadLength;
    // Cannot underflow, because p_iAvailable is at least header at this point.
    m_bComplete = m_iPayloadLength <= p_iAvailable - header;
    return m_bComplete ? m_iSize : 0;
}

bool WebSocketDataFrame::unmask()
{
    // Only a parsed frame whose whole payload is present points at bytes that can be rewritten.
    if (!m_bValid || !m_bComplete)
        return false;
    // A parsed payload lies in the endpoint's own receive buffer, which it may change.
    char *pPayload = const_cast<char *>(m_pPayload);
    applyMask(pPayload, pPayload, m_iPayloadLength, m_maskingKey);
    return true;
}

void WebSocketDataFrame::setPayload(const char *p_pData, quint64 p_iLength)
{
    // Opcode 3 and above is cut to 125 bytes. The MASK bit set by the constructor is kept while
    // the length code is replaced.
    m_iPayloadLength = opcode() >= 3 ? qMin(p_iLength, s_iMaxControlPayload) : p_iLength;
    m_byte1 = quint8((m_byte1 & 0x80) | lengthCode(m_iPayloadLength));
    m_pPayload = p_pData;
    // Example: a masked 300-byte payload gives 2 + 2 + 4 + 300 = 308.
    m_iSize = 2 + quint64(extendedLengthBytes()) + (m_iMasking == 1 ? 4 : 0) + m_iPayloadLength;
}

QByteArray WebSocketDataFrame::header()
{
    const int extended = extendedLengthBytes();
    const int keyBytes = m_iMasking == 1 ? 4 : 0;
    m_iSize = 2 + quint64(extended) + quint64(keyBytes) + m_iPayloadLength;
    QByteArray out(2 + extended + keyBytes, Qt::Uninitialized);
    char *p = out.data();
    *p++ = char(m_byte0);
    *p++ = char(m_byte1);
    for (int i = extended - 1; i >= 0; --i)
        *p++ = char((m_iPayloadLength >> (8 * i)) & 0xff);
    if (keyBytes) {
        // Each call draws a new key, so calling header() twice for one frame changes the key that
        // copyPayload applies.
        const quint32 key = QRandomGenerator::system()->generate();
        memcpy(m_maskingKey, &key, 4);
        memcpy(p, m_maskingKey, 4);
    }
    if (g_bDebugWebSocket) {
        qDebug() << "WebSocketDataFrame::write: size=" << m_iSize << "payload length=" << m_iPayloadLength
                 << "masking key=" << QByteArray(reinterpret_cast<const char *>(m_maskingKey), 4).toHex();
        logDump();
    }
    return out;
}

void WebSocketDataFrame::copyPayload(char *p_pOut, quint64 p_iOffset, quint64 p_iLength) const
{
    if (m_iMasking != 1) {
        // Unmasked frames copy the slice unchanged.
        memcpy(p_pOut, m_pPayload + p_iOffset, size_t(p_iLength));
        return;
    }
    // The key as it falls at this offset of the payload.
    quint8 key[4];
    // The key is rotated to the offset. Example: at offset 6 it starts with key byte 2 (k2 k3 k0
    // k1), so slices masked separately match one pass over the whole payload.
    for (int i = 0; i < 4; ++i)
        key[i] = m_maskingKey[(p_iOffset + quint64(i)) % 4];
    applyMask(p_pOut, m_pPayload + p_iOffset, p_iLength, key);
}

QByteArray WebSocketDataFrame::write()
{
    QByteArray out = header();
    // A frame too large for one QByteArray gives an empty array, although header() has already
    // drawn a key for it.
    if (m_iSize > quint64(std::numeric_limits<int>::max()) - 1)
        return QByteArray();
    const int headerSize = out.size();
    out.resize(int(m_iSize));
    if (m_iPayloadLength)
        copyPayload(out.data() + headerSize, 0, m_iPayloadLength);
    return out;
}

void WebSocketDataFrame::logDump() const
{
    if (!g_bDebugWebSocket)
        return;
    qDebug().noquote() << "WebSocketDataFrame::logDump:\n"
                          "  0                   1                   2                   3\n"
                          "  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1\n"
                          " +-+-+-+-+-------+-+-------------+-------------------------------+\n"
                          " |F|R|R|R| opcode|M| Payload len |    Extended payload length    |\n"
                          " |I|S|S|S|  (4)  |A|     (7)     |             (16/64)           |\n"
                          " |N|V|V|V|       |S|             |   (if payload len==126/127)   |\n"
                          " | |1|2|3|       |K|             |                               |\n"
                          " +-+-+-+-+-------+-+-------------+-------------------------------+";
    // Both header bytes are shown as eight binary digits each.
    const QString bits = QStringLiteral("%1 %2").arg(m_byte0, 8, 2, QLatin1Char('0')).arg(m_byte1, 8, 2, QLatin1Char('0'));
    qDebug().noquote() << "WebSocketDataFrame::logDump: bits=" << bits << "FIN=" << int(fin())
                       << "RSV1=" << int(rsv1()) << "RSV2=" << int((m_byte0 >> 5) & 1) << "RSV3=" << int((m_byte0 >> 4) & 1)
                       << "opcode=" << typeName(opcode()) << "MASK=" << int(masked())
                       << "payload length=" << m_iPayloadLength;
}
