#include "qhttpheader.h"

#include "qhttpheader_p.h"

namespace {

// Every head this file writes uses CR LF, whichever line end the parsed text had.
const QString s_qsCrLf = QStringLiteral("\r\n");

bool isAsciiDigit(QChar p_char)
{
    return p_char >= QLatin1Char('0') && p_char <= QLatin1Char('9');
}

// "HTTP/" followed by digit, "." and digit at the start of the text.
bool hasVersionPrefix(const QString &p_qsText)
{
    return p_qsText.size() >= 8 && p_qsText.startsWith(QLatin1String("HTTP/")) && isAsciiDigit(p_qsText.at(5))
            && p_qsText.at(6) == QLatin1Char('.') && isAsciiDigit(p_qsText.at(7));
}

int digitValue(QChar p_char)
{
    // Meaningful only after isAsciiDigit has passed: '7' gives 7.
    return p_char.unicode() - '0';
}

bool usesCrLf(const QString &p_qsText)
{
    const int firstLineFeed = p_qsText.indexOf(QLatin1Char('\n'));
    // The first line decides the line end for the whole text: "GET / HTTP/1.1\r\nHost: a" counts
    // as CR LF. An LF at index 0 counts as LF only, which also keeps at(-1) from being read.
    return firstLineFeed > 0 && p_qsText.at(firstLineFeed - 1) == QLatin1Char('\r');
}

// The first character no head may hold, or -1: a control character other than a tab, a CR that does
// not end a line with the LF after it, and, when the first line ends in CR LF, an LF without a CR.
int forbiddenCharacter(const QString &p_qsText)
{
    const bool bCrLf = usesCrLf(p_qsText);
    const int iSize = p_qsText.size();
    for (int i = 0; i < iSize; ++i) {
        const ushort c = p_qsText.at(i).unicode();
        // After a CR LF first line, a later bare "\n" returns 0x0a. With LF lines, a CR passes
        // only right before an LF, so "a\rb" returns 0x0d.
        const bool bLineEnd = (c == '\r' && i + 1 < iSize && p_qsText.at(i + 1) == QLatin1Char('\n'))
                || (c == '\n' && (!bCrLf || p_qsText.at(i - 1) == QLatin1Char('\r')));
        // A tab passes anywhere; DEL (0x7f) never does.
        if ((c < 0x20 && c != '\t' && !bLineEnd) || c == 0x7f)
            return c;
    }
    return -1;
}

// Splits the trimmed text into its non-empty lines and folds continuation lines into the line before.
QStringList headLines(const QString &p_qsText)
{
    const bool bCrLf = usesCrLf(p_qsText);
    // trimmed removes line ends and blanks at both ends, and SkipEmptyParts drops the empty part
    // between two adjacent line ends.
    const QStringList parts = p_qsText.trimmed().split(bCrLf ? s_qsCrLf : QStringLiteral("\n"), Qt::SkipEmptyParts);

    QStringList lines;
    for (QString part : parts) {
        // With LF lines, a CR before the LF still belongs to the line end: folded into the line
        // before, it would stay inside a value.
        if (!bCrLf && part.endsWith(QLatin1Char('\r')))
            part.chop(1);
        if (part.isEmpty())
            continue;
        // A line starting with a blank continues the line before it, joined with one space: "X: a"
        // and " b" become "X: a b". A continuation with no line before it is dropped.
        if (part.at(0).isSpace()) {
            if (!lines.isEmpty())
                lines.last() += QLatin1Char(' ') + part.trimmed();
            continue;
        }
        lines << part;
    }
    return lines;
}

} // namespace

// QHttpHeader

QHttpHeader::QHttpHeader(QHttpHeaderPrivate *p_pRecord) : d_ptr(p_pRecord)
{
    // Every head starts valid; the default constructors of the subclasses then mark theirs invalid
    // until a parse or setStatusLine.
    d_ptr->m_bValid = true;
}

QHttpHeader::~QHttpHeader()
{
    // The base deletes the record, so subclasses must not; their record() casts this same pointer.
    delete d_ptr;
}

void QHttpHeader::setValid(bool p_bValid)
{
    d_ptr->m_bValid = p_bValid;
}

bool QHttpHeader::isValid() const
{
    return d_ptr->m_bValid;
}

QString QHttpHeader::errorString() const
{
    return d_ptr->m_qsError;
}

QList<QPair<QString, QString>> QHttpHeader::values() const
{
    return d_ptr->m_values;
}

QString QHttpHeader::value(const QString &p_qsKey) const
{
    // Keys compare in lower case and the first pair wins; allValues gives every match in order.
    const QString key = p_qsKey.toLower();
    for (const auto &pair : qAsConst(d_ptr->m_values)) {
        if (pair.first.toLower() == key)
            return pair.second;
    }
    return QString();
}

QStringList QHttpHeader::allValues(const QString &p_qsKey) const
{
    const QString key = p_qsKey.toLower();
    QStringList result;
    for (const auto &pair : qAsConst(d_ptr->m_values)) {
        if (pair.first.toLower() == key)
            result << pair.second;
    }
    return result;
}

bool QHttpHeader::hasKey(const QString &p_qsKey) const
{
    const QString key = p_qsKey.toLower();
    for (const auto &pair : qAsConst(d_ptr->m_values)) {
        if (pair.first.toLower() == key)
            return true;
    }
    return false;
}

void QHttpHeader::addValue(const QString &p_qsKey, const QString &p_qsValue)
{
    // Appends even when the key is present, so a repeated field keeps each of its values.
    d_ptr->m_values.append(qMakePair(p_qsKey, p_qsValue));
}

void QHttpHeader::setValue(const QString &p_qsKey, const QString &p_qsValue)
{
    const QString key = p_qsKey.toLower();
    // Replaces only the first matching pair and keeps that pair's key spelling; later pairs with
    // the same key stay as they are.
    for (auto &pair : d_ptr->m_values) {
        if (pair.first.toLower() == key) {
            pair.second = p_qsValue;
            return;
        }
    }
    addValue(p_qsKey, p_qsValue);
}

bool QHttpHeader::hasContentLength() const
{
    return hasKey(QStringLiteral("content-length"));
}

uint QHttpHeader::contentLength() const
{
    bool bOk = false;
    // A missing or non-numeric value, or one above the uint range, gives 0, the same as an
    // explicit length of 0; hasContentLength tells these apart.
    const uint length = value(QStringLiteral("content-length")).toUInt(&bOk, 10);
    return bOk ? length : 0;
}

void QHttpHeader::setContentLength(int p_iLength)
{
    setValue(QStringLiteral("content-length"), QString::number(p_iLength));
}

void QHttpHeader::setContentType(const QString &p_qsType)
{
    setValue(QStringLiteral("content-type"), p_qsType);
}

QString QHttpHeader::toString() const
{
    // An invalid head writes no fields; the subclasses still write their start line before this
    // text.
    if (!d_ptr->m_bValid)
        return QString();
    QString text;
    for (const auto &pair : qAsConst(d_ptr->m_values))
        text += pair.first + QLatin1String(": ") + pair.second + s_qsCrLf;
    return text;
}

bool QHttpHeader::parse(const QString &p_qsText)
{
    d_ptr->m_qsError.clear();
    // The text is screened before any line is read, so a rejected head gets no field from this
    // call.
    const int iForbidden = forbiddenCharacter(p_qsText);
    if (iForbidden >= 0) {
        // The character as two hex digits: a NUL gives "forbidden byte 0x00", DEL gives "forbidden
        // byte 0x7f".
        d_ptr->m_qsError = QStringLiteral("forbidden byte 0x%1").arg(iForbidden, 2, 16, QLatin1Char('0'));
        d_ptr->m_bValid = false;
        return false;
    }
    const QStringList lines = headLines(p_qsText);
    for (int i = 0; i < lines.size(); ++i) {
        if (!parseLine(lines.at(i), i)) {
            // parseLine may already have set a more exact message; the generic ones are used only
            // when it did not.
            if (d_ptr->m_qsError.isEmpty())
                d_ptr->m_qsError = i == 0 ? QStringLiteral("malformed start line")
                                          : QStringLiteral("malformed field line");
            d_ptr->m_bValid = false;
            return false;
        }
    }
    return true;
}

bool QHttpHeader::parseLine(const QString &p_qsLine, int)
{
    // The first colon splits name from value, so a value may hold colons: "Host: a:80" gives key
    // "Host" and value "a:80".
    const int colon = p_qsLine.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    // "Content-Length : 5" is read by some as a field of its own name, by others as Content-Length.
    if (colon > 0 && p_qsLine.at(colon - 1).isSpace()) {
        d_ptr->m_qsError = QStringLiteral("white space before the colon");
        return false;
    }
    addValue(p_qsLine.left(colon).trimmed(), p_qsLine.mid(colon + 1).trimmed());
    return true;
}

// QHttpRequestHeader

QHttpRequestHeader::QHttpRequestHeader() : QHttpHeader(new QHttpRequestHeaderPrivate(this))
{
    setValid(false);
}

QHttpRequestHeader::QHttpRequestHeader(const QString &p_qsMethod, const QString &p_qsPath, int p_iMajor,
                                       int p_iMinor)
    : QHttpHeader(new QHttpRequestHeaderPrivate(this))
{
    QHttpRequestHeaderPrivate *d = record();
    d->m_qsMethod = p_qsMethod;
    d->m_qsPath = p_qsPath;
    d->m_iMajorVersion = p_iMajor;
    d->m_iMinorVersion = p_iMinor;
}

QHttpRequestHeader::QHttpRequestHeader(const QString &p_qsText) : QHttpHeader(new QHttpRequestHeaderPrivate(this))
{
    // A text that fails to parse leaves the head invalid, with errorString telling why.
    parse(p_qsText);
}

QHttpRequestHeader::QHttpRequestHeader(const QHttpRequestHeader &p_other)
    : QHttpHeader(new QHttpRequestHeaderPrivate(this))
{
    *this = p_other;
}

// Each head keeps its own record; assignment copies the other head's record into it instead of
// sharing it.
QHttpRequestHeader &QHttpRequestHeader::operator=(const QHttpRequestHeader &p_other)
{
    *record() = *p_other.record();
    return *this;
}

QHttpRequestHeaderPrivate *QHttpRequestHeader::record() const
{
    return static_cast<QHttpRequestHeaderPrivate *>(d_ptr);
}

QString QHttpRequestHeader::method() const
{
    return record()->m_qsMethod;
}

QString QHttpRequestHeader::path() const
{
    return record()->m_qsPath;
}

int QHttpRequestHeader::majorVersion() const
{
    return record()->m_iMajorVersion;
}

int QHttpRequestHeader::minorVersion() const
{
    return record()->m_iMinorVersion;
}

QString QHttpRequestHeader::toString() const
{
    const QHttpRequestHeaderPrivate *d = record();
    return d->m_qsMethod + QLatin1Char(' ') + d->m_qsPath + QLatin1String(" HTTP/")
            + QString::number(d->m_iMajorVersion) + QLatin1Char('.') + QString::number(d->m_iMinorVersion) + s_qsCrLf
            + QHttpHeader::toString() + s_qsCrLf;
}

bool QHttpRequestHeader::parseLine(const QString &p_qsLine, int p_iNumber)
{
    if (p_iNumber != 0)
        return QHttpHeader::parseLine(p_qsLine, p_iNumber);

    QHttpRequestHeaderPrivate *d = record();
    // simplified collapses runs of blanks, so "GET  /a   HTTP/1.1" still splits into three tokens.
    const QStringList tokens = p_qsLine.simplified().split(QLatin1Char(' '));
    // Method and path are stored before the version is checked, so they stay set when the line
    // then fails.
    d->m_qsMethod = tokens.at(0);
    if (tokens.size() > 1)
        d->m_qsPath = tokens.at(1);
    if (tokens.size() < 3 || !hasVersionPrefix(tokens.at(2)))
        return false;
    // Only single-digit versions are read: "HTTP/1.1" gives 1 and 1, while "HTTP/10.1" fails
    // hasVersionPrefix.
    d->m_iMajorVersion = digitValue(tokens.at(2).at(5));
    d->m_iMinorVersion = digitValue(tokens.at(2).at(7));
    return true;
}

// QHttpResponseHeader

QHttpResponseHeader::QHttpResponseHeader() : QHttpHeader(new QHttpResponseHeaderPrivate(this))
{
    setValid(false);
}

QHttpResponseHeader::QHttpResponseHeader(int p_iCode, const QString &p_qsReasonPhrase, int p_iMajor, int p_iMinor)
    : QHttpHeader(new QHttpResponseHeaderPrivate(this))
{
    // setStatusLine also marks the head valid.
    setStatusLine(p_iCode, p_qsReasonPhrase, p_iMajor, p_iMinor);
}

QHttpResponseHeader::QHttpResponseHeader(const QString &p_qsText) : QHttpHeader(new QHttpResponseHeaderPrivate(this))
{
    parse(p_qsText);
}

QHttpResponseHeader::QHttpResponseHeader(const QHttpResponseHeader &p_other)
    : QHttpHeader(new QHttpResponseHeaderPrivate(this))
{
    *this = p_other;
}

QHttpResponseHeader &QHttpResponseHeader::operator=(const QHttpResponseHeader &p_other)
{
    *record() = *p_other.record();
    return *this;
}

QHttpResponseHeaderPrivate *QHttpResponseHeader::record() const
{
    return static_cast<QHttpResponseHeaderPrivate *>(d_ptr);
}

int QHttpResponseHeader::statusCode() const
{
    return record()->m_iStatusCode;
}

QString QHttpResponseHeader::reasonPhrase() const
{
    return record()->m_qsReasonPhrase;
}

void QHttpResponseHeader::setStatusLine(int p_iCode, const QString &p_qsReasonPhrase, int p_iMajor, int p_iMinor)
{
    QHttpResponseHeaderPrivate *d = record();
    d->m_iStatusCode = p_iCode;
    d->m_qsReasonPhrase = p_qsReasonPhrase;
    d->m_iMajorVersion = p_iMajor;
    d->m_iMinorVersion = p_iMinor;
    // This makes even a default-constructed head valid.
    setValid(true);
}

int QHttpResponseHeader::majorVersion() const
{
    return record()->m_iMajorVersion;
}

int QHttpResponseHeader::minorVersion() const
{
    return record()->m_iMinorVersion;
}

QString QHttpResponseHeader::toString() const
{
    const QHttpResponseHeaderPrivate *d = record();
    return QLatin1String("HTTP/") + QString::number(d->m_iMajorVersion) + QLatin1Char('.')
            + QString::number(d->m_iMinorVersion) + QLatin1Char(' ') + QString::number(d->m_iStatusCode)
            + QLatin1Char(' ') + d->m_qsReasonPhrase + s_qsCrLf + QHttpHeader::toString() + s_qsCrLf;
}

bool QHttpResponseHeader::parseLine(const QString &p_qsLine, int p_iNumber)
{
    if (p_iNumber != 0)
        return QHttpHeader::parseLine(p_qsLine, p_iNumber);

    const QString line = p_qsLine.simplified();
    // The line must hold the version, a blank and a first status digit: "HTTP/1.1 2" is the
    // shortest that passes.
    if (line.size() < 10 || !hasVersionPrefix(line) || line.at(8) != QLatin1Char(' ') || !isAsciiDigit(line.at(9)))
        return false;

    QHttpResponseHeaderPrivate *d = record();
    d->m_iMajorVersion = digitValue(line.at(5));
    d->m_iMinorVersion = digitValue(line.at(7));
    // The first blank after the status starts the reason phrase: "HTTP/1.1 404 Not Found" gives
    // 404 and "Not Found", and "HTTP/1.1 200" gives 200 and an empty phrase. A status such as
    // "20x" becomes 0 through toInt.
    const int space = line.indexOf(QLatin1Char(' '), 9);
    if (space >= 0) {
        d->m_qsReasonPhrase = line.mid(space + 1);
        d->m_iStatusCode = line.mid(9, space - 9).toInt();
    } else {
        d->m_iStatusCode = line.mid(9).toInt();
        d->m_qsReasonPhrase.clear();
    }
    return true;
}
