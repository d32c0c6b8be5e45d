#ifndef TESTS_PEERS_TLSSERVER_H
#define TESTS_PEERS_TLSSERVER_H

#include "peerprocess.h"

#include <QString>

namespace Peers {

// openssl s_server -www on 127.0.0.1 with a certificate for "localhost" from a CA made for the
// run: both EC, the CA in <dir>/ca.pem, the server's key and certificate beside it.
class TlsServer
{
public:
    bool start(const QString &p_qsDir);
    void stop() { m_process.stop(); }
    quint16 port() const { return m_iPort; }
    QString caFile() const { return m_qsCaFile; }

private:
    PeerProcess m_process;
    quint16 m_iPort = 0;
    QString m_qsCaFile;
};

} // namespace Peers

#endif
