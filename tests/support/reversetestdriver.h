#ifndef TESTS_REVERSETESTDRIVER_H
#define TESTS_REVERSETESTDRIVER_H

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSqlDriver>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>

class QSqlDatabase;
class QTcpServer;
class QTcpSocket;

// The network ends of the test driver, on a thread of their own: the database connection to the
// host and port the driver is opened with (the tunnel's local end), and the listener on the
// reverse port for the connections the database server makes back. What they receive is kept and
// can be read from any thread; the reverse connections echo it unless told otherwise.
class ReverseDriverEnds : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ReverseDriverEnds)

public:
    struct Connection
    {
        QByteArray received;
        bool closed = false;   // the other side closed it
    };

    ReverseDriverEnds() = default;

    // Read from any thread.
    QByteArray databaseBytes() const;
    QList<Connection> connections() const;

    // On the ends' thread (the driver calls them there).
    bool connectDatabase(const QString &p_qsHost, int p_iPort);
    void closeDatabase();
    void writeDatabase(const QByteArray &p_qbaData);
    bool listen(quint16 p_iPort, bool p_bEcho);
    void closeConnections();

private slots:
    void acceptConnections();
    void readConnection();
    void connectionClosed();
    void readDatabase();

private:
    int indexOf(QObject *p_pSocket) const;

    mutable QMutex m_mutex;   // guards the two records below
    QByteArray m_qbaDatabase;
    QList<Connection> m_connections;
    QTcpSocket *m_pDatabase = nullptr;
    QTcpServer *m_pListener = nullptr;
    QList<QTcpSocket *> m_accepted;   // in the order of m_connections
    bool m_bEcho = true;
};

// A database driver for the tests with the reverse-port signal that drivers with reverse
// connections carry. Opening it connects to the given host and port; asking for a reverse port
// emits the signal as such a driver does and then listens on the port it got.
class ReverseTestDriver : public QSqlDriver
{
    Q_OBJECT
    Q_DISABLE_COPY(ReverseTestDriver)

public:
    // Registers the driver as "REVTEST" (database type "revtest").
    static void registerDriver();
    // The driver of a connection of this driver, else null.
    static ReverseTestDriver *of(const QSqlDatabase &p_db);

    explicit ReverseTestDriver(QObject *p_pParent = nullptr);
    ~ReverseTestDriver() override;

    bool hasFeature(DriverFeature) const override { return false; }
    bool open(const QString &p_qsDatabase, const QString &p_qsUser, const QString &p_qsPassword,
              const QString &p_qsHost, int p_iPort, const QString &p_qsOptions) override;
    void close() override;
    QSqlResult *createResult() const override { return nullptr; }

    // Emits the request with the wanted port (0: the server's choice) and listens on the answer
    // unless it is 0 (p_bEcho: the reverse connections echo what they receive). *p_pbDone tells
    // whether the flag was set when the emission returned.
    quint16 requestReversePort(quint16 p_iWanted, bool *p_pbDone = nullptr, bool p_bEcho = true);
    // Whether the driver listens on the port of the last request.
    bool listening() const { return m_bListening; }

    ReverseDriverEnds &ends() { return *m_pEnds; }
    // Runs the call on the ends' thread and waits for it.
    void onEnds(const std::function<void(ReverseDriverEnds &)> &p_call);

signals:
    void reverseConnectionPort(uint16_t *p_pPort, std::atomic_bool *p_bDone);

private:
    QThread m_thread;
    ReverseDriverEnds *const m_pEnds;
    bool m_bListening = false;
};

#endif
