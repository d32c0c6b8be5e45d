#ifndef COMMON4_HTTPHEADER_H
#define COMMON4_HTTPHEADER_H

#include <QString>
#include <QStringList>

class QHttpHeader;
class QHttpRequestHeader;

// Reads header fields whose value is a comma-separated list of tokens ("Connection", "Upgrade",
// "Sec-WebSocket-Extensions") from one head: a private copy of a request head, or a head that
// the caller keeps alive. Every read goes to the head afresh.
class HttpHeader
{
public:
    explicit HttpHeader(const QHttpRequestHeader &p_request);
    HttpHeader(QHttpHeader *p_pHead, bool p_bOwns);
    virtual ~HttpHeader();
    HttpHeader(const HttpHeader &) = delete;
    HttpHeader &operator=(const HttpHeader &) = delete;

    // The list elements of every field named p_qsKey, trimmed, empty ones dropped, in order.
    QStringList values(const QString &p_qsKey) const;
    // Whether values(p_qsKey) holds p_qsValue as a whole element, without regard to case.
    bool hasValue(const QString &p_qsKey, const QString &p_qsValue) const;
    // The whole value of the first field named p_qsKey, untouched; a null text when there is none.
    QString value(const QString &p_qsKey) const;
    int majorVersion() const;
    int minorVersion() const;

private:
    QHttpHeader *const m_pHead;
    const bool m_bOwns;
};

#endif
