#ifndef COMMON4_KOVSYMETRICCRYPT_H
#define COMMON4_KOVSYMETRICCRYPT_H

#include <QByteArray>
#include <QString>

// Blowfish-CBC for short settings values and whole settings files.
// A key blob is 24 bytes: a 16-byte key followed by an 8-byte initialisation vector.
// Both functions return an empty array on any failure.
class KOVSymetricCrypt
{
public:
    KOVSymetricCrypt() = delete;

    // A null key selects the default key; any other key must be a 24-byte blob.
    static QByteArray encrypt(const QByteArray &p_qbaData, const QByteArray &p_qbaKey = QByteArray());
    // An empty key selects the default key; any other key must be a 24-byte blob.
    static QByteArray decrypt(const QByteArray &p_qbaData, const QByteArray &p_qbaKey = QByteArray());
    // The built-in key blob shared by every installation.
    static QByteArray defaultKey();
    // Records the failed step, with OpenSSL's text of the earliest queued error.
    static void setLastError(const QString &p_qsStep);
};

#endif
