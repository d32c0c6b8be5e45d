#ifndef COMMON4_QHTTPHEADER_P_H
#define COMMON4_QHTTPHEADER_P_H

#include "qhttpheader.h"

class QHttpHeaderPrivate
{
public:
    explicit QHttpHeaderPrivate(QHttpHeader *p_pOwner) : m_pOwner(p_pOwner) {}
    QHttpHeaderPrivate(const QHttpHeaderPrivate &) = delete;
    virtual ~QHttpHeaderPrivate() = default;

    // Copies the contents; a record stays with the head that owns it. The records of the request
    // and response heads copy their own fields after these.
    QHttpHeaderPrivate &operator=(const QHttpHeaderPrivate &p_other)
    {
        m_values = p_other.m_values;
        m_bValid = p_other.m_bValid;
        m_qsError = p_other.m_qsError;
        return *this;
    }

    QList<QPair<QString, QString>> m_values;
    bool m_bValid = true;
    QString m_qsError;                  // why the last parse failed; empty when none did
    QHttpHeader *m_pOwner;
};

class QHttpRequestHeaderPrivate : public QHttpHeaderPrivate
{
public:
    using QHttpHeaderPrivate::QHttpHeaderPrivate;

    QString m_qsMethod;
    QString m_qsPath;
    int m_iMajorVersion = 1;
    int m_iMinorVersion = 1;
};

class QHttpResponseHeaderPrivate : public QHttpHeaderPrivate
{
public:
    using QHttpHeaderPrivate::QHttpHeaderPrivate;

    int m_iStatusCode = 0;
    QString m_qsReasonPhrase;
    int m_iMajorVersion = 1;
    int m_iMinorVersion = 1;
};

#endif
