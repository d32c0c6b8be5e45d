#ifndef COMMON4_QHTTPHEADER_H
#define COMMON4_QHTTPHEADER_H

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class QHttpHeaderPrivate;
class QHttpRequestHeaderPrivate;
class QHttpResponseHeaderPrivate;

// An HTTP message head: ordered key/value pairs whose keys compare without regard to case, and a
// validity flag. Copies are deep: every head owns its own record.
class QHttpHeader
{
public:
    virtual ~QHttpHeader();

    bool isValid() const;
    // Why the last parse failed ("forbidden byte 0x00", "white space before the colon", ...); empty
    // when none did.
    QString errorString() const;

    QList<QPair<QString, QString>> values() const;
    QString value(const QString &p_qsKey) const;
    QStringList allValues(const QString &p_qsKey) const;
    bool hasKey(const QString &p_qsKey) const;
    void addValue(const QString &p_qsKey, const QString &p_qsValue);
    void setValue(const QString &p_qsKey, const QString &p_qsValue);

    bool hasContentLength() const;
    uint contentLength() const;
    void setContentLength(int p_iLength);
    void setContentType(const QString &p_qsType);

    virtual QString toString() const;
    virtual int majorVersion() const = 0;
    virtual int minorVersion() const = 0;

    // Parses a whole head (the start line and the fields); false when a line does not parse, and at
    // once, before any line, when the text holds a control character other than a tab or a CR or LF
    // that is not the line end the first line chose: such a character would end up inside a name
    // or value, where another reader of the same bytes sees a line end.
    bool parse(const QString &p_qsText);

protected:
    explicit QHttpHeader(QHttpHeaderPrivate *p_pRecord);
    QHttpHeader(const QHttpHeader &) = delete;
    QHttpHeader &operator=(const QHttpHeader &) = delete;

    virtual bool parseLine(const QString &p_qsLine, int p_iNumber);
    void setValid(bool p_bValid);

    QHttpHeaderPrivate *d_ptr;
};

class QHttpRequestHeader : public QHttpHeader
{
public:
    QHttpRequestHeader();
    QHttpRequestHeader(const QString &p_qsMethod, const QString &p_qsPath, int p_iMajor = 1, int p_iMinor = 1);
    explicit QHttpRequestHeader(const QString &p_qsText);
    QHttpRequestHeader(const QHttpRequestHeader &p_other);
    QHttpRequestHeader &operator=(const QHttpRequestHeader &p_other);

    QString method() const;
    QString path() const;

    QString toString() const override;
    int majorVersion() const override;
    int minorVersion() const override;

protected:
    bool parseLine(const QString &p_qsLine, int p_iNumber) override;

private:
    QHttpRequestHeaderPrivate *record() const;
};

class QHttpResponseHeader : public QHttpHeader
{
public:
    QHttpResponseHeader();
    QHttpResponseHeader(int p_iCode, const QString &p_qsReasonPhrase = QString(), int p_iMajor = 1, int p_iMinor = 1);
    explicit QHttpResponseHeader(const QString &p_qsText);
    QHttpResponseHeader(const QHttpResponseHeader &p_other);
    QHttpResponseHeader &operator=(const QHttpResponseHeader &p_other);

    int statusCode() const;
    QString reasonPhrase() const;
    void setStatusLine(int p_iCode, const QString &p_qsReasonPhrase = QString(), int p_iMajor = 1, int p_iMinor = 1);

    QString toString() const override;
    int majorVersion() const override;
    int minorVersion() const override;

protected:
    bool parseLine(const QString &p_qsLine, int p_iNumber) override;

private:
    QHttpResponseHeaderPrivate *record() const;
};

#endif
