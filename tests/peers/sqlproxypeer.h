#ifndef TESTS_PEERS_SQLPROXYPEER_H
#define TESTS_PEERS_SQLPROXYPEER_H

#include "peerprocess.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTcpSocket>

#include <memory>

namespace Peers {

// The SQL proxy stand-in, its certificate maker and the outside reference client.
QString sqlProxyPeerScript();
QString proxyCertsScript();
QString sqlProxyRefClientScript();

// Makes the CA, the unknown CA and the server certificates of proxy_certs.py in the directory.
bool makeProxyCertificates(const QString &p_qsDir);

// The SQL proxy stand-in for the length of a test: started with a config file in the test's
// directory, driven over its control port, stopped on destruction. The cipher key, the
// subprotocol token and the reverse prefix come from the library unless the config names them.
class SqlProxyPeer
{
public:
    bool start(const QString &p_qsDir, QJsonObject p_config);
    void stop();
    quint16 tlsPort() const { return m_iTlsPort; }
    quint16 plainPort() const { return m_iPlainPort; }

    // One control command and its answer; {"ok": false, "error": ...} when the stand-in does not
    // answer in time.
    QJsonObject control(const QJsonObject &p_request, int p_iTimeoutMs = 30000);
    // Changes settings for the sessions that follow; back to the config's values with reset().
    bool set(const QJsonObject &p_settings);
    bool reset();
    // Sessions so far; the index of the next one.
    int sessionCount();
    // The record of session p_iIndex once it has reached the state (null object after the time).
    QJsonObject waitForSession(int p_iIndex, const QString &p_qsState, double p_dTimeoutSeconds = 10);
    // The stand-in's own cipher; a null array when it refuses the data.
    QByteArray encrypt(const QByteArray &p_qbaData);
    QByteArray decrypt(const QByteArray &p_qbaData);

private:
    QByteArray cipher(const char *p_pCommand, const QByteArray &p_qbaData);

    PeerProcess m_process;
    std::unique_ptr<QTcpSocket> m_control;
    quint16 m_iTlsPort = 0;
    quint16 m_iPlainPort = 0;
};

} // namespace Peers

#endif
