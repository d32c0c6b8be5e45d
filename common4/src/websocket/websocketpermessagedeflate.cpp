/*
 * Holds the negotiated permessage-deflate parameters (RFC 7692) and one zlib stream each way.
 * parse reads them from a Sec-WebSocket-Extensions field and writeExtensionHeader writes them
 * back. Each side compresses with its own parameters and decompresses with the peer's, chosen by
 * mode. Each stream is set up on first use and kept across messages unless no_context_takeover
 * applies. A stream is ended on a failure or a stream end, so the next message starts a new one.
 */
#include "websocketpermessagedeflate.h"

#include "httpheader.h"
#include "qhttpheader.h"
#include "websocket_p.h"

#include <QDebug>

namespace {

// Lowercase literals. readParameter lowercases received names before comparing, so names match in
// any case.
const char s_szExtensionName[] = "permessage-deflate";
const char s_szServerNoContextTakeover[] = "server_no_context_takeover";
const char s_szClientNoContextTakeover[] = "client_no_context_takeover";
const char s_szServerMaxWindowBits[] = "server_max_window_bits";
const char s_szClientMaxWindowBits[] = "client_max_window_bits";
// The empty stored block that ends a sync flush; the sender cuts it, the receiver puts it back.
const char s_szFlushTail[] = "\x00\x00\xff\xff";
const int s_iFlushTailSize = 4;
// zlib cannot set up a raw deflate stream with the smallest window the extension allows.
const int s_iSmallestCompressorWindow = 9;

// A parameter value as RFC 7692 allows it: a token or a quoted string.
QString unquoted(const QString &p_qsValue)
{
    // Example: "\"10\"" gives 10, and a backslash keeps the character after it, so "\"1\\5\""
    // gives 15. A value without surrounding quotes is returned as it is.
    if (p_qsValue.size() < 2 || !p_qsValue.startsWith(QLatin1Char('"')) || !p_qsValue.endsWith(QLatin1Char('"')))
        return p_qsValue;
    QString text;
    const QString inner = p_qsValue.mid(1, p_qsValue.size() - 2);
    for (int i = 0; i < inner.size(); ++i) {
        if (inner.at(i) == QLatin1Char('\\') && i + 1 < inner.size())
            ++i;
        text += inner.at(i);
    }
    return text;
}

// The parts of a list split at p_separator, each trimmed, empty ones dropped.
QStringList trimmedParts(const QString &p_qsText, QChar p_separator)
{
    QStringList parts;
    const QStringList pieces = p_qsText.split(p_separator);
    for (const QString &piece : pieces) {
        const QString part = piece.trimmed();
        if (!part.isEmpty())
            parts << part;
    }
    return parts;
}

bool parseWindowBits(const QString &p_qsValue, int *p_piBits)
{
    // Accepts only one or two decimal digits with a value from 8 to 15. "08" gives 8, while "+9",
    // "7" and "16" are refused.
    if (p_qsValue.isEmpty() || p_qsValue.size() > 2)
        return false;
    for (const QChar unit : p_qsValue) {
        if (unit < QLatin1Char('0') || unit > QLatin1Char('9'))
            return false;
    }
    const int iBits = p_qsValue.toInt();
    if (iBits < 8 || iBits > 15)
        return false;
    *p_piBits = iBits;
    return true;
}

} // namespace

WebSocketPerMessageDeflate::WebSocketPerMessageDeflate(WebSocket::Mode p_mode)
    : m_mode(p_mode), m_pDeflateStream(new z_stream()), m_pInflateStream(new z_stream())
{
    // The streams are allocated once here; reset() only ends and marks them, and the defaults are
    // set there.
    reset();
}

WebSocketPerMessageDeflate::~WebSocketPerMessageDeflate()
{
    endDeflate();
    endInflate();
}

void WebSocketPerMessageDeflate::endDeflate()
{
    if (m_bDeflateInitialised)
        KOVZlib::deflateEnd(m_pDeflateStream.get());
    m_bDeflateInitialised = false;
}

void WebSocketPerMessageDeflate::endInflate()
{
    if (m_bInflateInitialised)
        KOVZlib::inflateEnd(m_pInflateStream.get());
    m_bInflateInitialised = false;
}

void WebSocketPerMessageDeflate::reset()
{
    endDeflate();
    endInflate();
    // Client mode starts enabled so its request offers the extension; server mode stays off until
    // parse finds an offer. Both streams have just been ended, so the next deflate or inflate sets
    // up new ones.
    m_bEnabled = m_mode == WebSocket::ClientMode;
    m_bServerNoContextTakeover = false;
    m_bClientNoContextTakeover = false;
    m_iServerMaxWindowBits = 15;
    m_iClientMaxWindowBits = 15;
}

bool WebSocketPerMessageDeflate::compressorRestarts() const
{
    // A client compresses under client_no_context_takeover and client_max_window_bits, and
    // decompresses under the server_ ones; a server does the reverse.
    return m_mode == WebSocket::ClientMode ? m_bClientNoContextTakeover : m_bServerNoContextTakeover;
}

int WebSocketPerMessageDeflate::compressorWindowBits() const
{
    return m_mode == WebSocket::ClientMode ? m_iClientMaxWindowBits : m_iServerMaxWindowBits;
}

bool WebSocketPerMessageDeflate::decompressorRestarts() const
{
    return m_mode == WebSocket::ClientMode ? m_bServerNoContextTakeover : m_bClientNoContextTakeover;
}

int WebSocketPerMessageDeflate::decompressorWindowBits() const
{
    return m_mode == WebSocket::ClientMode ? m_iServerMaxWindowBits : m_iClientMaxWindowBits;
}

void WebSocketPerMessageDeflate::writeExtensionHeader(QHttpHeader &p_head) const
{
    // Only parameters that differ from the defaults are written, joined by ';' without spaces,
    // e.g. "permessage-deflate;client_no_context_takeover;server_max_window_bits=10". Nothing is
    // written while disabled.
    if (!m_bEnabled)
        return;
    QStringList parts { QLatin1String(s_szExtensionName) };
    if (m_bClientNoContextTakeover)
        parts << QLatin1String(s_szClientNoContextTakeover);
    if (m_bServerNoContextTakeover)
        parts << QLatin1String(s_szServerNoContextTakeover);
    if (m_iClientMaxWindowBits < 15)
        parts << QLatin1String(s_szClientMaxWindowBits) + QLatin1Char('=') + QString::number(m_iClientMaxWindowBits);
    if (m_iServerMaxWindowBits < 15)
        parts << QLatin1String(s_szServerMaxWindowBits) + QLatin1Char('=') + QString::number(m_iServerMaxWindowBits);
    p_head.addValue(QStringLiteral("Sec-WebSocket-Extensions"), parts.join(QLatin1Char(';')));
}

// Applies one parameter of the extension element; false for a duplicate or a bad value.
bool WebSocketPerMessageDeflate::readParameter(const QString &p_qsName, const QString &p_qsValue,
                                               QStringList *p_pSeen)
{
    const QString name = p_qsName.toLower();
    bool *pbFlag = nullptr;
    int *piBits = nullptr;
    if (name == QLatin1String(s_szServerNoContextTakeover))
        pbFlag = &m_bServerNoContextTakeover;
    else if (name == QLatin1String(s_szClientNoContextTakeover))
        pbFlag = &m_bClientNoContextTakeover;
    else if (name == QLatin1String(s_szServerMaxWindowBits))
        piBits = &m_iServerMaxWindowBits;
    else if (name == QLatin1String(s_szClientMaxWindowBits))
        piBits = &m_iClientMaxWindowBits;
    else
        return true;

    // p_pSeen holds lowercased names, so the same parameter twice in different case counts as a
    // duplicate.
    if (p_pSeen->contains(name)) {
        const QByteArray text = "WebSocketPerMessageDeflate::parse: duplicate parameter: " + name.toLatin1();
        qWarning() << text.constData();
        return false;
    }
    *p_pSeen << name;
    // A flag parameter is set whatever value comes with it.
    if (pbFlag) {
        *pbFlag = true;
        return true;
    }
    // A window-bits parameter without a value keeps the current bits (15 after reset()). A value
    // replaces them only when it passes parseWindowBits.
    if (!p_qsValue.isEmpty() && !parseWindowBits(p_qsValue, piBits)) {
        const QByteArray text = "WebSocketPerMessageDeflate::parse: wrong parameter value " + name.toLatin1() + '=';
        qWarning() << text.constData() << p_qsValue;
        return false;
    }
    return true;
}

// Uses the first Sec-WebSocket-Extensions element whose first token is permessage-deflate and
// ignores later ones. When no such element exists, the extension is disabled and true is returned.
// False means a duplicate or bad parameter, or a window the client cannot compress with.
bool WebSocketPerMessageDeflate::parse(const HttpHeader &p_head)
{
    const QStringList elements = p_head.values(QStringLiteral("Sec-WebSocket-Extensions"));
    QStringList parameters;
    bool bFound = false;
    for (const QString &element : elements) {
        parameters = trimmedParts(element, QLatin1Char(';'));
        if (!parameters.isEmpty() && parameters.first().compare(QLatin1String(s_szExtensionName), Qt::CaseInsensitive) == 0) {
            bFound = true;
            break;
        }
    }
    m_bEnabled = bFound;
    if (!bFound)
        return true;

    QStringList seen;
    for (int i = 1; i < parameters.size(); ++i) {
        // Each parameter is split at '='. pieces.value(1) is empty when there is no '=', and a
        // parameter made only of '=' and spaces is skipped.
        const QStringList pieces = trimmedParts(parameters.at(i), QLatin1Char('='));
        if (pieces.isEmpty())
            continue;
        if (!readParameter(pieces.at(0), unquoted(pieces.value(1)), &seen))
            return false;
    }

    // Example: a server offered server_max_window_bits=8 would have to compress with 8 bits, so it
    // declines through reset(), which switches the extension off in server mode. A client answered
    // with client_max_window_bits=8 fails the handshake instead.
    if (compressorWindowBits() < s_iSmallestCompressorWindow) {
        if (m_mode == WebSocket::ClientMode) {
            qWarning() << "WebSocketPerMessageDeflate::parse: cannot compress with client_max_window_bits="
                       << m_iClientMaxWindowBits;
            return false;
        }
        if (g_bDebugWebSocket)
            qDebug() << "WebSocketPerMessageDeflate::parse: offer with server_max_window_bits="
                     << m_iServerMaxWindowBits << "declined";
        reset();
    }
    return true;
}

QByteArray WebSocketPerMessageDeflate::deflate(const QByteArray &p_qbaMessage, bool *p_pbOk)
{
    if (p_pbOk)
        *p_pbOk = true;
    if (!m_bEnabled)
        return p_qbaMessage;

    // A new stream per message under no_context_takeover; otherwise one stream keeps its window
    // across messages.
    if (!m_bDeflateInitialised || compressorRestarts()) {
        endDeflate();
        m_bDeflateInitialised = KOVZlib::initDeflate(m_pDeflateStream.get(), true, 9, compressorWindowBits());
    }
    KOVZlib::Result result = KOVZlib::Failure;
    QByteArray out;
    if (m_bDeflateInitialised)
        out = KOVZlib::deflateDirect(m_pDeflateStream.get(), p_qbaMessage, Z_SYNC_FLUSH, false, &result);
    // On failure the stream is ended so the next message starts a new one, and the caller gets an
    // empty array and false.
    if (result != KOVZlib::Success) {
        endDeflate();
        if (p_pbOk)
            *p_pbOk = false;
        return QByteArray();
    }

    // The sync-flush tail is removed as the extension requires. Otherwise a zero byte is appended
    // unless the output already ends with one.
    if (out.endsWith(QByteArray::fromRawData(s_szFlushTail, s_iFlushTailSize)))
        out.chop(s_iFlushTailSize);
    else if (!out.endsWith('\0'))
        out.append('\0');
    if (g_bDebugWebSocket)
        qDebug() << "WebSocketPerMessageDeflate::deflate: size=" << p_qbaMessage.size() << "compressed=" << out.size();
    return out;
}

QByteArray WebSocketPerMessageDeflate::inflate(const QByteArray &p_qbaPayload, qint64 p_iMaxSize,
                                               KOVZlib::Result *p_pResult)
{
    if (p_pResult)
        *p_pResult = KOVZlib::Success;
    // While disabled, the payload is returned unchanged with Success.
    if (!m_bEnabled)
        return p_qbaPayload;

    if (!m_bInflateInitialised || decompressorRestarts()) {
        endInflate();
        m_bInflateInitialised = KOVZlib::initInflate(m_pInflateStream.get(), true, decompressorWindowBits());
    }
    KOVZlib::Result result = KOVZlib::Failure;
    QByteArray out;
    if (m_bInflateInitialised) {
        // A copy is made because the flush tail is appended to the input.
        QByteArray input = p_qbaPayload;
        input.append(s_szFlushTail, s_iFlushTailSize);
        // p_iMaxSize goes to the decompressor, so an oversized result ends as OutputLimit, which
        // completeMessage checks.
        out = KOVZlib::inflateDirect(m_pInflateStream.get(), input, false, &result, p_iMaxSize);
    }
    if (result == KOVZlib::StreamEnd) {
        // The peer ended its deflate stream (BFINAL): the next message starts a new one.
        endInflate();
        result = KOVZlib::Success;
    } else if (result != KOVZlib::Success) {
        endInflate();
    }
    if (p_pResult)
        *p_pResult = result;
    if (g_bDebugWebSocket)
        qDebug() << "WebSocketPerMessageDeflate::inflate: compressed=" << p_qbaPayload.size() << "size=" << out.size();
    return out;
}
