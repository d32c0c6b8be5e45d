// HttpSocket's debug dumps, on when KOV_DEBUG_HTTP_SOCKET is "true" at start-up (this program runs
// with it set): heads and bodies go to the log, the values of credential fields do not.

#include "httpsocket.h"
#include "messagelog.h"

#include <QLocalSocket>
#include <QtTest>

#include <sys/socket.h>

using TestSupport::MessageLog;

// Test case that runs both roles of HttpSocket over one socket pair with debug dumps on, then
// searches the captured log for what must and must not appear.
class TestHttpSocketDebug : public QObject
{
    Q_OBJECT

private slots:
    void dumpsLeaveOutCredentials();
};

void TestHttpSocketDebug::dumpsLeaveOutCredentials()
{
    // The variable is read at start-up, so it can only be checked here; without it no dumps are
    // written and every log check below would fail for an unrelated reason.
    QCOMPARE(qgetenv("KOV_DEBUG_HTTP_SOCKET"), QByteArray("true"));
    int fds[2];
    // A connected pair of Unix stream ends lets client and server talk inside one process with no
    // listener or port.
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    QLocalSocket *pClientEnd = new QLocalSocket;
    QLocalSocket *pServerEnd = new QLocalSocket;
    QVERIFY(pClientEnd->setSocketDescriptor(fds[0]));
    QVERIFY(pServerEnd->setSocketDescriptor(fds[1]));

    MessageLog log;
    HttpSocket client;
    HttpSocket server(HttpSocket::ServerMode);
    client.setSocket(pClientEnd);
    server.setSocket(pServerEnd);
    connect(&server, &HttpSocket::newRequest, this, [](const QHttpRequestHeader &, const QByteArray &, HttpSocket *p) {
        QHttpResponseHeader response(200, QStringLiteral("OK"));
        // The cookie value is a credential, so the response dump must mask it just as the request
        // dump masks Authorization.
        response.setValue(QStringLiteral("Set-Cookie"), QStringLiteral("session=cookie-secret"));
        p->sendResponse(response, "response body");
    });
    QByteArray body;
    // The body is captured by reference; QTRY_COMPARE below spins the event loop until it is set,
    // and by then both the request and the response dumps have been written.
    connect(&client, &HttpSocket::newResponse, this,
            [&](const QHttpResponseHeader &, const QByteArray &p_qbaBody) { body = p_qbaBody; });

    QHttpRequestHeader head(QStringLiteral("POST"), QStringLiteral("/login"));
    head.setValue(QStringLiteral("Authorization"), QStringLiteral("Basic dXNlcjpwYXNzd29yZA=="));
    // The lower-case name shows that masking goes by field name regardless of case, as the
    // expected dump below keeps the name as written.
    head.setValue(QStringLiteral("proxy-authorization"), QStringLiteral("Bearer proxy-token"));
    client.sendRequest(head, "request body");
    client.flush();
    QTRY_COMPARE(body, QByteArray("response body"));

    const QString text = log.text();
    // Each secret value is searched for on its own, so a leak anywhere in the log is caught, not
    // just in the expected dump lines.
    QVERIFY(!text.contains(QLatin1String("dXNlcjpwYXNzd29yZA==")));
    QVERIFY(!text.contains(QLatin1String("proxy-token")));
    QVERIFY(!text.contains(QLatin1String("cookie-secret")));
    // The request line and field names stay in the dump, in the order set, while each credential
    // value becomes six asterisks.
    QVERIFY2(text.contains(QLatin1String("HttpSocket::sendRequest:\nPOST /login HTTP/1.1\r\nAuthorization: ******\r\n"
                                         "proxy-authorization: ******\r\n")),
             qPrintable(text));
    // Bodies are dumped as they are; only credential field values are hidden.
    QVERIFY(text.contains(QLatin1String("request body")));
    QVERIFY(text.contains(QLatin1String("HttpSocket::slotReadyRead(): headerStr\nPOST /login HTTP/1.1")));
    QVERIFY(text.contains(QLatin1String("HttpSocket::sendResponse: HTTP/1.1 200 OK\r\nSet-Cookie: ******\r\n")));
    // These two lines come from the mode-specific branches of slotReadyRead, so both the server
    // and the client parsing paths must have run.
    QVERIFY(text.contains(QLatin1String("HttpSocket::slotReadyRead(): ServerMode incomingRequest")));
    QVERIFY(text.contains(QLatin1String("HttpSocket::slotReadyRead(): ClientMode keep connection open")));
}

QTEST_GUILESS_MAIN(TestHttpSocketDebug)
#include "tst_httpsocket_debug.moc"
