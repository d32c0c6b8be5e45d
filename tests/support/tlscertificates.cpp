/*
 * Creates a test CA and server certificates by running openssl with the object's directory as
 * working directory, so every file name passed to openssl is relative to that directory. makeCa
 * must have written ca.pem and ca.key before makeSigned runs. makeSigned writes NAME.ext with the
 * extensions, then a key and a CSR, and then signs the CSR with the CA. makeSelfSigned needs no
 * CA.
 */
#include "tlscertificates.h"

#include "testsupport.h"

#include <QProcess>

namespace TestSupport {

bool TlsCertificates::openssl(const QStringList &p_qslArguments) const
{
    QProcess process;
    process.setWorkingDirectory(m_qsDirectory);
    process.start(QStringLiteral("openssl"), p_qslArguments);
    // Returns false on a 30-second timeout, a crash or a nonzero exit.
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString TlsCertificates::extensions(const QString &p_qsName, const QStringList &p_qslDnsNames) const
{
    QStringList names;
    for (const QString &name : p_qslDnsNames)
        names << QStringLiteral("DNS:") + name;
    const QString qsFile = p_qsName + QStringLiteral(".ext");
    // For the names {"a", "b"} the file holds subjectAltName=DNS:a,DNS:b plus server-auth and
    // non-CA constraints; only the relative name is returned, since openssl runs in the directory.
    writeFile(path(qsFile), "subjectAltName=" + names.join(QLatin1Char(',')).toUtf8()
                                    + "\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n");
    return qsFile;
}

bool TlsCertificates::makeCa()
{
    return openssl({ "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=spoolgrab test CA", "-addext",
                     "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign" });
}

bool TlsCertificates::makeSigned(const QString &p_qsName, const QStringList &p_qslDnsNames)
{
    const QString qsExtensions = extensions(p_qsName, p_qslDnsNames);
    return openssl({ "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     p_qsName + ".key", "-out", p_qsName + ".csr", "-subj", "/CN=" + p_qslDnsNames.value(0) })
            && openssl({ "x509", "-req", "-in", p_qsName + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                         "-CAcreateserial", "-out", p_qsName + ".pem", "-days", "2", "-extfile", qsExtensions });
}

bool TlsCertificates::makeSelfSigned(const QString &p_qsName, const QStringList &p_qslDnsNames)
{
    QStringList names;
    for (const QString &name : p_qslDnsNames)
        names << QStringLiteral("DNS:") + name;
    return openssl({ "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", p_qsName + ".key", "-out", p_qsName + ".pem", "-days", "2", "-subj",
                     "/CN=" + p_qslDnsNames.value(0), "-addext", "subjectAltName=" + names.join(QLatin1Char(',')) });
}

} // namespace TestSupport
