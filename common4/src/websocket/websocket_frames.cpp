// The frame layer of the WebSocket endpoint: the receive loop over the buffer, the handling of
// each frame by opcode, message completion and sending messages and Close frames.

#include "websocket_p.h"

#include "websocketdataframe.h"

#include <QAbstractSocket>
#include <QDebug>
#include <QTimer>

#include <exception>

namespace {

// Value of m_iPendingOpcode while no fragmented message is being assembled. It is a reserved data
// opcode, so it never equals Text or Binary, and the Continuation check below relies on that.
const int s_iPendingNone = 7;
const int s_iMaxControlPayload = 125;
// Status codes of the Close frames sent here: 1011 for failures at this end and for sendClose,
// 1007 for a message that does not decompress.
const quint16 s_iCloseInternalError = 1011;
const quint16 s_iCloseInvalidData = 1007;
// Frames with larger payloads are handed to the device in pieces of this size.
const int s_iWritePiece = 65536;

// A Close payload: the status code, then the reason as UTF-8 cut at a character boundary so that
// the whole fits into a control frame.
QByteArray closePayload(quint16 p_iCode, const QString &p_qsReason)
{
    QByteArray reason = p_qsReason.toUtf8();
    // Two bytes of the 125-byte control payload hold the status code, which leaves 123 for the
    // reason. Example: a 200-byte reason is cut to 123 bytes. If byte 123 is a UTF-8 continuation
    // byte (10xxxxxx), the cut moves back onto the lead byte, so the split character is dropped
    // whole.
    int length = qMin(reason.size(), s_iMaxControlPayload - 2);
    while (length > 0 && length < reason.size() && (quint8(reason.at(length)) & 0xc0) == 0x80)
        --length;
    reason.truncate(length);
    QByteArray payload;
    // The status code goes out big-endian: 1011 becomes the bytes 0x03 0xF3.
    payload.append(char(p_iCode >> 8));
    payload.append(char(p_iCode & 0xff));
    return payload + reason;
}

} // namespace

// Handles every complete frame at the front of the receive buffer, then drops the consumed bytes
// in one step rather than per frame. The loop stops when the buffer runs out, the state leaves
// Open and CloseSent (after a Close is received), the connection fails or the device closes.
// Frames behind a received Close therefore stay unread.
void WebSocket::receiveFrames()
{
    Q_D(WebSocket);
    // Set while this loop indexes the buffer by consumed, so a read started from inside a handler
    // does not parse or trim the buffer underneath it.
    d->m_bInFrameLoop = true;
    qint64 consumed = 0;
    qint64 iPendingFrameSize = 0;
    while (consumed < d->m_qbaBuffer.size() && (d->m_state == Open || d->m_state == CloseSent) && !d->m_bFailed
           && d->m_pSocket && d->m_pSocket->isOpen()) {
        // The constructor argument only matters for writing; parse takes the MASK bit from the
        // received bytes.
        WebSocketDataFrame frame(d->m_mode == ServerMode ? 1 : 0);
        frame.parse(d->m_qbaBuffer.data() + consumed, quint64(d->m_qbaBuffer.size() - consumed));
        // This is checked as soon as the header is whole, before the payload arrives, so an
        // oversized frame fails without being buffered.
        if (frame.m_bValid && frame.m_iPayloadLength > quint64(d->m_iMaxMessageSize)) {
            qWarning() << "WebSocket::processFrame: payload length" << frame.m_iPayloadLength
                       << "exceeds the maximum message size" << d->m_iMaxMessageSize;
            fail_websocket_connection();
            break;
        }
        // A valid but incomplete frame leaves its full size behind. Example: a header announcing
        // 1,000,000 payload bytes with 1,000 received stores the header plus 1,000,000, and the
        // buffer is reserved for that below, so it grows once instead of piece by piece.
        if (!frame.m_bComplete) {
            // The rest of a long frame is on its way: make room for all of it at once.
            if (frame.m_bValid)
                iPendingFrameSize = qint64(frame.m_iSize);
            break;
        }
        // Counted before processing. A payload that takePayload takes along with the whole buffer
        // still leaves consumed at least the buffer's new size, so the cleanup below clears it.
        consumed += qint64(frame.m_iSize);
        processFrame(frame);
    }
    d->m_bInFrameLoop = false;
    // Once the connection has failed, the remaining bytes are discarded and no further frames are
    // read from them.
    if (d->m_bFailed) {
        d->m_qbaBuffer.clear();
        return;
    }
    if (consumed >= d->m_qbaBuffer.size())
        d->m_qbaBuffer.clear();
    else if (consumed > 0)
        d->m_qbaBuffer.remove(0, int(consumed));
    if (iPendingFrameSize > d->m_qbaBuffer.capacity())
        d->m_qbaBuffer.reserve(int(iPendingFrameSize));
    // Bytes still waiting on the device are read on a later pass of the event loop, so this call
    // returns first. This happens only while Open.
    if (d->m_state == Open && d->m_pSocket && d->m_pSocket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &WebSocket::slotReadyRead);
}

// Dispatches one complete frame by its opcode. Data frames build the message, Close and Ping get
// an answer, and Pong and undefined opcodes are dropped.
void WebSocket::processFrame(WebSocketDataFrame &frame)
{
    Q_D(WebSocket);
    if (g_bDebugWebSocket)
        qDebug() << "WebSocket::processFrame:" << WebSocketDataFrame::typeName(frame.opcode()) << "FIN=" << frame.fin()
                 << "RSV1=" << frame.rsv1() << "payload length=" << frame.m_iPayloadLength << "state=" << d->m_state;
    switch (frame.opcode()) {
    case WebSocketDataFrame::Continuation:
        // A Continuation is only accepted while a Text or Binary message is pending.
        if (d->m_iPendingOpcode != WebSocketDataFrame::Text && d->m_iPendingOpcode != WebSocketDataFrame::Binary) {
            if (g_bDebugWebSocket)
                qDebug() << "WebSocket::processFrame: we got Continuation frame but were expecting initial";
            fail_websocket_connection();
            return;
        }
        // The limit applies to the assembled message, not only to this frame. With the default 64
        // MiB, 60 MiB already assembled plus a 5 MiB frame fails.
        if (quint64(d->m_qbaMessage.size()) + frame.m_iPayloadLength > quint64(d->m_iMaxMessageSize)) {
            qWarning() << "WebSocket::processFrame: fragmented message exceeds the maximum message size"
                       << d->m_iMaxMessageSize;
            fail_websocket_connection();
            return;
        }
        // Unmasked in place in the receive buffer before the bytes are copied.
        frame.unmask();
        d->m_qbaMessage.append(frame.m_pPayload, int(frame.m_iPayloadLength));
        if (frame.fin()) {
            // Reset before completeMessage runs, so a handler that makes the endpoint read on
            // starts with no pending fragment.
            d->m_iPendingOpcode = s_iPendingNone;
            completeMessage(true);
        }
        return;
    case WebSocketDataFrame::Text:
    case WebSocketDataFrame::Binary:
        // A new data frame while fragments are pending breaks the fragment sequence, so the
        // connection fails.
        if (d->m_iPendingOpcode != s_iPendingNone) {
            if (g_bDebugWebSocket)
                qDebug() << "WebSocket::processFrame: we got initial frame but were expecting Continuation";
            fail_websocket_connection();
            return;
        }
        frame.unmask();
        takePayload(frame);
        // Only the first frame's RSV1 decides compression. Continuation frames leave this value as
        // it is until the message completes.
        d->m_bCompressed = frame.rsv1();
        if (frame.fin())
            completeMessage(false);
        else
            d->m_iPendingOpcode = frame.opcode();
        return;
    case WebSocketDataFrame::Close:
        frame.unmask();
        // The peer started closing. Its Close is echoed with the payload cut to 125 bytes, and the
        // state change stops the loop in receiveFrames.
        if (d->m_state == Open) {
            d->m_state = Closing;
            writeFrame(0x88, QByteArray(frame.m_pPayload, int(qMin<quint64>(frame.m_iPayloadLength, 125))));
        } else if (d->m_state == CloseSent) {
            d->m_state = Closed;
            close();
        }
        return;
    case WebSocketDataFrame::Ping:
        frame.unmask();
        // A Ping is answered with a Pong that carries the same payload.
        writeFrame(0x8a, QByteArray(frame.m_pPayload, int(qMin<quint64>(frame.m_iPayloadLength, 125))));
        return;
    case WebSocketDataFrame::Pong:
        return;
    default:
        if (g_bDebugWebSocket)
            qDebug() << "WebSocket::processFrame: ignore types which are undefined in 1.3 standard";
        return;
    }
}

// The payload becomes the message. A frame that fills the whole buffer hands the buffer over,
// which spares a large message a second allocation.
void WebSocket::takePayload(const WebSocketDataFrame &frame)
{
    Q_D(WebSocket);
    const int header = int(frame.m_iSize - frame.m_iPayloadLength);
    // The buffer is handed over only when this frame starts it and fills it exactly, so no other
    // frame's bytes move with it. Payloads up to 65536 bytes are copied instead.
    if (frame.m_pFrame == d->m_qbaBuffer.constData() && frame.m_iSize == quint64(d->m_qbaBuffer.size())
        && frame.m_iPayloadLength > 65536) {
        d->m_qbaMessage.swap(d->m_qbaBuffer);
        d->m_qbaBuffer.clear();
        // After the swap the message still starts with the frame header. Removing it leaves the
        // payload, which was already unmasked in place.
        d->m_qbaMessage.remove(0, header);
        return;
    }
    d->m_qbaMessage = QByteArray(frame.m_pPayload, int(frame.m_iPayloadLength));
}

// Inflates the message if it arrived compressed, then passes a copy to incomingMessage.
// bEndedInContinuation only chooses the log level used when the handler throws.
void WebSocket::completeMessage(bool bEndedInContinuation)
{
    Q_D(WebSocket);
    // A message with RSV1 set while the extension is off is delivered exactly as it arrived.
    if (d->m_bCompressed && d->m_deflate.m_bEnabled) {
        KOVZlib::Result result = KOVZlib::Success;
        const QByteArray inflated = d->m_deflate.inflate(d->m_qbaMessage, d->m_iMaxMessageSize, &result);
        // A message that would decompress past the limit fails the connection without a Close
        // frame. Undecodable data gets a Close with 1007 first.
        if (result == KOVZlib::OutputLimit) {
            qWarning() << "WebSocket::processFrame: decompressed message exceeds the maximum message size"
                       << d->m_iMaxMessageSize;
            fail_websocket_connection();
            return;
        }
        if (result != KOVZlib::Success) {
            qWarning() << "WebSocket::processFrame: the compressed message does not decompress";
            failWithClose(s_iCloseInvalidData, QStringLiteral("invalid compressed data"));
            return;
        }
        d->m_qbaMessage = inflated;
    }
    d->m_bCompressed = false;

    // A copy: the handler may make the endpoint read on, which replaces the message field.
    const QByteArray message = d->m_qbaMessage;
    // Only std::exception is caught. Its text becomes the reason of a Close frame with status
    // 1011, cut to fit by closePayload.
    try {
        incomingMessage(message);
    } catch (const std::exception &e) {
        const QString text = *e.what() ? QString::fromUtf8(e.what()) : QStringLiteral("Unknown exception");
        if (!bEndedInContinuation)
            qWarning() << "WebSocket::processFrame: exception:" << text;
        else if (g_bDebugWebSocket)
            qDebug() << "WebSocket::processFrame: exception:" << text;
        sendClose(text);
    }
}

// Builds and writes one frame with the given first byte; frames sent in client mode are masked. A
// payload of up to 65536 bytes goes out in a single write of the whole frame.
void WebSocket::writeFrame(quint8 byte0, const QByteArray &payload)
{
    Q_D(WebSocket);
    if (!d->m_pSocket) {
        qWarning() << "WebSocket::write: null socket";
        return;
    }
    WebSocketDataFrame frame(d->m_mode == ClientMode ? 1 : 0);
    frame.m_byte0 = byte0;
    frame.setPayload(payload.constData(), quint64(payload.size()));
    if (payload.size() <= s_iWritePiece) {
        d->m_pSocket->write(frame.write());
        return;
    }
    // A large frame goes out in pieces: no second whole copy of the message is made, and the
    // device's own buffer grows by pieces it can recycle.
    d->m_pSocket->write(frame.header());
    // One buffer is reused for every piece. Example: a 200,000-byte payload goes out as the
    // header, then pieces of 65536, 65536, 65536 and 3392 bytes.
    QByteArray piece(s_iWritePiece, Qt::Uninitialized);
    for (int offset = 0; offset < payload.size(); offset += s_iWritePiece) {
        const int length = qMin(s_iWritePiece, payload.size() - offset);
        // Each piece is masked with the key drawn by header() just above, taken at the piece's
        // offset.
        frame.copyPayload(piece.data(), quint64(offset), quint64(length));
        d->m_pSocket->write(piece.constData(), length);
    }
}

void WebSocket::write(const QByteArray &message)
{
    Q_D(WebSocket);
    // 0x81 is FIN plus Text. 0xc1 below adds RSV1 to mark the payload as compressed.
    if (!d->m_deflate.m_bEnabled) {
        writeFrame(0x81, message);
        return;
    }
    bool bOk = false;
    const QByteArray payload = d->m_deflate.deflate(message, &bOk);
    if (!bOk) {
        // Sending nothing in its place would lose the message without a word.
        qWarning() << "WebSocket::write: compression of a message of" << message.size() << "bytes failed";
        failWithClose(s_iCloseInternalError, QStringLiteral("compression failed"));
        return;
    }
    writeFrame(0xc1, payload);
}

void WebSocket::sendClose(const QString &reason)
{
    Q_D(WebSocket);
    // Only an Open endpoint sends, so a second call, or a call after the peer's Close, sends
    // nothing. After this, receiveFrames keeps reading until the peer's Close arrives.
    if (d->m_state != Open)
        return;
    d->m_state = CloseSent;
    writeFrame(0x88, closePayload(s_iCloseInternalError, reason));
}

// Fails the connection after telling the peer why.
void WebSocket::failWithClose(quint16 code, const QString &reason)
{
    Q_D(WebSocket);
    // A Close is only sent while Open on an open device; the failure below happens in every case.
    if (d->m_state == Open && d->m_pSocket && d->m_pSocket->isOpen()) {
        d->m_state = CloseSent;
        writeFrame(0x88, closePayload(code, reason));
        // Flushed before fail_websocket_connection closes the device, so the Close bytes are
        // handed on first. Only QAbstractSocket devices are flushed.
        if (auto *pSocket = qobject_cast<QAbstractSocket *>(d->m_pSocket.data()))
            pSocket->flush();
    }
    fail_websocket_connection();
}

void WebSocket::fail_websocket_connection()
{
    Q_D(WebSocket);
    qWarning() << "WebSocket::fail_websocket_connection: begin";
    // The flag stops receiveFrames and makes it drop the buffer; close() then shuts the device
    // without sending a Close frame.
    d->m_bFailed = true;
    close();
    qWarning() << "WebSocket::fail_websocket_connection: end";
}
