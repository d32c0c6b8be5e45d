/*
 * Configures one HTTP client and runs its requests synchronously. The setters fill the private
 * object d with host, mode, port, credentials, proxies, TLS material, timeouts and a body limit.
 * Every get, head and post builds a request head and goes through request(), which clears the
 * cancel flag, refuses heads holding CR, LF or NUL, and hands the rest to WinHttpRequest when the
 * native API is chosen or to QtHttpRequestWithConnect otherwise. The response head, body, error
 * code and text end up in d, where the accessors read them and requestDone() receives them. The
 * cancel flag is the only field here read and written under m_mutex, so it can be set and read
 * from different threads.
 */
#include "httpclient.h"

#include "httpclient_p.h"
#include "tlsfiles.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QDateTime>
#include <QDebug>
#include <QHash>
#include <QMutexLocker>

namespace {

// Builds the code-to-phrase table for codeText(); a code not listed, such as 299, has no entry.
QHash<int, QString> buildReasonPhrases()
{
    // The order of entries matters only for reading: QHash::insert replaces, so a repeated code
    // would keep its last phrase.
    static const struct
    {
        int iCode;
        const char *pszPhrase;
    } s_phrases[] = {
        { 100, "Continue" },
        { 101, "Switching Protocols" },
        { 102, "Processing" },
        { 200, "OK" },
        { 201, "Created" },
        { 202, "Accepted" },
        { 203, "Non-Authoritative Information" },
        { 204, "No Content" },
        { 205, "Reset Content" },
        { 206, "Partial Content" },
        { 207, "Multi-Status" },
        { 208, "Already Reported" },
        { 226, "IM Used" },
        { 300, "Multiple Choices" },
        { 301, "Moved Permanently" },
        { 302, "Found" },
        { 303, "See Other" },
        { 304, "Not Modified" },
        { 305, "Use Proxy" },
        { 306, "(Unused)" },
        { 307, "Temporary Redirect" },
        { 308, "Permanent Redirect" },
        { 400, "Bad Request" },
        { 401, "Unauthorized" },
        { 402, "Payment Required" },
        { 403, "Forbidden" },
        { 404, "Not Found" },
        { 405, "Method Not Allowed" },
        { 406, "Not Acceptable" },
        { 407, "Proxy Authentication Required" },
        { 408, "Request Timeout" },
        { 409, "Conflict" },
        { 410, "Gone" },
        { 411, "Length Required" },
        { 412, "Precondition Failed" },
        { 413, "Payload Too Large" },
        { 414, "URI Too Long" },
        { 415, "Unsupported Media Type" },
        { 416, "Range Not Satisfiable" },
        { 417, "Expectation Failed" },
        { 421, "Misdirected Request" },
        { 422, "Unprocessable Entity" },
        { 423, "Locked" },
        { 424, "Failed Dependency" },
        { 425, "Unassigned" },
        { 426, "Upgrade Required" },
        { 427, "Unassigned" },
        { 428, "Precondition Required" },
        { 429, "Too Many Requests" },
        { 430, "Unassigned" },
        { 431, "Request Header Fields Too Large" },
        { 451, "Unavailable For Legal Reasons" },
        { 500, "Internal Server Error" },
        { 501, "Not Implemented" },
        { 502, "Bad Gateway" },
        { 503, "Service Unavailable" },
        { 504, "Gateway Timeout" },
        { 505, "HTTP Version Not Supported" },
        { 506, "Variant Also Negotiates" },
        { 507, "Insufficient Storage" },
        { 508, "Loop Detected" },
        { 509, "Unassigned" },
        { 510, "Not Extended" },
        { 511, "Network Authentication Required" },
    };
    QHash<int, QString> table;
    for (const auto &entry : s_phrases)
        table.insert(entry.iCode, QString::fromLatin1(entry.pszPhrase));
    return table;
}

// Joins the common name, organization and unit of the subject, or of the issuer when p_bIssuer is
// set, with ", "; a field's several values are joined by spaces. An empty field still leaves its
// separator: a certificate with only CN "a" gives "a, , ".
QString certificateNames(const QSslCertificate &p_certificate, bool p_bIssuer)
{
    const auto info = [&](QSslCertificate::SubjectInfo p_field) {
        const QStringList values = p_bIssuer ? p_certificate.issuerInfo(p_field) : p_certificate.subjectInfo(p_field);
        return values.join(QLatin1Char(' '));
    };
    return QStringList { info(QSslCertificate::CommonName), info(QSslCertificate::Organization),
                         info(QSslCertificate::OrganizationalUnitName) }
            .join(QLatin1String(", "));
}

// A nonzero port is kept as given; zero becomes 80 for plain HTTP and 443 for any other mode.
quint16 defaultPortForMode(HttpClient::ConnectionMode p_mode, quint16 p_iPort)
{
    if (p_iPort != 0)
        return p_iPort;
    return p_mode == HttpClient::ConnectionModeHttp ? 80 : 443;
}

} // namespace

// HttpClientPrivate: what both transports share

bool HttpClientPrivate::isCanceled()
{
    QMutexLocker locker(&m_mutex);
    return m_bCanceled;
}

// Checks the method, the path and every field name and value, because a CR or LF would end a line
// of the head early and a NUL would cut it. On refusal it sets error 1 and its text, and request()
// then skips the transport.
bool HttpClientPrivate::checkHeadCharacters(const QHttpRequestHeader &p_head)
{
    const auto bad = [](const QString &p_qsText) {
        for (const QChar unit : p_qsText) {
            if (unit == QLatin1Char('\r') || unit == QLatin1Char('\n') || unit.isNull())
                return true;
        }
        return false;
    };
    bool bBad = bad(p_head.method()) || bad(p_head.path());
    const auto fields = p_head.values();
    for (const auto &field : fields)
        bBad = bBad || bad(field.first) || bad(field.second);
    if (!bBad)
        return true;
    qWarning() << "HttpClientPrivate::checkHeadCharacters(): refused request head with CR, LF or NUL, method"
               << p_head.method();
    m_iError = 1;
    m_qsErrorString = QStringLiteral("Invalid HTTP request head: CR, LF or NUL in the method, path or a field");
    return false;
}

// True when p_iMore more bytes fit under m_iMaxBodySize beside the body read so far: with a limit
// of 100 and 90 bytes held, 10 more fit and 11 fail. Comparing against the room left, rather than
// adding, keeps a huge p_iMore from overflowing the sum.
bool HttpClientPrivate::checkBodySize(qint64 p_iMore)
{
    if (p_iMore <= m_iMaxBodySize - m_qbaBody.size())
        return true;
    qWarning() << "HttpClientPrivate::checkBodySize(): response body larger than" << m_iMaxBodySize << "bytes";
    m_iError = 1;
    m_qsErrorString = QStringLiteral("HTTP response body too large");
    return false;
}

// HttpClient

HttpClient::HttpClient(QObject *parent) : QObject(parent), d(new HttpClientPrivate(this)) {}

// The other constructors delegate to the plain one so that d exists before setHost writes into it.
HttpClient::HttpClient(const QUrl &url, QObject *parent) : HttpClient(parent)
{
    setHost(url);
}

HttpClient::HttpClient(const QString &hostName, ushort port, QObject *parent) : HttpClient(parent)
{
    setHost(hostName, port);
}

HttpClient::HttpClient(const QString &hostName, HttpClient::ConnectionMode mode, ushort port, QObject *parent)
    : HttpClient(parent)
{
    setHost(hostName, mode, port);
}

// The WinHTTP handles are closed through d while d still exists.
HttpClient::~HttpClient()
{
    d->closeWinHttpHandles();
    delete d;
}

// Returns an empty string for an unknown code; the table is built once, on the first call.
QString HttpClient::codeText(int iCode)
{
    static const QHash<int, QString> s_table = buildReasonPhrases();
    return s_table.value(iCode);
}

// A URL without a port gives 65535 from url.port(65535) as a marker, replaced by 80 or 443 by
// scheme. A URL that names port 65535 gets the default too. "http+..." and "https+..." count as
// their base schemes. Any other scheme leaves the mode unchanged and the port at 65535. User name
// and password are always overwritten, and become empty when the URL has none.
void HttpClient::setHost(const QUrl &url)
{
    qDebug() << "HttpClient::setHost():" << url.toDisplayString(QUrl::RemovePassword);
    d->m_qsHost = url.host(QUrl::FullyDecoded);
    d->m_iPort = quint16(url.port(65535));
    d->m_qsUserName = url.userName(QUrl::FullyDecoded);
    d->m_qsPassword = url.password(QUrl::FullyDecoded);

    const QString scheme = url.scheme();
    if (scheme == QLatin1String("http") || scheme.startsWith(QLatin1String("http+"))) {
        d->m_iMode = ConnectionModeHttp;
        if (d->m_iPort == 65535)
            d->m_iPort = 80;
    } else if (scheme == QLatin1String("https") || scheme.startsWith(QLatin1String("https+"))) {
        d->m_iMode = ConnectionModeHttps;
        if (d->m_iPort == 65535)
            d->m_iPort = 443;
    }
    // Set on every call, so a URL without the "+ssh" suffix clears it.
    d->m_bSSH = scheme.endsWith(QLatin1String("+ssh"));
}

// Keeps the current mode and takes the port as given, zero included, unlike the three-argument
// form.
void HttpClient::setHost(const QString &hostName, ushort port)
{
    d->m_qsHost = hostName;
    d->m_iPort = port;
}

void HttpClient::setHost(const QString &hostName, HttpClient::ConnectionMode mode, ushort port)
{
    d->m_qsHost = hostName;
    d->m_iMode = mode;
    d->m_iPort = defaultPortForMode(mode, port);
}

QString HttpClient::host() const
{
    return d->m_qsHost;
}

int HttpClient::port() const
{
    return d->m_iPort;
}

HttpClient::ConnectionMode HttpClient::mode() const
{
    return d->m_iMode;
}

void HttpClient::setConnectTimeout(int msecs)
{
    qDebug() << "HttpClient::setConnectTimeout:" << msecs;
    d->m_iConnectTimeout = msecs;
}

void HttpClient::setWriteTimeout(int msecs)
{
    qDebug() << "HttpClient::setWriteTimeout:" << msecs;
    d->m_iWriteTimeout = msecs;
}

void HttpClient::setReadTimeout(int msecs)
{
    qDebug() << "HttpClient::setReadTimeout:" << msecs;
    d->m_iReadTimeout = msecs;
}

void HttpClient::setProxy(const QNetworkProxy &proxy)
{
    d->m_proxy = proxy;
}

// The proxy is always of HTTP type; the password stays out of the log.
void HttpClient::setProxy(const QString &host, ushort port, const QString &username, const QString &password)
{
    qDebug() << "HttpClient::setProxy():" << host << port << username;
    d->m_proxy = QNetworkProxy(QNetworkProxy::HttpProxy, host, port, username, password);
}

void HttpClient::setProxyPrivateKey(const QByteArray &qba, const QString &qsPassword)
{
    d->m_qbaProxyPrivateKey = qba;
    d->m_qsProxyPrivateKeyPassword = qsPassword;
}

void HttpClient::setSSHProxy(const QNetworkProxy &proxy)
{
    d->m_sshProxy = proxy;
}

void HttpClient::setSSHProxy(const QString &host, ushort port, const QString &username, const QString &password)
{
    // Also an HTTP-type proxy, held apart from the one set by setProxy.
    d->m_sshProxy = QNetworkProxy(QNetworkProxy::HttpProxy, host, port, username, password);
}

void HttpClient::setSSHProxyPrivateKey(const QByteArray &qba, const QString &qsPassword)
{
    d->m_qbaSSHProxyPrivateKey = qba;
    d->m_qsSSHProxyPrivateKeyPassword = qsPassword;
}

void HttpClient::setUser(const QString &userName, const QString &password)
{
    d->m_qsUserName = userName;
    d->m_qsPassword = password;
}

void HttpClient::setUser(const QString &userName, const QString &password, HttpClient::AuthenticationScheme scheme)
{
    setUser(userName, password);
    d->m_iAuthScheme = scheme;
}

void HttpClient::setAuthenticationScheme(HttpClient::AuthenticationScheme scheme)
{
    d->m_iAuthScheme = scheme;
}

// The match is case-sensitive, and the list position plus one becomes the enum value: "Basic"
// gives 1 and "Bearer" gives 6. An unknown name leaves the scheme unchanged and returns false.
bool HttpClient::setAuthenticationScheme(const QString &qsScheme)
{
    static const QStringList s_names { QStringLiteral("Basic"),    QStringLiteral("NTLM"),
                                       QStringLiteral("Passport"), QStringLiteral("Digest"),
                                       QStringLiteral("Negotiate"), QStringLiteral("Bearer") };
    const int index = s_names.indexOf(qsScheme);
    if (index < 0)
        return false;
    d->m_iAuthScheme = AuthenticationScheme(index + 1);
    return true;
}

void HttpClient::setSslProtocol(QSsl::SslProtocol protocol)
{
    d->m_iSslProtocol = protocol;
}

void HttpClient::addCaCertificates(const QList<QSslCertificate> &certificates)
{
    d->m_caCertificates += certificates;
}

// Returns false and adds nothing when the path yields no certificate.
bool HttpClient::addCaCertificates(const QString &path, QSsl::EncodingFormat format, QRegExp::PatternSyntax syntax)
{
    const QList<QSslCertificate> found = TlsFiles::certificatesFromPath(path, format, syntax);
    if (found.isEmpty())
        return false;
    d->m_caCertificates += found;
    return true;
}

void HttpClient::setCaCertificates(const QList<QSslCertificate> &certificates)
{
    d->m_caCertificates = certificates;
}

void HttpClient::setLocalCertificate(const QSslCertificate &certificate)
{
    d->m_localCertificate = certificate;
    qDebug() << "HttpClient::setLocalCertificate: subject:" << certificateNames(certificate, false);
    qDebug() << "HttpClient::setLocalCertificate: issuer:" << certificateNames(certificate, true);
    qDebug() << "HttpClient::setLocalCertificate: validity: from"
             << certificate.effectiveDate().toString(Qt::ISODate) << "to"
             << certificate.expiryDate().toString(Qt::ISODate);
}

// A file that yields a null certificate returns false and keeps the certificate set before.
bool HttpClient::setLocalCertificate(const QString &path, QSsl::EncodingFormat format)
{
    const QSslCertificate certificate = TlsFiles::certificateFromFile(path, format);
    if (certificate.isNull())
        return false;
    setLocalCertificate(certificate);
    return true;
}

void HttpClient::setPrivateKey(const QSslKey &key)
{
    d->m_privateKey = key;
}

// A key that fails to load returns false and keeps the key set before.
bool HttpClient::setPrivateKey(const QString &fileName, QSsl::KeyAlgorithm algorithm, QSsl::EncodingFormat format,
                               const QByteArray &passPhrase)
{
    const QSslKey key = TlsFiles::privateKeyFromFile(fileName, algorithm, format, passPhrase);
    if (key.isNull())
        return false;
    d->m_privateKey = key;
    return true;
}

void HttpClient::setSslErrorsToIgnore(const QList<QSslError::SslError> &errors)
{
    d->m_sslErrorsToIgnore = errors;
}

void HttpClient::addSslErrorToIgnore(int error)
{
    d->m_sslErrorsToIgnore.append(QSslError::SslError(error));
}

QIODevice *HttpClient::device() const
{
    return d->m_pDevice;
}

// A null device is ignored and the current one stays.
void HttpClient::setDevice(QIODevice *ioDev)
{
    if (ioDev)
        d->m_pDevice = ioDev;
}

bool HttpClient::get(const QUrl &url, QIODevice *to)
{
    setHost(url);
    QString path = url.path(QUrl::FullyDecoded);
    if (url.hasQuery())
        path += QLatin1Char('?') + url.query(QUrl::FullyEncoded);
    return get(path, to);
}

// An HTTP/1.1 head asking to keep the connection open; head() and post() build the same kind.
bool HttpClient::get(const QString &path, QIODevice *to)
{
    QHttpRequestHeader header(QStringLiteral("GET"), path, 1, 1);
    header.setValue(QStringLiteral("Connection"), QStringLiteral("Keep-Alive"));
    return request(header, nullptr, to);
}

bool HttpClient::head(const QString &path)
{
    QHttpRequestHeader header(QStringLiteral("HEAD"), path, 1, 1);
    header.setValue(QStringLiteral("Connection"), QStringLiteral("Keep-Alive"));
    return request(header, nullptr, nullptr);
}

bool HttpClient::post(const QString &path, QIODevice *data, QIODevice *to)
{
    QHttpRequestHeader header(QStringLiteral("POST"), path, 1, 1);
    header.setValue(QStringLiteral("Connection"), QStringLiteral("Keep-Alive"));
    return request(header, data, to);
}

// The buffer lives on the stack until post() returns, which is enough because the request
// completes before that.
bool HttpClient::post(const QString &path, const QByteArray &data, QIODevice *to)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    return post(path, &buffer, to);
}

// Unlike get(url), the URL's query is not added to the path.
bool HttpClient::post(const QUrl &url, QIODevice *data, QIODevice *to)
{
    setHost(url);
    return post(url.path(QUrl::FullyDecoded), data, to);
}

bool HttpClient::post(const QUrl &url, const QByteArray &data, QIODevice *to)
{
    setHost(url);
    return post(url.path(QUrl::FullyDecoded), data, to);
}

// Records the head as the last request even when it is refused. requestDone() runs on every path
// with the response head and body then in d, and this method does not clear them first.
bool HttpClient::request(const QHttpRequestHeader &header, QIODevice *data, QIODevice *to)
{
    {
        // The lock covers only the reset, so cancel() is not blocked while the transport runs.
        QMutexLocker locker(&d->m_mutex);
        d->m_bCanceled = false;
    }
    d->m_lastRequest = header;

    bool bResult = false;
    if (!d->checkHeadCharacters(header)) {
        bResult = false;
    } else if (d->m_bUseNativeApi) {
        qDebug() << "HttpClient::request: WinHttpRequest";
        bResult = d->WinHttpRequest(header, data, to);
    } else {
        qDebug() << "HttpClient::request: QtHttpRequestWithConnect";
        bResult = d->QtHttpRequestWithConnect(header, data, to);
    }
    qDebug() << "HttpClient::request: requestDone=" << bResult << this;
    requestDone(d->m_lastResponse, d->m_qbaBody, bResult);
    qDebug() << "HttpClient::request: end";
    return bResult;
}

// The body is wrapped in a read-only buffer that lasts for the whole request.
bool HttpClient::request(const QHttpRequestHeader &header, const QByteArray &data, QIODevice *to)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    return request(header, &buffer, to);
}

QHttpRequestHeader HttpClient::lastRequest() const
{
    return d->m_lastRequest;
}

QHttpResponseHeader HttpClient::lastResponse() const
{
    return d->m_lastResponse;
}

QByteArray HttpClient::readAll() const
{
    return d->m_qbaBody;
}

int HttpClient::error() const
{
    return d->m_iError;
}

QString HttpClient::errorString() const
{
    return d->m_qsErrorString;
}

// Closes only the device set by setDevice(), if any.
void HttpClient::close()
{
    qDebug() << "HttpClient::close";
    if (d->m_pDevice)
        d->m_pDevice->close();
}

// Only sets the flag. request() clears it at its start, so a cancel made before a request does not
// affect that request.
void HttpClient::cancel()
{
    qDebug() << "HttpClient::cancel:" << this;
    QMutexLocker locker(&d->m_mutex);
    d->m_bCanceled = true;
}

bool HttpClient::wasCanceled() const
{
    QMutexLocker locker(&d->m_mutex);
    return d->m_bCanceled;
}

bool HttpClient::useNativeApi() const
{
    return d->m_bUseNativeApi;
}

void HttpClient::setUseNativeApi(bool bUse)
{
    d->m_bUseNativeApi = bUse;
}

qint64 HttpClient::maxBodySize() const
{
    return d->m_iMaxBodySize;
}

// Negative sizes become 0 and larger ones stop at 2047 MiB, so asking for 3 GiB gives 2147483648 -
// 1048576 = 2146435072 bytes.
void HttpClient::setMaxBodySize(qint64 iBytes)
{
    // A byte array holds a little less than 2 GiB.
    const qint64 iLargest = 2047LL * 1024 * 1024;
    d->m_iMaxBodySize = qBound(qint64(0), iBytes, iLargest);
}

// Called by request() after each request with its outcome; this class does nothing with it.
void HttpClient::requestDone(QHttpResponseHeader, const QByteArray &, bool) {}
