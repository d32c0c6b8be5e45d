/*
 * Starts apache2 and squid instances on loopback for the tests and reads their access logs back.
 * Each gets a configuration file generated into the test's directory and a free port. Both start
 * methods remember the directory, write the config, launch the server through PeerProcess and then
 * wait until the port accepts connections. accessLog reads access.log from that directory and
 * skips blank lines; apache's reader polls, since a request's line is written only after its
 * answer has gone out.
 */
#include "webservers.h"

#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QThread>

namespace Peers {

namespace {

QStringList logLines(const QString &p_qsPath)
{
    QStringList lines;
    const QList<QByteArray> all = TestSupport::readFile(p_qsPath).split('\n');
    for (const QByteArray &line : all) {
        if (!line.trimmed().isEmpty())
            lines << QString::fromUtf8(line.trimmed());
    }
    return lines;
}

} // namespace

bool ApacheServer::start(const QString &p_qsDir, const QStringList &p_qslModules, const QByteArray &p_qbaDirectives)
{
    m_qsDir = p_qsDir;
    const QDir dir(p_qsDir);
    // run/ and htdocs/ are named below as runtime directory and document root, so they are made
    // before the server reads its configuration.
    dir.mkpath(QStringLiteral("run"));
    dir.mkpath(QStringLiteral("htdocs"));
    // Chosen before the configuration is built, since the Listen line embeds it.
    m_iPort = TestSupport::freePort();
    QByteArray config = "ServerRoot \"" + p_qsDir.toUtf8() + "\"\n"
            + "Listen 127.0.0.1:" + QByteArray::number(m_iPort) + "\n"
            + "ServerName localhost\n"
            + "PidFile \"" + dir.filePath("run/apache.pid").toUtf8() + "\"\n"
            + "DefaultRuntimeDir \"" + dir.filePath("run").toUtf8() + "\"\n"
            + "ErrorLog \"" + dir.filePath("error.log").toUtf8() + "\"\n"
            + "LogLevel warn\nUser nobody\nGroup nogroup\n";
    // mpm_prefork and authz_core always load first, and the "Require all granted" below needs
    // authz_core. The test's modules follow; "auth_basic" becomes "LoadModule auth_basic_module
    // /usr/lib/apache2/modules/mod_auth_basic.so".
    const QStringList modules = QStringList { "mpm_prefork", "authz_core" } + p_qslModules;
    for (const QString &module : modules)
        config += "LoadModule " + module.toUtf8() + "_module /usr/lib/apache2/modules/mod_" + module.toUtf8() + ".so\n";
    // The plain format logs request line, final status and keep-alive count. The test's directives
    // come last, after the modules and paths they may refer to.
    config += "StartServers 2\nKeepAlive On\n"
              "LogFormat \"%r %>s %k\" plain\nCustomLog \"" + dir.filePath("access.log").toUtf8() + "\" plain\n"
              "DocumentRoot \"" + dir.filePath("htdocs").toUtf8() + "\"\n"
              "<Directory \"" + dir.filePath("htdocs").toUtf8() + "\">\n  Require all granted\n</Directory>\n"
            + p_qbaDirectives;
    const QString qsConfig = dir.filePath(QStringLiteral("apache.conf"));
    TestSupport::writeFile(qsConfig, config);
    // In a session of its own: on its way down apache signals its whole process group.
    return m_process.start(QStringLiteral("setsid"), { "/usr/sbin/apache2", "-f", qsConfig, "-DFOREGROUND" },
                           QString())
            && waitForPort(m_iPort, 10000);
}

QStringList ApacheServer::accessLog(int p_iAtLeast) const
{
    QElapsedTimer timer;
    timer.start();
    QStringList lines = logLines(QDir(m_qsDir).filePath(QStringLiteral("access.log")));
    // Rereads every 20 ms until enough lines are there or 5 s have passed, then returns whatever
    // it has; with p_iAtLeast 0 the first read returns at once.
    while (lines.size() < p_iAtLeast && timer.elapsed() < 5000) {
        QThread::msleep(20);
        lines = logLines(QDir(m_qsDir).filePath(QStringLiteral("access.log")));
    }
    return lines;
}

bool SquidProxy::start(const QString &p_qsDir, const QByteArray &p_qbaRules)
{
    m_qsDir = p_qsDir;
    const QDir dir(p_qsDir);
    m_iPort = TestSupport::freePort();
    // Caching is denied outright, shutdown_lifetime 0 lets squid stop without waiting on open
    // clients, and strip_query_terms off keeps full query strings in the access log.
    const QByteArray config = "http_port 127.0.0.1:" + QByteArray::number(m_iPort) + "\n"
            + "visible_hostname localhost\n"
            + "pid_filename " + dir.filePath("squid.pid").toUtf8() + "\n"
            + "cache_log " + dir.filePath("cache.log").toUtf8() + "\n"
            + "access_log stdio:" + dir.filePath("access.log").toUtf8() + "\n"
            + "cache_store_log none\nnetdb_filename none\ncache deny all\ncache_mem 8 MB\n"
            + "coredump_dir " + p_qsDir.toUtf8() + "\n"
            + "shutdown_lifetime 0 seconds\nstrip_query_terms off\ncache_effective_user proxy\n" + p_qbaRules;
    const QString qsConfig = dir.filePath(QStringLiteral("squid.conf"));
    TestSupport::writeFile(qsConfig, config);
    // -N keeps squid in the foreground under PeerProcess; the port wait allows 20 s.
    return m_process.start(QStringLiteral("/usr/sbin/squid"), { "-N", "-f", qsConfig }, QString())
            && waitForPort(m_iPort, 20000);
}

// Reads once, without the waiting that ApacheServer::accessLog does.
QStringList SquidProxy::accessLog() const
{
    return logLines(QDir(m_qsDir).filePath(QStringLiteral("access.log")));
}

} // namespace Peers
