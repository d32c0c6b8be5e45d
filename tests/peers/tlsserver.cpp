/*
 * Builds a short-lived certificate chain with the openssl command-line tool and serves TLS on
 * loopback with it. start writes an extension file, makes a self-signed EC CA, then a key and
 * signing request for "localhost", and signs that request with the CA. Each step runs in the given
 * directory, so relative names such as ca.key land there. Only when all three steps succeed does
 * it record the CA path, pick a free port and launch s_server, passing "ACCEPT", the text s_server
 * prints once it listens.
 */
#include "tlsserver.h"

#include "testsupport.h"

#include <QDir>
#include <QProcess>

namespace Peers {

namespace {

// True only when openssl ends within 30 s with exit code 0; a timeout or a program that never
// started both count as failure.
bool runOpenssl(const QStringList &p_qslArguments, const QString &p_qsDir)
{
    QProcess process;
    process.setWorkingDirectory(p_qsDir);
    process.start(QStringLiteral("openssl"), p_qslArguments);
    return process.waitForFinished(30000) && process.exitCode() == 0;
}

} // namespace

bool TlsServer::start(const QString &p_qsDir)
{
    const QDir dir(p_qsDir);
    // Applied while the CA signs: the certificate gets subjectAltName localhost and the serverAuth
    // usage, and is marked as not a CA.
    TestSupport::writeFile(dir.filePath(QStringLiteral("server.ext")),
                           "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n"
                           "basicConstraints=critical,CA:FALSE\n");
    const bool bMade =
            runOpenssl({ "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=spoolgrab test CA",
                         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign" },
                       p_qsDir)
            && runOpenssl({ "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                            "server.key", "-out", "server.csr", "-subj", "/CN=localhost" },
                          p_qsDir)
            && runOpenssl({ "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext" },
                          p_qsDir);
    // The && chain stops at the first failed step, and port and CA file then stay unset.
    if (!bMade)
        return false;
    m_qsCaFile = dir.filePath(QStringLiteral("ca.pem"));
    m_iPort = TestSupport::freePort();
    return m_process.start(QStringLiteral("openssl"),
                           { "s_server", "-accept", QStringLiteral("127.0.0.1:%1").arg(m_iPort), "-cert",
                             dir.filePath("server.pem"), "-key", dir.filePath("server.key"), "-www" },
                           QStringLiteral("ACCEPT"));
}

} // namespace Peers
