#ifndef TESTS_SUPPORT_SETTINGSSUPPORT_H
#define TESTS_SUPPORT_SETTINGSSUPPORT_H

// Helpers for the settings and cipher tests: the openssl command line as the outside reference for
// Blowfish-CBC.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace TestSupport {

// Blowfish-CBC through "openssl enc" with the 24-byte key blob (key, then IV); Base64 on one
// line when asked. Returns the output, or a null array when openssl failed.
inline QByteArray opensslBlowfish(const QByteArray &p_qbaInput, const QByteArray &p_qbaKeyBlob, bool p_bDecrypt,
                                  bool p_bBase64 = false)
{
    QStringList arguments { "enc", "-bf-cbc", "-provider", "legacy", "-provider", "default",
                            "-K", QString::fromLatin1(p_qbaKeyBlob.left(16).toHex()),
                            "-iv", QString::fromLatin1(p_qbaKeyBlob.mid(16, 8).toHex()) };
    if (p_bDecrypt)
        arguments << "-d";
    if (p_bBase64)
        arguments << "-a" << "-A";
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted(10000))
        return QByteArray();
    process.write(p_qbaInput);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QByteArray();
    QByteArray qbaOutput = process.readAllStandardOutput();
    if (qbaOutput.isNull())
        qbaOutput = QByteArray("");
    return qbaOutput;
}

} // namespace TestSupport

#endif
