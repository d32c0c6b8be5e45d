/*
 * Puts the driver's sockets on a worker thread. ReverseTestDriver owns a QThread and a
 * ReverseDriverEnds moved onto it, and every socket call goes through onEnds, which runs a lambda
 * there and blocks the caller until it returns. Opening the driver connects the database socket,
 * and requestReversePort emits the reverse-port signal and then has the ends listen on the port it
 * got back. Received bytes are appended to records guarded by one mutex, so tests read snapshots
 * from their own thread while the ends' event loop keeps filling them.
 */
#include "reversetestdriver.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlError>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

const int s_iConnectTimeoutMs = 5000;

} // namespace

QByteArray ReverseDriverEnds::databaseBytes() const
{
    // Returns a copy taken under the lock, so later arrivals on the ends' thread do not change
    // what the caller holds.
    QMutexLocker locker(&m_mutex);
    return m_qbaDatabase;
}

QList<ReverseDriverEnds::Connection> ReverseDriverEnds::connections() const
{
    QMutexLocker locker(&m_mutex);
    return m_connections;
}

bool ReverseDriverEnds::connectDatabase(const QString &p_qsHost, int p_iPort)
{
    // A second connect drops the earlier socket first, so there is one database socket at a time.
    closeDatabase();
    m_pDatabase = new QTcpSocket(this);
    connect(m_pDatabase, &QIODevice::readyRead, this, &ReverseDriverEnds::readDatabase);
    m_pDatabase->connectToHost(p_qsHost, quint16(p_iPort));
    return m_pDatabase->waitForConnected(s_iConnectTimeoutMs);
}

void ReverseDriverEnds::closeDatabase()
{
    if (!m_pDatabase)
        return;
    // Signals are cut first because readDatabase dereferences m_pDatabase, and no readyRead may
    // reach it once the pointer is cleared.
    m_pDatabase->disconnect(this);
    m_pDatabase->close();
    m_pDatabase->deleteLater();
    m_pDatabase = nullptr;
}

void ReverseDriverEnds::writeDatabase(const QByteArray &p_qbaData)
{
    if (m_pDatabase) {
        m_pDatabase->write(p_qbaData);
        m_pDatabase->flush();
    }
}

void ReverseDriverEnds::readDatabase()
{
    const QByteArray qbaData = m_pDatabase->readAll();
    QMutexLocker locker(&m_mutex);
    m_qbaDatabase += qbaData;
}

bool ReverseDriverEnds::listen(quint16 p_iPort, bool p_bEcho)
{
    // readConnection reads the flag at each arrival, so it also governs connections accepted
    // before this call.
    m_bEcho = p_bEcho;
    // The listener is created and connected only once; later calls reuse it, so newConnection
    // never reaches acceptConnections twice.
    if (!m_pListener) {
        m_pListener = new QTcpServer(this);
        connect(m_pListener, &QTcpServer::newConnection, this, &ReverseDriverEnds::acceptConnections);
    }
    // Closing first lets a repeated request move to another port; sockets already accepted stay
    // open.
    m_pListener->close();
    return m_pListener->listen(QHostAddress::LocalHost, p_iPort);
}

void ReverseDriverEnds::closeConnections()
{
    for (QTcpSocket *pSocket : qAsConst(m_accepted)) {
        if (pSocket->state() != QAbstractSocket::UnconnectedState)
            pSocket->disconnectFromHost();
    }
}

void ReverseDriverEnds::acceptConnections()
{
    // One newConnection signal can stand for several pending sockets, so all of them are taken.
    while (QTcpSocket *pSocket = m_pListener->nextPendingConnection()) {
        pSocket->setParent(this);
        connect(pSocket, &QIODevice::readyRead, this, &ReverseDriverEnds::readConnection);
        connect(pSocket, &QAbstractSocket::disconnected, this, &ReverseDriverEnds::connectionClosed);
        {
            QMutexLocker locker(&m_mutex);
            // The record and the socket are appended in step so that m_connections[i] belongs to
            // m_accepted[i]; m_accepted is used only on the ends' thread and needs no lock.
            m_connections.append(Connection());
        }
        m_accepted.append(pSocket);
    }
}

int ReverseDriverEnds::indexOf(QObject *p_pSocket) const
{
    return m_accepted.indexOf(static_cast<QTcpSocket *>(p_pSocket));
}

void ReverseDriverEnds::readConnection()
{
    auto *pSocket = static_cast<QTcpSocket *>(sender());
    const QByteArray qbaData = pSocket->readAll();
    {
        QMutexLocker locker(&m_mutex);
        m_connections[indexOf(pSocket)].received += qbaData;
    }
    if (m_bEcho)
        pSocket->write(qbaData);
}

void ReverseDriverEnds::connectionClosed()
{
    QMutexLocker locker(&m_mutex);
    m_connections[indexOf(sender())].closed = true;
}

void ReverseTestDriver::registerDriver()
{
    QSqlDatabase::registerSqlDriver(QStringLiteral("REVTEST"), new QSqlDriverCreator<ReverseTestDriver>);
}

ReverseTestDriver *ReverseTestDriver::of(const QSqlDatabase &p_db)
{
    return qobject_cast<ReverseTestDriver *>(p_db.driver());
}

ReverseTestDriver::ReverseTestDriver(QObject *p_pParent) : QSqlDriver(p_pParent), m_pEnds(new ReverseDriverEnds)
{
    // The ends have no parent, which lets them move to the thread; the thread starts at once so
    // onEnds can be served.
    m_pEnds->moveToThread(&m_thread);
    m_thread.start();
}

ReverseTestDriver::~ReverseTestDriver()
{
    // The ends are deleted on their own thread, where their sockets live, before that thread is
    // stopped and joined.
    onEnds([](ReverseDriverEnds &p_ends) { delete &p_ends; });
    m_thread.quit();
    m_thread.wait();
}

void ReverseTestDriver::onEnds(const std::function<void(ReverseDriverEnds &)> &p_call)
{
    // Because the call blocks, the lambda may capture by reference; calling onEnds from the ends'
    // thread itself would deadlock.
    QMetaObject::invokeMethod(m_pEnds, [&] { p_call(*m_pEnds); }, Qt::BlockingQueuedConnection);
}

bool ReverseTestDriver::open(const QString &, const QString &, const QString &, const QString &p_qsHost, int p_iPort,
                             const QString &)
{
    // Only the host and port are used; the database name, user, password and options are ignored.
    bool bConnected = false;
    onEnds([&](ReverseDriverEnds &p_ends) { bConnected = p_ends.connectDatabase(p_qsHost, p_iPort); });
    setOpen(bConnected);
    setOpenError(!bConnected);
    if (!bConnected)
        setLastError(QSqlError(QStringLiteral("cannot reach the database"), QString(), QSqlError::ConnectionError));
    return bConnected;
}

void ReverseTestDriver::close()
{
    onEnds([](ReverseDriverEnds &p_ends) { p_ends.closeDatabase(); });
    setOpen(false);
}

quint16 ReverseTestDriver::requestReversePort(quint16 p_iWanted, bool *p_pbDone, bool p_bEcho)
{
    // A receiver that runs during the emission can overwrite iPort and set bDone. For example, a
    // wanted 0 answered with 40123 makes the ends listen on 40123, which is also returned.
    uint16_t iPort = p_iWanted;
    std::atomic_bool bDone(false);
    emit reverseConnectionPort(&iPort, &bDone);
    if (p_pbDone)
        *p_pbDone = bDone.load();
    // Reset first so that listening() is false when the answer is 0 and nothing is tried.
    m_bListening = false;
    if (iPort != 0)
        onEnds([&](ReverseDriverEnds &p_ends) { m_bListening = p_ends.listen(iPort, p_bEcho); });
    return iPort;
}
