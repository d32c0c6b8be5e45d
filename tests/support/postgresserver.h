#ifndef TESTS_SUPPORT_POSTGRESSERVER_H
#define TESTS_SUPPORT_POSTGRESSERVER_H

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace TestSupport {

// A private PostgreSQL server for one test program: its own data directory, 127.0.0.1 on a free
// port, its own socket directory. Local socket logins are trusted (for set-up with psql), TCP
// logins need the password (SCRAM).
class PostgresServer
{
public:
    PostgresServer() = default;
    ~PostgresServer();
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    bool start();
    void stop();
    QString errorString() const { return m_qsError; }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    int port() const { return m_iPort; }
    // Runs SQL as the superuser through the socket; false (with errorString) when psql fails.
    bool psql(const QString &p_qsDatabase, const QString &p_qsSql, QString *p_pqsOutput = nullptr);

private:
    bool run(const QString &p_qsProgram, const QStringList &p_qslArguments, bool p_bAsPostgres,
             QString *p_pqsOutput = nullptr);
    QString tool(const QString &p_qsName) const { return m_qsBinDir + QLatin1Char('/') + p_qsName; }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_qsBinDir;
    QString m_qsError;
    int m_iPort = 0;
    bool m_bRunning = false;
};

} // namespace TestSupport

#endif
