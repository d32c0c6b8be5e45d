#ifndef COMMON4_TLSFILES_H
#define COMMON4_TLSFILES_H

#include <QByteArray>
#include <QList>
#include <QRegExp>
#include <QSsl>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// Certificates and keys read from files for the TLS settings of the HTTP classes.
namespace TlsFiles {

// The certificates found under the path (a file name or a pattern of the given syntax).
QList<QSslCertificate> certificatesFromPath(const QString &p_qsPath, QSsl::EncodingFormat p_format,
                                            QRegExp::PatternSyntax p_syntax);
// The certificate in the file; a null certificate when the file cannot be read or holds none.
QSslCertificate certificateFromFile(const QString &p_qsPath, QSsl::EncodingFormat p_format);
// The private key in the file; a null key when the file cannot be read or holds none.
QSslKey privateKeyFromFile(const QString &p_qsPath, QSsl::KeyAlgorithm p_algorithm, QSsl::EncodingFormat p_format,
                           const QByteArray &p_qbaPassPhrase);

} // namespace TlsFiles

#endif
