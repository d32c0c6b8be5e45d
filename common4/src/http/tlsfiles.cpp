/*
 * Loads TLS certificates and private keys from files for the HTTP classes. Each function hands the
 * work to the matching QSslCertificate or QSslKey reader.
 */
#include "tlsfiles.h"

#include <QFile>

namespace TlsFiles {

namespace {

// Maps a QRegExp syntax onto QSslCertificate's own enum. Both wildcard kinds become Wildcard, and
// any other value, RegExp included, becomes RegularExpression.
QSslCertificate::PatternSyntax certificatePatternSyntax(QRegExp::PatternSyntax p_syntax)
{
    switch (p_syntax) {
    case QRegExp::FixedString:
        return QSslCertificate::PatternSyntax::FixedString;
    case QRegExp::Wildcard:
    case QRegExp::WildcardUnix:
        return QSslCertificate::PatternSyntax::Wildcard;
    default:
        return QSslCertificate::PatternSyntax::RegularExpression;
    }
}

} // namespace

QList<QSslCertificate> certificatesFromPath(const QString &p_qsPath, QSsl::EncodingFormat p_format,
                                            QRegExp::PatternSyntax p_syntax)
{
    return QSslCertificate::fromPath(p_qsPath, p_format, certificatePatternSyntax(p_syntax));
}

QSslCertificate certificateFromFile(const QString &p_qsPath, QSsl::EncodingFormat p_format)
{
    QFile file(p_qsPath);
    // A file that cannot be opened ends here with a null result, the same result as data that
    // holds no certificate.
    if (!file.open(QIODevice::ReadOnly))
        return QSslCertificate();
    return QSslCertificate(file.readAll(), p_format);
}

QSslKey privateKeyFromFile(const QString &p_qsPath, QSsl::KeyAlgorithm p_algorithm, QSsl::EncodingFormat p_format,
                           const QByteArray &p_qbaPassPhrase)
{
    QFile file(p_qsPath);
    if (!file.open(QIODevice::ReadOnly))
        return QSslKey();
    return QSslKey(file.readAll(), p_algorithm, p_format, QSsl::PrivateKey, p_qbaPassPhrase);
}

} // namespace TlsFiles
