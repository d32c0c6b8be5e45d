#ifndef COMMON4_WEBSOCKETDATAFRAME_H
#define COMMON4_WEBSOCKETDATAFRAME_H

#include <QByteArray>
#include <QtGlobal>

// One frame of the base framing of RFC 6455, read in place from received bytes or built for
// sending. A record owns none of the bytes it points to and lives for one parse or one send.
class WebSocketDataFrame
{
public:
    // Opcode names for trace lines.
    enum Type {
        Continuation = 0, Text = 1, Binary = 2, NonCtrl4 = 3, NonCtrl5 = 4, NonCtrl6 = 5, NonCtrl7 = 6, NonCtrl8 = 7,
        Close = 8, Ping = 9, Pong = 10, Ctrl4 = 11, Ctrl5 = 12, Ctrl6 = 13, Ctrl7 = 14, Ctrl8 = 15
    };

    // p_iMasking 1: frames written by this record are masked (the client's frames).
    explicit WebSocketDataFrame(int p_iMasking);

    // Reads one frame from p_iAvailable bytes: the bytes it occupies when it is complete, else 0.
    // The header is read when it is whole (valid), even when the payload is not there yet.
    quint64 parse(const char *p_pData, quint64 p_iAvailable);
    // Points the frame at the payload (cut to 125 bytes for control opcodes) and sets its length.
    void setPayload(const char *p_pData, quint64 p_iLength);
    // The frame's bytes; a masked frame gets a fresh key from a strong random source. Empty when
    // the frame would not fit into one byte array.
    QByteArray write();
    // The same in parts, for a large payload: the header (with a fresh key), then the payload
    // bytes from p_iOffset on, masked when the frame is.
    QByteArray header();
    void copyPayload(char *p_pOut, quint64 p_iOffset, quint64 p_iLength) const;
    // Removes the mask from a parsed, complete frame's payload in place.
    bool unmask();
    // Trace of the first two bytes.
    void logDump() const;

    bool fin() const { return m_byte0 & 0x80; }
    bool rsv1() const { return m_byte0 & 0x40; }
    int opcode() const { return m_byte0 & 0x0f; }
    bool masked() const { return m_byte1 & 0x80; }
    static const char *typeName(int p_iOpcode);

    int m_iMasking;
    quint8 m_byte0 = 0;            // FIN, RSV1 to RSV3, opcode
    quint8 m_byte1 = 0;            // MASK, length code
    quint64 m_iPayloadLength = 0;
    quint64 m_iSize = 0;           // the whole frame: header, extended length, key, payload
    quint8 m_maskingKey[4] = {};   // in wire order; zero for an unmasked frame
    const char *m_pFrame = nullptr;
    const char *m_pPayload = nullptr;
    bool m_bValid = true;          // the header (with extended length and key) is complete
    bool m_bComplete = true;       // the whole frame is present

private:
    int extendedLengthBytes() const;
};

#endif
