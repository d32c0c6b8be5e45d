#ifndef COMMON4_HTTPCLIENT_P_H
#define COMMON4_HTTPCLIENT_P_H

#include "httpclient.h"
#include "platform/winhttp.h"

#include <QMutex>

class QLocalSocket;
class QProcess;
class QSslSocket;
class QTcpSocket;

class HttpClientPrivate
{
public:
    explicit HttpClientPrivate(HttpClient *p_pClient) : m_pClient(p_pClient) {}

    static HttpClientPrivate *get(HttpClient *p_pClient) { return p_pClient->d; }

    // The exchange over the framework's sockets.
    bool QtHttpRequestWithConnect(const QHttpRequestHeader &p_header, QIODevice *p_pData, QIODevice *p_pTo);
    bool QtHttpRequest(const QHttpRequestHeader &p_head, QIODevice *p_pData, QIODevice *p_pTo);
    // The native exchange.
    bool WinHttpRequest(const QHttpRequestHeader &p_header, QIODevice *p_pData, QIODevice *p_pTo);
    static void WinHttpStatusCallback(HINTERNET p_hInternet, DWORD_PTR p_context, DWORD p_dwStatus,
                                      LPVOID p_pStatusInformation, DWORD p_dwStatusInformationLength);
    // Closes the native connection and session handles; never loads the WinHTTP library.
    void closeWinHttpHandles();

    bool isCanceled();
    // Refuses a head that holds CR, LF or NUL in its method, path, keys or values.
    bool checkHeadCharacters(const QHttpRequestHeader &p_head);
    // Refuses, with the error set, body bytes that would take the in-memory body past its bound.
    bool checkBodySize(qint64 p_iMore);

    HttpClient *m_pClient;
    HttpClient::ConnectionMode m_iMode = HttpClient::ConnectionModeHttp;
    QIODevice *m_pDevice = nullptr;
    QString m_qsHost;
    quint16 m_iPort = 65535;
    QString m_qsUserName;
    QString m_qsPassword;
    HttpClient::AuthenticationScheme m_iAuthScheme = HttpClient::Unknown;
    bool m_bSSH = false;
    int m_iError = 0;
    QString m_qsErrorString;
    QNetworkProxy m_proxy;
    QByteArray m_qbaProxyPrivateKey;
    QString m_qsProxyPrivateKeyPassword;
    QNetworkProxy m_sshProxy;
    QByteArray m_qbaSSHProxyPrivateKey;
    QString m_qsSSHProxyPrivateKeyPassword;
    QHttpRequestHeader m_lastRequest;
    QHttpResponseHeader m_lastResponse;
    QByteArray m_qbaBody;
    bool m_bUseNativeApi = true;
    bool m_bCanceled = false;
    QMutex m_mutex;
    int m_iConnectTimeout = 30000;
    int m_iWriteTimeout = 30000;
    int m_iReadTimeout = 30000;
    qint64 m_iMaxBodySize = 512 * 1024 * 1024;
    QSsl::SslProtocol m_iSslProtocol = QSsl::SecureProtocols;
    QSslCertificate m_localCertificate;
    QSslKey m_privateKey;
    QList<QSslCertificate> m_caCertificates;
    QList<QSslError::SslError> m_sslErrorsToIgnore;
    HINTERNET m_hSession = nullptr; // kept from the first native request until destruction
    HINTERNET m_hConnect = nullptr;
    // The target m_hConnect was opened for; another one opens a new connection handle.
    QString m_qsConnectHost;
    quint16 m_iConnectPort = 0;
    HttpClient::ConnectionMode m_iConnectMode = HttpClient::ConnectionModeHttp;

private:
    // Connection set-up
    void createSocket();
    void dropStaleConnection();
    bool connectTcpFamily(QTcpSocket *p_pSocket);
    bool waitConnected(QTcpSocket *p_pSocket, const QString &p_qsHost, quint16 p_iPort);
    bool connectPlain(QTcpSocket *p_pSocket);
    bool connectEncrypted(QSslSocket *p_pSocket);
    bool openProxyTunnel(QSslSocket *p_pSocket);
    bool startEncryption(QSslSocket *p_pSocket);
    bool connectLocal(QLocalSocket *p_pSocket);
    void configureTls(QSslSocket *p_pSocket);
    QHttpRequestHeader completedHead(const QHttpRequestHeader &p_header, QIODevice *p_pData) const;
    void setSocketError(QTcpSocket *p_pSocket);

    // One exchange
    bool writeBody(QIODevice *p_pData, qint64 p_iHeadSize, qint64 p_iTotal);
    bool keepWriteBufferSmall();
    bool waitUntilWritten();
    bool readResponseHead(QByteArray *p_pqbaHead);
    bool readFinalResponseHead();
    bool bodyFits(qint64 p_iMore, QIODevice *p_pTo);
    bool readResponse(const QHttpRequestHeader &p_head, QIODevice *p_pTo);
    bool readFixedBody(qint64 p_iLength, QIODevice *p_pTo);
    bool readChunkedBody(QIODevice *p_pTo);
    bool parseChunkSizeLine(const QByteArray &p_qbaLine, qint64 *p_piSize);
    bool storeBody(const char *p_pData, qint64 p_iSize, QIODevice *p_pTo);
    qint64 takeAvailable(qint64 p_iMax, QIODevice *p_pTo, bool *p_pbOk);
    bool succeed();
    bool failWith(int p_iError, const QString &p_qsText);
    // The error value of the device's kind: process, TCP-family socket or local socket.
    int deviceErrorCode(int p_iOtherDeviceError) const;
    int socketErrorCode(int p_iOtherDeviceError = 1) const;
};

#endif
