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

bool ApacheServer::start(const QString &p_qsDir, const QByteArray &p_qbaDirectives)
{
    m_qsDir = p_qsDir;
    const QDir dir(p_qsDir);
    dir.mkpath(QStringLiteral("run"));
    dir.mkpath(QStringLiteral("htdocs"));
    m_iPort = freePort();
    const QByteArray modules = "/usr/lib/apache2/modules/";
    QByteArray config = "ServerRoot \"" + p_qsDir.toUtf8() + "\"\n"
            + "Listen 127.0.0.1:" + QByteArray::number(m_iPort) + "\n"
            + "ServerName 127.0.0.1\n"
            + "PidFile " + dir.filePath("run/apache.pid").toUtf8() + "\n"
            + "DefaultRuntimeDir " + dir.filePath("run").toUtf8() + "\n"
            + "ErrorLog " + dir.filePath("error.log").toUtf8() + "\n"
            + "LogLevel warn\nUser nobody\nGroup nogroup\n";
    for (const char *module : { "mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic",
                                "auth_digest", "mime", "proxy", "proxy_http" })
        config += "LoadModule " + QByteArray(module) + "_module " + modules + "mod_" + module + ".so\n";
    config += "StartServers 1\nServerLimit 2\nThreadsPerChild 8\nMaxRequestWorkers 16\nKeepAlive On\n"
              "TypesConfig /etc/mime.types\n"
              "LogFormat \"%r %>s\" plain\nCustomLog " + dir.filePath("access.log").toUtf8() + " plain\n"
              "DocumentRoot \"" + dir.filePath("htdocs").toUtf8() + "\"\n"
              "<Directory \"" + dir.filePath("htdocs").toUtf8() + "\">\n  Require all granted\n</Directory>\n"
            + p_qbaDirectives;
    const QString qsConfig = dir.filePath(QStringLiteral("apache.conf"));
    TestSupport::writeFile(qsConfig, config);
    return m_process.start(QStringLiteral("apache2"), { "-f", qsConfig, "-DFOREGROUND" }, QString())
            && waitForPort(m_iPort, 10000);
}

QStringList ApacheServer::accessLog(int p_iAtLeast) const
{
    QElapsedTimer timer;
    timer.start();
    QStringList lines = logLines(QDir(m_qsDir).filePath(QStringLiteral("access.log")));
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
    m_iPort = freePort();
    const QByteArray config = "http_port 127.0.0.1:" + QByteArray::number(m_iPort) + "\n"
            + "visible_hostname localhost\n"
            + "pid_filename " + dir.filePath("squid.pid").toUtf8() + "\n"
            + "cache_log " + dir.filePath("cache.log").toUtf8() + "\n"
            + "access_log stdio:" + dir.filePath("access.log").toUtf8() + "\n"
            + "cache_store_log none\nnetdb_filename none\ncache deny all\ncache_mem 8 MB\n"
            + "coredump_dir " + p_qsDir.toUtf8() + "\n"
            + "shutdown_lifetime 0 seconds\ncache_effective_user proxy\n" + p_qbaRules;
    const QString qsConfig = dir.filePath(QStringLiteral("squid.conf"));
    TestSupport::writeFile(qsConfig, config);
    return m_process.start(QStringLiteral("squid"), { "-N", "-f", qsConfig }, QString())
            && waitForPort(m_iPort, 20000);
}

QStringList SquidProxy::accessLog() const
{
    return logLines(QDir(m_qsDir).filePath(QStringLiteral("access.log")));
}

} // namespace Peers
