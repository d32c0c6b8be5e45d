#ifndef TESTS_SUPPORT_TLSCERTIFICATES_H
#define TESTS_SUPPORT_TLSCERTIFICATES_H

#include <QString>
#include <QStringList>

namespace TestSupport {

// Makes TLS files with openssl in a directory: a CA ("ca.pem", "ca.key") and certificates signed by
// it or self-signed, each with its key ("NAME.pem", "NAME.key"; EC keys on prime256v1).
class TlsCertificates
{
public:
    explicit TlsCertificates(const QString &p_qsDirectory) : m_qsDirectory(p_qsDirectory) {}

    bool makeCa();
    // A server certificate for the DNS names, signed by the CA.
    bool makeSigned(const QString &p_qsName, const QStringList &p_qslDnsNames);
    // A self-signed server certificate for the DNS names.
    bool makeSelfSigned(const QString &p_qsName, const QStringList &p_qslDnsNames);

    QString path(const QString &p_qsFile) const { return m_qsDirectory + QLatin1Char('/') + p_qsFile; }

private:
    bool openssl(const QStringList &p_qslArguments) const;
    QString extensions(const QString &p_qsName, const QStringList &p_qslDnsNames) const;

    QString m_qsDirectory;
};

} // namespace TestSupport

#endif
