// The unpredictable and time-dependent values of the authenticator. The test programs link
// versions of their own in place of this file.

#include "qhttpauthenticator_p.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>

QByteArray QHttpAuthenticatorPrivate::newCnonce()
{
    QRandomGenerator *const pRandom = QRandomGenerator::system();
    const QByteArray qbaJoined = QByteArray::number(pRandom->generate64(), 16)
            + QByteArray::number(pRandom->generate64(), 16);
    return QCryptographicHash::hash(qbaJoined, QCryptographicHash::Md5).toHex();
}

QByteArray QHttpAuthenticatorPrivate::newNtlmClientChallenge()
{
    quint32 aiWords[2];
    QRandomGenerator::system()->fillRange(aiWords);
    return QByteArray(reinterpret_cast<const char *>(aiWords), sizeof aiWords);
}

quint64 QHttpAuthenticatorPrivate::ntlmTimeNow()
{
    const quint64 iSecondsFrom1601To1970 = 11644473600ULL;
    return (quint64(QDateTime::currentSecsSinceEpoch()) + iSecondsFrom1601To1970) * 10000000ULL;
}
