#ifndef FUZZ_STRICTFRAMING_H
#define FUZZ_STRICTFRAMING_H

// A reader of whole HTTP/1.1 byte streams, written apart from the library's incremental readers,
// that finds where each message and its body end. The fuzz targets hold what the library's readers
// deliver, in whatever pieces the bytes arrive, against it: a reader that ends a body elsewhere
// would let a message hide inside another.

#include "httpmessage.h"
#include "qhttpheader.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <climits>
#include <cstdlib>

namespace StrictFraming {

struct Message
{
    QString qsMethod;      // requests
    QString qsPath;        // requests
    int iStatus = 0;       // responses
    QByteArray qbaBody;
};

// The line at *p_piPos up to and including its LF; false when the bytes end before one.
inline bool takeLine(const QByteArray &p_qbaData, int *p_piPos, QByteArray *p_pqbaLine)
{
    const int iEnd = p_qbaData.indexOf('\n', *p_piPos);
    if (iEnd < 0)
        return false;
    *p_pqbaLine = p_qbaData.mid(*p_piPos, iEnd + 1 - *p_piPos);
    *p_piPos = iEnd + 1;
    return true;
}

inline bool isEmptyLine(const QByteArray &p_qbaLine)
{
    return p_qbaLine == "\r\n" || p_qbaLine == "\n";
}

// Hexadecimal digits with optional white space around them, extensions after ";".
inline bool chunkSize(const QByteArray &p_qbaLine, qint64 *p_piSize)
{
    const int iExtension = p_qbaLine.indexOf(';');
    const QByteArray digits = (iExtension < 0 ? p_qbaLine : p_qbaLine.left(iExtension)).trimmed();
    if (digits.isEmpty())
        return false;
    qint64 iSize = 0;
    for (const char c : digits) {
        const int iDigit = (c >= '0' && c <= '9') ? c - '0'
                : (c >= 'a' && c <= 'f')          ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')          ? c - 'A' + 10
                                                  : -1;
        if (iDigit < 0 || iSize > (LLONG_MAX - iDigit) / 16)
            return false;
        iSize = iSize * 16 + iDigit;
    }
    *p_piSize = iSize;
    return true;
}

// A chunked body from *p_piPos through its trailer section; false when it is malformed or cut short.
inline bool takeChunked(const QByteArray &p_qbaData, int *p_piPos, QByteArray *p_pqbaBody)
{
    QByteArray line;
    for (;;) {
        qint64 iSize = 0;
        if (!takeLine(p_qbaData, p_piPos, &line) || !chunkSize(line, &iSize))
            return false;
        if (iSize == 0)
            break;
        if (iSize > p_qbaData.size() - *p_piPos - 2 || p_qbaData.mid(*p_piPos + int(iSize), 2) != "\r\n")
            return false;
        *p_pqbaBody += p_qbaData.mid(*p_piPos, int(iSize));
        *p_piPos += int(iSize) + 2;
    }
    while (takeLine(p_qbaData, p_piPos, &line)) {
        if (isEmptyLine(line))
            return true;
    }
    return false;
}

inline bool takeFixed(const QByteArray &p_qbaData, int *p_piPos, qint64 p_iLength, QByteArray *p_pqbaBody)
{
    if (p_iLength > p_qbaData.size() - *p_piPos)
        return false;
    *p_pqbaBody = p_qbaData.mid(*p_piPos, int(p_iLength));
    *p_piPos += int(p_iLength);
    return true;
}

inline bool holdsLineEndOrNul(const QString &p_qsText)
{
    for (const QChar c : p_qsText) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c.unicode() == 0)
            return true;
    }
    return false;
}

// Aborts when a field of the head holds a CR, an LF or a NUL.
inline void checkFields(const QHttpHeader &p_head)
{
    const QList<QPair<QString, QString>> pairs = p_head.values();
    for (const auto &pair : pairs) {
        if (holdsLineEndOrNul(pair.first) || holdsLineEndOrNul(pair.second))
            std::abort();
    }
}

// The requests a server may take from the bytes, in order, up to the first one it must refuse or
// after which it must close.
inline QList<Message> requests(const QByteArray &p_qbaData)
{
    QList<Message> result;
    int iPos = 0;
    QByteArray line;
    for (;;) {
        line.clear();
        while (takeLine(p_qbaData, &iPos, &line) && isEmptyLine(line)) {
        }
        if (line.isEmpty() || isEmptyLine(line))
            return result;
        QByteArray qbaHead = line;
        bool bEnded = false;
        while (!bEnded && takeLine(p_qbaData, &iPos, &line)) {
            bEnded = isEmptyLine(line);
            if (!bEnded)
                qbaHead += line;
        }
        if (!bEnded)
            return result;
        const QHttpRequestHeader head(QString::fromLatin1(qbaHead.constData(), qbaHead.size()));
        if (!head.isValid())
            return result;
        checkFields(head);
        Message message { head.method(), head.path(), 0, QByteArray() };
        const QStringList codings = head.allValues(QStringLiteral("transfer-encoding"));
        if (!codings.isEmpty()) {
            const QString qsCodings = codings.join(QLatin1Char(',')).trimmed();
            const bool bChunkedOnly = qsCodings.compare(QLatin1String("chunked"), Qt::CaseInsensitive) == 0;
            if (!bChunkedOnly || !takeChunked(p_qbaData, &iPos, &message.qbaBody))
                return result;
            result << message;
            // Framed twice, or chunked from a peer that knows no chunked coding: nothing after it counts.
            if (head.hasContentLength() || (head.majorVersion() == 1 && head.minorVersion() == 0))
                return result;
            continue;
        }
        qint64 iLength = -1;
        if (!HttpMessage::parseContentLength(head, &iLength)
            || !takeFixed(p_qbaData, &iPos, qMax<qint64>(iLength, 0), &message.qbaBody))
            return result;
        result << message;
    }
}

// One exchange of a client that reads heads to CR LF CR LF: interim responses are passed over (at
// most 32), a Content-Length of 1 or more frames the body, else a chunked coding, else there is no
// body. False when the response is malformed or cut short.
inline bool response(const QByteArray &p_qbaData, int *p_piPos, const QString &p_qsMethod, Message *p_pMessage)
{
    for (int iInterim = 0; iInterim <= 32; ++iInterim) {
        const int iEnd = p_qbaData.indexOf("\r\n\r\n", *p_piPos);
        if (iEnd < 0)
            return false;
        const QByteArray qbaHead = p_qbaData.mid(*p_piPos, iEnd + 4 - *p_piPos);
        *p_piPos = iEnd + 4;
        const QHttpResponseHeader head(QString::fromUtf8(qbaHead.constData(), qbaHead.size()));
        if (!head.isValid())
            return false;
        checkFields(head);
        if (HttpMessage::isInterimResponse(head.statusCode()))
            continue;
        p_pMessage->iStatus = head.statusCode();
        p_pMessage->qbaBody.clear();
        if (HttpMessage::responseHasNoBody(p_qsMethod, head.statusCode()))
            return true;
        qint64 iLength = 0;
        if (head.hasContentLength() && !HttpMessage::parseContentLength(head, &iLength))
            return false;
        if (iLength >= 1)
            return takeFixed(p_qbaData, p_piPos, iLength, &p_pMessage->qbaBody);
        if (head.value(QStringLiteral("transfer-encoding")).toLower().contains(QLatin1String("chunked")))
            return takeChunked(p_qbaData, p_piPos, &p_pMessage->qbaBody);
        return true;
    }
    return false;
}

} // namespace StrictFraming

#endif
