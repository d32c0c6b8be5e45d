#ifndef COMMON4_QHTTP_P_H
#define COMMON4_QHTTP_P_H

#include "qhttp.h"
#include "qhttpauthenticator_p.h"

#include <QQueue>
#include <QTimer>

class QTcpSocket;

// The response-body bytes the user has not read yet, kept as a queue of byte blocks.
class QHttpReadBuffer
{
public:
    explicit QHttpReadBuffer(int p_iBlockSize = 16384);

    void append(const QByteArray &p_qbaData);
    // Copies up to p_iMax bytes out and removes them.
    qint64 read(char *p_pData, qint64 p_iMax);
    void clear();
    qint64 size() const { return m_iTotal; }

private:
    QList<QByteArray> m_blocks;  // never empty
    int m_iFirstOffset = 0;      // first unread byte of the first block
    int m_iLastFill = 0;         // bytes used in the last block
    int m_iLastIndex = 0;        // index of the last block
    int m_iBlockSize;            // the least size of a new block
    qint64 m_iTotal = 0;
};

// Where a request goes: server, port, plain or TLS, and the proxy.
struct QHttpTarget
{
    QString m_qsHost;
    quint16 m_iPort = 80;
    int m_iMode = QHttp::ConnectionModeHttp;
    QNetworkProxy m_proxy;
};

// One queued request, owned by the engine's pending list.
class QHttpPendingRequest
{
public:
    QHttpPendingRequest();
    virtual ~QHttpPendingRequest() = default;

    // Begins the request on the engine.
    virtual void start(QHttp *p_pHttp) = 0;
    virtual bool hasHead() const { return false; }
    virtual QHttpRequestHeader head() const { return QHttpRequestHeader(); }

    const int m_iId;
    bool m_bFinished = false;
};

// A request with its head, body (bytes or device) and destination device.
class QHttpNormalRequest : public QHttpPendingRequest
{
public:
    QHttpNormalRequest(const QHttpTarget &p_target, const QHttpRequestHeader &p_head, const QByteArray &p_qbaBody,
                       QIODevice *p_pBody, QIODevice *p_pTo);

    void start(QHttp *p_pHttp) override;
    bool hasHead() const override { return true; }
    QHttpRequestHeader head() const override { return m_head; }

private:
    QHttpTarget m_target;
    QHttpRequestHeader m_head;
    QByteArray m_qbaBody;
    QIODevice *m_pBody;
    QIODevice *m_pTo;
};

class QHttpPrivate
{
    Q_DECLARE_PUBLIC(QHttp)

public:
    explicit QHttpPrivate(QHttp *p_pOwner);
    ~QHttpPrivate();

    static QHttpPrivate *get(QHttp *p_pHttp) { return p_pHttp->d_func(); }

    // The engine's private slots.
    void _q_startNextRequest();
    void _q_slotReadyRead();
    void _q_slotConnected();
    void _q_slotError(QAbstractSocket::SocketError p_iError);
    void _q_slotClosed();
    void _q_slotBytesWritten(qint64 p_iBytes);
    void _q_slotEncryptedBytesWritten(qint64 p_iBytes);
    void _q_slotDoFinished();
    void _q_slotSendRequest();
    void _q_continuePost();

    int addRequest(QHttpPendingRequest *p_pRequest);
    // Called by a starting request: takes over its target and exchange, then sends it.
    void beginRequest(const QHttpTarget &p_target, const QHttpRequestHeader &p_head, const QByteArray &p_qbaBody,
                      QIODevice *p_pBody, QIODevice *p_pTo);
    void setState(int p_iState);
    void closeConn();
    void finished();
    void finishedWithError(const QString &p_qsText, int p_iError);

    QTcpSocket *m_pSocket;
    int m_iReconnectAttempts = 0;
    QList<QHttpPendingRequest *> m_pending;      // the first one is the current request
    int m_iState = QHttp::Unconnected;
    int m_iError = QHttp::NoError;
    QString m_qsErrorString;
    QString m_qsHostName;                        // null until a request set a host
    quint16 m_iPort = 0;
    int m_iMode = QHttp::ConnectionModeHttp;
    QByteArray m_qbaBuffer;                      // the request body when it is no device
    QIODevice *m_pToDevice = nullptr;
    QIODevice *m_pPostDevice = nullptr;          // the body device while it is being sent
    qint64 m_iBytesDone = 0;
    qint64 m_iBytesTotal = 0;
    qint64 m_iChunkedSize = -1;                  // -1 not chunked or complete, 0 size line due, -2 trailer, >0 left
    QHttpRequestHeader m_header;
    bool m_bReadHeader = false;
    QString m_qsHeaderStr;
    QHttpResponseHeader m_response;
    QHttpReadBuffer m_rba;
    QNetworkProxy m_proxy;
    QHttpAuthenticator m_proxyAuthenticator;
    QHttpAuthenticator m_authenticator;
    bool m_bRepost = false;
    bool m_bFinishedWithError = false;
    bool m_bPendingPost = false;                 // the body waits for 100-continue
    QTimer m_post100ContinueTimer;
    QHttp *const q_ptr;

    QHttpTarget m_nextTarget;                    // what requests queued from now on go to
    QIODevice *m_pBodyDevice = nullptr;          // the current request's body device, kept for re-sends
    bool m_bBodyDeviceRead = false;              // bytes were taken from it
    int m_iAuthRounds = 0;                       // 401/407 answered for the current request
    int m_iStartedId = 0;                        // the current request once it started, else 0
    QQueue<int> m_finishFor;                     // the request each queued _q_slotDoFinished belongs to
    QQueue<int> m_sendFor;                       // the same for each queued _q_slotSendRequest
    QString m_qsConnectHost;                     // the host (or proxy) the socket was last sent to

private:
    void sendRequest();
    bool isRunning(int p_iId) const { return m_iStartedId == p_iId && m_iStartedId != 0; }
    void queueDoFinished();
    void postMoreData();
    bool bodyCanBeSent() const;
    QNetworkProxy chooseProxy(bool p_bTls, bool *p_pbCaching) const;
    bool setAuthorization(const QString &p_qsField, QHttpAuthenticator &p_authenticator, bool p_bProxy);
    void resendAtOnce();
    void endRequest();
    // Response reading, step by step; each returns false when the handler must return.
    bool readResponseHead();
    void readBody();
    bool readHead();
    bool handleAuthentication(bool p_bProxy);
    bool readChunkedBody(QByteArray *p_pqbaBody, bool *p_pbComplete);
    void readFixedBody(QByteArray *p_pqbaBody, bool *p_pbComplete);
    bool deliverBody(const QByteArray &p_qbaBody);
    void finishResponse();
    // Ends the request with the error its unfinished response deserves when the peer closes.
    void judgeClose();
    void failAuthentication(bool p_bProxy);
};

#endif
