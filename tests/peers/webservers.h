#ifndef TESTS_PEERS_WEBSERVERS_H
#define TESTS_PEERS_WEBSERVERS_H

#include "peerprocess.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Peers {

// apache2 (prefork) in the foreground on 127.0.0.1 with a configuration of its own in a directory
// of the test: it serves <dir>/htdocs with the test's further modules (mod_<name>.so) and
// directives (Location blocks, ...), and logs "<request line> <status> <keep-alive count>" per
// request. Its workers run as "nobody", so the directory must be readable by all.
class ApacheServer
{
public:
    bool start(const QString &p_qsDir, const QStringList &p_qslModules, const QByteArray &p_qbaDirectives);
    void stop() { m_process.stop(); }
    quint16 port() const { return m_iPort; }
    // The requests served so far, one line each. Apache writes a line once
    // the answer is out: this waits (up to 5 s) until there are at least p_iAtLeast lines.
    QStringList accessLog(int p_iAtLeast = 0) const;

private:
    PeerProcess m_process;
    QString m_qsDir;
    quint16 m_iPort = 0;
};

// squid in the foreground on 127.0.0.1, caching nothing, with the access rules the test gives
// (auth_param and http_access lines). It runs as "proxy": its directory must be writable by all.
class SquidProxy
{
public:
    bool start(const QString &p_qsDir, const QByteArray &p_qbaRules);
    void stop() { m_process.stop(); }
    quint16 port() const { return m_iPort; }
    QStringList accessLog() const;

private:
    PeerProcess m_process;
    QString m_qsDir;
    quint16 m_iPort = 0;
};

} // namespace Peers

#endif
