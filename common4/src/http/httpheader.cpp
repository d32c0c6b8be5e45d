/*
 * Reads comma-separated list fields from one HTTP head that is held by pointer. The request
 * constructor copies the given head onto the heap and owns the copy. The pointer constructor owns
 * its head only when p_bOwns is true, and the destructor deletes only an owned head. Every reader
 * gives an empty list, a null text or version 0 when the pointer is null.
 */
#include "httpheader.h"

#include "qhttpheader.h"

HttpHeader::HttpHeader(const QHttpRequestHeader &p_request)
    : m_pHead(new QHttpRequestHeader(p_request)), m_bOwns(true)
{
}

HttpHeader::HttpHeader(QHttpHeader *p_pHead, bool p_bOwns) : m_pHead(p_pHead), m_bOwns(p_bOwns)
{
}

HttpHeader::~HttpHeader()
{
    if (m_bOwns)
        delete m_pHead;
}

QStringList HttpHeader::values(const QString &p_qsKey) const
{
    QStringList result;
    if (!m_pHead)
        return result;
    const QStringList fields = m_pHead->allValues(p_qsKey);
    for (const QString &field : fields) {
        // For example, the fields "keep-alive, Upgrade" and "upgrade" give the elements
        // keep-alive, Upgrade and upgrade.
        const QStringList pieces = field.split(QLatin1Char(','));
        for (const QString &piece : pieces) {
            const QString element = piece.trimmed();
            if (!element.isEmpty())
                result << element;
        }
    }
    return result;
}

bool HttpHeader::hasValue(const QString &p_qsKey, const QString &p_qsValue) const
{
    const QStringList elements = values(p_qsKey);
    for (const QString &element : elements) {
        if (element.compare(p_qsValue, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString HttpHeader::value(const QString &p_qsKey) const
{
    return m_pHead ? m_pHead->value(p_qsKey) : QString();
}

int HttpHeader::majorVersion() const
{
    return m_pHead ? m_pHead->majorVersion() : 0;
}

int HttpHeader::minorVersion() const
{
    return m_pHead ? m_pHead->minorVersion() : 0;
}
