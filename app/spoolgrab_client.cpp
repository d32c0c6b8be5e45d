// Delivery to the Dokarta client program: one HTTP POST over the local connection of the user's
// session (the output path in the request path) or over TCP to another machine (the file as body).

#include "spoolgrab.h"

#include "simpleexception.h"
#include "sysutils.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QLocalSocket>
#include <QObject>
#include <QRegularExpression>

#include <cerrno>
#include <climits>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString s_qsLocalConnectionPrefix = QStringLiteral("kov_printer_local_connection_");
// Used when the port option is 0, and only for another machine; local connections go by name.
const int s_iDefaultPort = 9045;
// Milliseconds the probe of the session's local connection may wait before the name without a
// session is taken instead.
const int s_iProbeTimeout = 2000;
// Milliseconds for the local connect when the connect-timeout option is 0 or less.
const int s_iDefaultConnectTimeout = 30000;

// Never returns: each delivery failure ends the job through the SimpleException, with the user's
// message and the detail appended.
[[noreturn]] void raiseDeliveryFailure(const QString &p_qsError)
{
    //: Failed to connect to Dokarta program.\nCheck if Dokarta program is running.\n%1
    throwSimpleException(QObject::tr("Napaka pri povezovanju s programom Dokarta.\nPreverite ali imate zagnan program "
                                     "Dokarta.\n%1")
                                 .arg(p_qsError));
}

// Every leading backslash is stripped, so \\PC1 gives PC1; an empty or all-backslash name means
// this host.
QString targetMachine(const QByteArray &p_qbaMachine, const QString &p_qsLocalHost)
{
    QString qsMachine = QString::fromLocal8Bit(p_qbaMachine);
    int i = 0;
    while (i < qsMachine.size() && qsMachine.at(i) == QLatin1Char('\\'))
        ++i;
    qsMachine.remove(0, i);
    return qsMachine.isEmpty() ? p_qsLocalHost : qsMachine;
}

QString localConnectionUser(const QByteArray &p_qbaUser)
{
    // Static so the pattern is built once; after transliteration each run of white space becomes
    // one underscore and the result is lower-cased, e.g. "Print User" gives "print_user".
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    return transliterateToAscii(QString::fromLocal8Bit(p_qbaUser)).replace(whiteSpace, QStringLiteral("_")).toLower();
}

// The document name goes into a header field: control characters become blanks.
QString documentName()
{
    QString qsName = QString::fromUtf8(qgetenv("REDMON_DOCNAME"));
    // Each UTF-16 unit is checked on its own, and a control unit such as a line break or tab is
    // replaced in place.
    for (QChar &unit : qsName) {
        if (unit.category() == QChar::Other_Control)
            unit = QLatin1Char(' ');
    }
    return qsName;
}

QString hostAndPort(const QString &p_qsHost, int p_iPort)
{
    // An IPv6 literal holds colons, so it is bracketed before the port: fe80::1 with 9045 gives
    // [fe80::1]:9045.
    const QString qsHost = p_qsHost.contains(QLatin1Char(':')) ? QLatin1Char('[') + p_qsHost + QLatin1Char(']') : p_qsHost;
    return qsHost + QLatin1Char(':') + QString::number(p_iPort);
}

// Each name with the socket file it stands for here, for a user who looks for the client's end.
QString describeLocalConnections(const QStringList &p_qslNames)
{
    QStringList qslDescribed;
    for (const QString &name : p_qslNames) {
        // A relative name is shown as a file in the temporary directory; an absolute name is its
        // own path.
        const QString qsPath = QDir::isAbsolutePath(name) ? name : QDir(QDir::tempPath()).filePath(name);
        qslDescribed << QStringLiteral("%1 at %2").arg(name, QDir::toNativeSeparators(qsPath));
    }
    return qslDescribed.join(QStringLiteral(", "));
}

// Only tells whether something accepts within the probe time; nothing is sent, the owner is not
// checked, and the probe is dropped at once.
bool localConnectionAnswers(const QString &p_qsName)
{
    QLocalSocket probe;
    probe.connectToServer(p_qsName, QIODevice::ReadWrite);
    const bool bConnected = probe.waitForConnected(s_iProbeTimeout);
    probe.abort();
    return bConnected;
}

bool userIdOf(const QByteArray &p_qbaUser, uid_t *p_pUid)
{
    if (p_qbaUser.isEmpty())
        return false;
    // sysconf gives -1 when there is no fixed limit; 16384 bytes is used then.
    long bufferSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    QByteArray buffer(int(bufferSize > 0 ? bufferSize : 16384), '\0');
    struct passwd entry {};
    struct passwd *pFound = nullptr;
    // A nonzero result and no entry both count as an unknown user.
    if (::getpwnam_r(p_qbaUser.constData(), &entry, buffer.data(), size_t(buffer.size()), &pFound) != 0 || !pFound)
        return false;
    *p_pUid = pFound->pw_uid;
    return true;
}

// The local connection names are predictable, so the listening end must belong to this process's
// user or to the printing user.
bool peerIsTrusted(QLocalSocket &p_socket, const QString &p_qsName, QString *p_pqsError)
{
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // SO_PEERCRED gives the credentials of the process at the other end of this connected Unix
    // socket.
    if (::getsockopt(int(p_socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        *p_pqsError = QStringLiteral("Cannot read the owner of local connection %1: %2")
                              .arg(p_qsName, qt_error_string(errno));
        qWarning() << "Spoolgrab::httpSend():" << *p_pqsError;
        return false;
    }
    uid_t printingUser = 0;
    const bool bPrintingUserKnown = userIdOf(qgetenv("REDMON_USER"), &printingUser);
    qDebug() << "Spoolgrab::httpSend(): local connection served by uid" << credentials.uid;
    // With REDMON_USER unset or unknown, only this process's effective uid is accepted.
    if (credentials.uid == ::geteuid() || (bPrintingUserKnown && credentials.uid == printingUser))
        return true;
    *p_pqsError = QStringLiteral("Local connection %1 is served by another user (uid %2); refused")
                          .arg(p_qsName)
                          .arg(credentials.uid);
    qWarning() << "Spoolgrab::httpSend():" << *p_pqsError;
    return false;
}

// Qt calls a socket file that does not exist an "Invalid name", although the name is sound and
// only the client program is not running: say what the user can act on.
QString localConnectError(const QLocalSocket &p_socket)
{
    switch (p_socket.error()) {
    case QLocalSocket::ServerNotFoundError:
        return QStringLiteral("Nothing is listening: the socket file does not exist");
    case QLocalSocket::ConnectionRefusedError:
        return QStringLiteral("Nothing is listening: the socket file refuses connections");
    default:
        return p_socket.errorString();
    }
}

bool connectTrustedLocalPeer(QLocalSocket &p_socket, const QString &p_qsName, int p_iConnectTimeoutMs,
                             QString *p_pqsError)
{
    p_socket.connectToServer(p_qsName, QIODevice::ReadWrite);
    const int iTimeout = p_iConnectTimeoutMs > 0 ? p_iConnectTimeoutMs : s_iDefaultConnectTimeout;
    // The wait's failure leaves its reason in the socket's error, which is reworded for the user.
    if (!p_socket.waitForConnected(iTimeout)) {
        *p_pqsError = localConnectError(p_socket);
        qWarning() << "Spoolgrab::httpSend(): connect failed:" << *p_pqsError;
        return false;
    }
    if (peerIsTrusted(p_socket, p_qsName, p_pqsError))
        return true;
    // An untrusted peer is cut off here, so httpSend never hands its connection to the client.
    p_socket.abort();
    return false;
}

} // namespace

void Spoolgrab::sendToClient(const QString &p_qsOutFile)
{
    const QByteArray qbaMachine = qgetenv("REDMON_MACHINE");
    const QByteArray qbaUser = qgetenv("REDMON_USER");
    const QByteArray qbaSession = qgetenv("REDMON_SESSIONID");
    qDebug() << "Spoolgrab::sendToClient(): REDMON_MACHINE=" << qbaMachine;
    qDebug() << "Spoolgrab::sendToClient(): REDMON_USER=" << qbaUser;
    qDebug() << "Spoolgrab::sendToClient(): REDMON_SESSIONID=" << qbaSession;

    const QString qsLocalHost = QHostInfo::localHostName();
    const QString qsHost = targetMachine(qbaMachine, qsLocalHost);
    qDebug().nospace() << "Spoolgrab::sendToClient(): host " << qsHost << ", local host " << qsLocalHost << ", port "
                       << m_options.iPort;
    // Host names are compared without case; a match takes the local connection, any other name
    // TCP.
    const bool bThisMachine = qsHost.compare(qsLocalHost, Qt::CaseInsensitive) == 0;

    //: connecting to program...
    setStatus(QObject::tr("povezovanje s programom..."));

    QString qsError;
    bool bRet = false;
    QFile file(p_qsOutFile);
    if (!bThisMachine) {
        // Port option 0 becomes 9045; a negative or too large port ends the job before the file is
        // opened.
        const int iPort = m_options.iPort == 0 ? s_iDefaultPort : m_options.iPort;
        qDebug() << "Spoolgrab::sendToClient(): iPort=" << iPort;
        if (iPort < 0 || iPort > 65535)
            raiseDeliveryFailure(QStringLiteral("Invalid port %1: a port lies between 0 and 65535").arg(iPort));
        // The file itself must travel: its path means nothing on the other machine.
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning() << "Spoolgrab::sendToClient(): cannot open" << p_qsOutFile << file.errorString();
            raiseDeliveryFailure(file.errorString());
        }
        // The file is open, so httpSend sends it as the body and leaves the file name out of the
        // request path.
        bRet = httpSend(qsHost, HttpClient::ConnectionModeHttp, iPort, file, &qsError);
        file.close();
        if (!bRet)
            qsError = QStringLiteral("%1 (%2)").arg(qsError, hostAndPort(qsHost, iPort));
    } else {
        const QString qsUser = localConnectionUser(qbaUser);
        // E.g. user print_user in session 1 gives kov_printer_local_connection_print_user_1.
        QString qsName = s_qsLocalConnectionPrefix + qsUser + QLatin1Char('_') + QString::fromUtf8(qbaSession);
        qDebug().nospace() << "Spoolgrab::sendToClient(): check named pipe existence, qsUser=" << qsUser
                           << ", named pipe=" << qsName;
        QStringList qslTried { qsName };
        // When the session's name does not answer, the name without a session is used unprobed;
        // both names go into any error text.
        if (!localConnectionAnswers(qsName)) {
            qsName = s_qsLocalConnectionPrefix + qsUser;
            qDebug() << "Spoolgrab::sendToClient(): looks like we have an old client, try named pipe=" << qsName;
            qslTried << qsName;
        }
        // The file stays closed, so httpSend puts its path in the request path and sends no body.
        bRet = httpSend(qsName, HttpClient::ConnectionModeLocalHttp, 0, file, &qsError);
        if (!bRet)
            qsError = QStringLiteral("%1 (local connections tried: %2)").arg(qsError, describeLocalConnections(qslTried));
    }
    qDebug() << "Spoolgrab::sendToClient(): bRet=" << bRet;
    // Success returns normally; a failure on either way raises the SimpleException with the
    // collected detail.
    if (!bRet) {
        qWarning() << "Spoolgrab::sendToClient(): failed to connect to Scanner extension server" << qsError;
        raiseDeliveryFailure(qsError);
    }
}

bool Spoolgrab::httpSend(const QString &p_qsHost, HttpClient::ConnectionMode p_mode, int p_iPort, QFile &p_file,
                         QString *p_pqsError)
{
    qDebug() << "Spoolgrab::httpSend(): begin" << p_qsHost;
    QLocalSocket localSocket;
    HttpClient client;
    client.setUseNativeApi(false);
    client.setHost(p_qsHost, p_mode, ushort(p_iPort));
    // The option is in seconds; capping at INT_MAX/1000 before scaling keeps the milliseconds from
    // overflowing, e.g. 5 gives 5000, and 0 leaves the defaults.
    const int iConnectTimeoutMs = m_options.iConnectTimeout > 0 ? qMin(m_options.iConnectTimeout, INT_MAX / 1000) * 1000 : 0;
    if (iConnectTimeoutMs > 0)
        client.setConnectTimeout(iConnectTimeoutMs);
    // The local socket is connected and its owner checked before it is lent to the client as its
    // device; it lives in this frame, so the request is made here too.
    if (p_mode == HttpClient::ConnectionModeLocalHttp) {
        if (!connectTrustedLocalPeer(localSocket, p_qsHost, iConnectTimeoutMs, p_pqsError)) {
            qDebug() << "Spoolgrab::httpSend(): end" << false;
            return false;
        }
        client.setDevice(&localSocket);
    }

    // Whether the file is open picks the form: open gives the path printer_document/tiff/ with a
    // body, closed gives e.g. printer_document/pdf//tmp/out.pdf and no body.
    const QString qsPathTail = p_file.isOpen() ? QString() : p_file.fileName();
    const QString qsPath = QStringLiteral("printer_document/") + m_qsFormat + QLatin1Char('/') + qsPathTail;
    QHttpRequestHeader head(QStringLiteral("POST"), qsPath, 1, 1);
    // The server is asked to close the connection after its answer.
    head.setValue(QStringLiteral("connection"), QStringLiteral("Close"));
    head.setValue(QStringLiteral("filetype"), m_qsFormat);
    head.setValue(QStringLiteral("docname"), documentName());

    const bool bResult = client.request(head, p_file.isOpen() ? &p_file : nullptr, nullptr);
    if (!bResult)
        *p_pqsError = client.errorString();
    qDebug() << "Spoolgrab::httpSend(): end" << bResult;
    return bResult;
}
