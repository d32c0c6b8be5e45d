#ifndef COMMON4_HTTPSOCKET_P_H
#define COMMON4_HTTPSOCKET_P_H

#include "httpsocket.h"

#include <QElapsedTimer>
#include <QIODevice>
#include <QMetaObject>
#include <QPointer>
#include <QQueue>

// The connection state of one HttpSocket: the attached socket, the message being read, the
// keep-alive policy and the TLS settings for sockets made from a descriptor.
class HttpSocketPrivate
{
public:
    // How the body of the message being read ends.
    enum class Framing { None, Length, Chunked, UntilClose };

    // What reading the head or the body came to.
    enum class Step { Wait, Complete, Stop };

    HttpSocketPrivate(HttpSocket *p_pSocket, HttpSocket::Mode p_mode, HttpSocket::ConnectionMode p_connectionMode)
        : m_iMode(p_mode), m_iConnectionMode(p_connectionMode), q_ptr(p_pSocket)
    {
    }

    static HttpSocketPrivate *get(HttpSocket *p_pSocket) { return p_pSocket->d_func(); }

    // Attaching, releasing and wiring the socket
    void attachSocket(QIODevice *p_pSocket, bool p_bOwns);
    void releaseSocket();
    void connectSocket();
    void disconnectSocket();
    void resetMessage();
    QSslSocket *makeTlsSocket();

    // Reading; readMessages is one pass and returns whether the idle timer restarts.
    bool readMessages();
    void beginMessage();
    Step readHead();
    Step takeHead();
    bool decideFraming();
    Step readBody();
    Step readChunked();
    bool readChunkSizeLine();
    Step readTrailer();
    void appendBody(qint64 p_iCount);
    void completeMessage();
    void finishBodyAtClose();
    bool closesAfter(const QHttpHeader &p_head) const;
    bool isLimited() const { return m_iMode == HttpSocket::ServerMode; }
    qint64 maxBodySize() const;
    bool refuse(const char *p_pszReason);
    bool refuseHead(const QString &p_qsReason);
    Step refuseMessage(const char *p_pszReason);
    void shutdownSocket();

    QString hostField() const;
    void reportError(int p_iError);
    bool isUnconnected() const;
    void socketUnconnected();
    qint64 writeOut(const QByteArray &p_qbaData);
    qint64 sendDirect(const char *p_pData, qint64 p_iSize) const;
    bool pumpWrites();
    bool hasPendingWrites() const { return !m_pendingWrites.isEmpty(); }
    void dropPendingWrites();

    QPointer<QIODevice> m_socket;                          // the attached socket; null when none
    bool m_bReadingHead = false;                           // the head of the current message is being read
    QString m_qsHeader;                                    // head lines so far, each with its line end
    HttpSocket::State m_iState = HttpSocket::Disconnected;
    const HttpSocket::Mode m_iMode;
    const HttpSocket::ConnectionMode m_iConnectionMode;   // which socket setSocketDescriptor makes
    HttpSocket::KeepAlive m_iKeepAlive = HttpSocket::Default;
    bool m_bOwnsSocket = false;                            // the socket is deleted when it is released
    qint64 m_iBytesDone = 0;                               // body bytes of the message or of the chunk
    // -1 no chunked body or it has ended, 0 a chunk-size line is due, -2 trailer lines, > 0 chunk size
    qint64 m_iChunkedSize = -1;
    QByteArray m_qbaBody;
    bool m_bPauseRead = false;                             // arriving data stays in the socket
    QByteArray m_qbaRawMessage;                            // with save-raw: head lines and body bytes
    bool m_bSaveRaw = false;
    QHttpRequestHeader m_lastRequestHeader;                // server mode
    QHttpResponseHeader m_lastResponseHeader;              // client mode
    QElapsedTimer m_idleTimer;                             // restarted at every send and read pass
    QSsl::SslProtocol m_iSslProtocol = QSsl::SecureProtocols;
    QSslCertificate m_localCertificate;
    QSslKey m_privateKey;
    QList<QSslCertificate> m_caCertificates;
    int m_iPeerVerifyDepth = 0;                            // server mode only
    QSslSocket::PeerVerifyMode m_iPeerVerifyMode = QSslSocket::AutoVerifyPeer;
    QList<QSslError::SslError> m_sslErrorsToIgnore;        // empty: none may be passed over

    // The framing of the current message and its content length.
    Framing m_framing = Framing::None;
    qint64 m_iContentLength = 0;
    // The message was framed ambiguously (both Content-Length and chunked): close after it.
    bool m_bCloseAfterMessage = false;
    // Server mode: requests handed on and not yet answered; a 400 would be taken as their answer.
    int m_iUnansweredRequests = 0;
    // Client mode: the methods of the requests sent and not yet answered, oldest first.
    QQueue<QString> m_qqsSentMethods;
    // Host and port given to connectToHost, for the Host field of requests.
    QString m_qsHost;
    quint16 m_iPort = 0;
    // Server mode: the largest body accepted.
    qint64 m_iMaxBodySize = HttpSocket::s_iDefaultMaxBodySize;
    // The connections made by wiring the socket, removed again by unwiring.
    QList<QMetaObject::Connection> m_connections;
    // What is still to be written beyond the socket's own buffer, shared with the callers' arrays
    // rather than copied; the first piece is written from m_iPendingOffset on.
    QQueue<QByteArray> m_pendingWrites;
    qint64 m_iPendingOffset = 0;
    // Close once everything pending has been written (a server after its last response).
    bool m_bShutdownWhenWritten = false;

    HttpSocket *const q_ptr;
    Q_DECLARE_PUBLIC(HttpSocket)
};

#endif
