/*
 * Sets up the SQL proxy endpoint's WebSocket handshake. The constructor fixes the request path and
 * the TLS errors to ignore. The opening request gets the subprotocol token, an enciphered client
 * field and the connection name, and the proxy's answer yields the login challenge and whether
 * reverse connections are on. setConnection has to run before the handshake, or the name goes out
 * empty.
 */
#include "sqlproxyclientwebsocket_p.h"

#include "httpheader.h"
#include "kovsymetriccrypt.h"
#include "qhttpheader.h"
#include "sqlproxyclient.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QStringList>

namespace {

// "DOKARTASqlProxy": lower-case hex of the cipher output (default key) of the UTC time in ISO form
// followed by the program path, or "undefined" when there is none.
QString clientField()
{
    // Without an application object there is no argument list to ask.
    const QStringList qslArguments = QCoreApplication::instance() ? QCoreApplication::arguments() : QStringList();
    // The first argument is taken as the program path.
    const QString qsProgram = qslArguments.isEmpty() ? QStringLiteral("undefined") : qslArguments.first();
    // The time and the path are joined with no separator.
    const QString qsText = QDateTime::currentDateTimeUtc().toString(Qt::ISODate) + qsProgram;
    return QString::fromLatin1(KOVSymetricCrypt::encrypt(qsText.toUtf8(), QByteArray()).toHex());
}

} // namespace

SqlProxyClientWebSocket::SqlProxyClientWebSocket(QObject *parent)
    : WebSocket(WebSocket::ClientMode, parent)
    , d_ptr(new SqlProxyClientWebSocketPrivate)
{
    setPath(QStringLiteral("/_kov_dms_sqlproxy_"));
    // These two errors are ignored at the socket level.
    setSslErrorsToIgnore({ QSslError::InvalidPurpose, QSslError::NoError });
}

SqlProxyClientWebSocket::~SqlProxyClientWebSocket()
{
    // The endpoint owns the reverse sockets, so they go here, before the base class is torn down.
    deleteReverseSockets();
}

void SqlProxyClientWebSocket::setConnection(const QString &p_qsName)
{
    Q_D(SqlProxyClientWebSocket);
    qDebug() << "SqlProxyClientWebSocket::setConnection:" << p_qsName;
    d->qsConnection = p_qsName;
}

QString SqlProxyClientWebSocket::challenge() const
{
    Q_D(const SqlProxyClientWebSocket);
    return d->qsChallenge;
}

bool SqlProxyClientWebSocket::isReverseEnabled() const
{
    Q_D(const SqlProxyClientWebSocket);
    return d->bReverseEnabled;
}

void SqlProxyClientWebSocket::handshakeRequestSubprotocol(QHttpRequestHeader &request)
{
    Q_D(SqlProxyClientWebSocket);
    request.setValue(QStringLiteral("Sec-WebSocket-Protocol"), QString::fromLatin1(SqlProxyClient::subprotocolToken()));
    request.setValue(QStringLiteral("DOKARTASqlProxy"), clientField());
    request.setValue(QStringLiteral("DOKARTASqlProxyConnection"), d->qsConnection);
}

bool SqlProxyClientWebSocket::handshakeCompleteSubprotocol(const QHttpResponseHeader &response)
{
    Q_D(SqlProxyClientWebSocket);
    d->qsChallenge = response.value(QStringLiteral("DOKARTASqlProxy-Challenge"));
    const HttpHeader head(const_cast<QHttpResponseHeader *>(&response), false);
    // Set anew on each handshake, so an answer without the feature turns reverse connections off.
    d->bReverseEnabled = head.hasValue(QStringLiteral("DOKARTASqlProxyFeatures"), QStringLiteral("reverse"));
    qDebug() << "SqlProxyClientWebSocket::handshakeCompleteSubprotocol: reverse enabled=" << d->bReverseEnabled;
    // Always accepts the answer: a missing challenge does not fail the handshake.
    return true;
}
