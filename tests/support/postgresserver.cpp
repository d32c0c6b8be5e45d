/*
 * Sets up a temporary PostgreSQL cluster for tests and runs SQL against it through the
 * command-line tools. start picks the installed version last by name and makes a temporary
 * directory owned by postgres. It runs initdb there and starts the server with pg_ctl on a free
 * loopback port with a socket directory of its own; psql then connects over that socket. Every
 * command goes through run, which stores the command's output in m_qsError when it fails, and the
 * destructor stops a running server.
 */
#include "postgresserver.h"

#include "testsupport.h"

#include <QDir>
#include <QProcess>

namespace TestSupport {

PostgresServer::~PostgresServer()
{
    stop();
}

bool PostgresServer::run(const QString &p_qsProgram, const QStringList &p_qslArguments, bool p_bAsPostgres,
                         QString *p_pqsOutput)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // runuser runs the tool as the postgres account, since the PostgreSQL server tools refuse to
    // run as root.
    if (p_bAsPostgres)
        process.start(QStringLiteral("runuser"), QStringList { "-u", "postgres", "--", p_qsProgram } + p_qslArguments);
    else
        process.start(p_qsProgram, p_qslArguments);
    // Allows 10 s to start and 60 s to finish; stdout and stderr are merged, so the error text
    // holds both.
    const bool bFinished = process.waitForStarted(10000) && process.waitForFinished(60000);
    const QString qsOutput = QString::fromLocal8Bit(process.readAll());
    if (p_pqsOutput)
        *p_pqsOutput = qsOutput;
    if (!bFinished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_qsError = p_qsProgram + QStringLiteral(" failed: ") + qsOutput;
        return false;
    }
    return true;
}

bool PostgresServer::start()
{
    const QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot,
                                                                                      QDir::Name);
    if (versions.isEmpty()) {
        m_qsError = QStringLiteral("PostgreSQL is not installed");
        return false;
    }
    m_qsBinDir = QStringLiteral("/usr/lib/postgresql/") + versions.last() + QStringLiteral("/bin");
    // The server runs as postgres, who cannot enter root's temporary directories.
    m_dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/spoolgrab-pg-XXXXXX"));
    if (!m_dir->isValid()) {
        m_qsError = QStringLiteral("no temporary directory");
        return false;
    }
    const QString qsData = m_dir->filePath(QStringLiteral("data"));
    const QString qsSockets = m_dir->filePath(QStringLiteral("sockets"));
    QDir().mkpath(qsSockets);
    // chown comes first so that initdb, running as postgres, can write there. Socket logins are
    // trusted, so psql needs no password, while TCP logins need SCRAM; --no-sync skips flushing to
    // disk.
    if (!run(QStringLiteral("chown"), { "-R", "postgres:postgres", m_dir->path() }, false)
        || !run(tool("initdb"), { "-D", qsData, "-U", "postgres", "-E", "UTF8", "--no-locale", "--auth-local=trust",
                                  "--auth-host=scram-sha-256", "--no-sync" }, true))
        return false;
    // Up to five tries, each with a new port, in case another process takes the free port before
    // the server binds it.
    for (int attempt = 0; attempt < 5 && !m_bRunning; ++attempt) {
        m_iPort = freePort();
        const QString qsOptions = QStringLiteral("-c listen_addresses=127.0.0.1 -p %1 -c unix_socket_directories=%2 "
                                                 "-c fsync=off")
                                          .arg(m_iPort)
                                          .arg(qsSockets);
        // -w with -t 60 waits up to 60 s for the server to accept connections; its own log goes to
        // server.log.
        m_bRunning = run(tool("pg_ctl"), { "-D", qsData, "-o", qsOptions, "-l", m_dir->filePath("server.log"), "-w",
                                           "-t", "60", "start" }, true);
    }
    return m_bRunning;
}

void PostgresServer::stop()
{
    // Does nothing when no server runs, so the destructor after an explicit stop issues no second
    // pg_ctl.
    if (!m_bRunning)
        return;
    run(tool("pg_ctl"), { "-D", m_dir->filePath(QStringLiteral("data")), "-m", "fast", "-w", "stop" }, true);
    m_bRunning = false;
}

bool PostgresServer::psql(const QString &p_qsDatabase, const QString &p_qsSql, QString *p_pqsOutput)
{
    // -A and -t give unaligned output without headers, so one value comes back as its text and a
    // newline. ON_ERROR_STOP turns an SQL error into a nonzero exit, which run reports as failure;
    // the socket's trust login admits user postgres without running as that account.
    return run(tool("psql"), { "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", m_dir->filePath("sockets"),
                               "-p", QString::number(m_iPort), "-U", "postgres", "-d", p_qsDatabase, "-c", p_qsSql },
               false, p_pqsOutput);
}

} // namespace TestSupport
