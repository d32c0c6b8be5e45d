/*
 * Stateless HTTP/1.1 helpers shared by the socket's reading and writing paths. The status checks
 * work on plain integers. parseContentLength checks every Content-Length field and writes its out
 * parameter only on success. loggableHead masks credential values line by line.
 */
#include "httpmessage.h"

#include <QList>
#include <QStringList>

#include <climits>

namespace HttpMessage {

bool isInterimResponse(int p_iStatusCode)
{
    return p_iStatusCode >= 100 && p_iStatusCode < 200 && p_iStatusCode != 101;
}

bool responseHasNoBody(const QString &p_qsRequestMethod, int p_iStatusCode)
{
    if (p_qsRequestMethod == QLatin1String("HEAD"))
        return true;
    if ((p_iStatusCode >= 100 && p_iStatusCode < 200) || p_iStatusCode == 204 || p_iStatusCode == 304)
        return true;
    return p_qsRequestMethod == QLatin1String("CONNECT") && p_iStatusCode >= 200 && p_iStatusCode < 300;
}

bool parseContentLength(const QHttpHeader &p_head, qint64 *p_piLength)
{
    const QStringList values = p_head.allValues(QStringLiteral("content-length"));
    // -1 survives only when there is no field at all. A repeated field must give the same number:
    // "5" twice gives 5, while "5" then "6" fails.
    qint64 iLength = -1;
    for (const QString &value : values) {
        const QString digits = value.trimmed();
        if (digits.isEmpty())
            return false;
        qint64 iValue = 0;
        for (const QChar unit : digits) {
            // The bound is tested before each digit is added. (LLONG_MAX - 9) / 10 is the largest
            // value that still takes any digit without passing LLONG_MAX.
            if (unit < QLatin1Char('0') || unit > QLatin1Char('9') || iValue > (LLONG_MAX - 9) / 10)
                return false;
            iValue = iValue * 10 + (unit.unicode() - '0');
        }
        if (iLength >= 0 && iValue != iLength)
            return false;
        iLength = iValue;
    }
    *p_piLength = iLength;
    return true;
}

QString loggableHead(const QByteArray &p_qbaHead)
{
    static const QList<QByteArray> s_secretKeys { "authorization", "proxy-authorization", "cookie", "set-cookie" };
    QList<QByteArray> lines = p_qbaHead.split('\n');
    for (QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon > 0 && s_secretKeys.contains(line.left(colon).trimmed().toLower()))
            line = line.left(colon) + ": ******" + (line.endsWith('\r') ? "\r" : "");
    }
    return QString::fromUtf8(lines.join('\n'));
}

} // namespace HttpMessage
