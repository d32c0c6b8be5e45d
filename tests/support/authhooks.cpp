// The authenticator's sources of random and time-dependent values, replaced for the tests.

#include "authhooks.h"

#include "qhttpauthenticator_p.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>

namespace {

// An empty value means "not set", so an empty cnonce or challenge can never be forced; the real
// source serves instead.
QByteArray s_qbaCnonce;
QByteArray s_qbaClientChallenge;
// A flag of its own, since any quint64, zero included, may be a wanted fixed time.
bool s_bFixedTime = false;
quint64 s_iTime = 0;

QByteArray randomBytes(int p_iCount)
{
    QByteArray qbaBytes(p_iCount, '\0');
    // Each byte comes from the system generator, 0 to 255.
    for (char &c : qbaBytes)
        c = char(QRandomGenerator::system()->bounded(256));
    return qbaBytes;
}

} // namespace

namespace AuthHooks {

void setCnonce(const QByteArray &p_qbaCnonce)
{
    s_qbaCnonce = p_qbaCnonce;
}

void setClientChallenge(const QByteArray &p_qbaChallenge)
{
    s_qbaClientChallenge = p_qbaChallenge;
}

void setNtlmTime(quint64 p_iTime)
{
    s_bFixedTime = true;
    s_iTime = p_iTime;
}

void useRealSources()
{
    s_qbaCnonce.clear();
    s_qbaClientChallenge.clear();
    s_bFixedTime = false;
}

} // namespace AuthHooks

QByteArray QHttpAuthenticatorPrivate::newCnonce()
{
    // The real cnonce is 16 random bytes hex-encoded, 32 characters.
    return s_qbaCnonce.isEmpty() ? randomBytes(16).toHex() : s_qbaCnonce;
}

QByteArray QHttpAuthenticatorPrivate::newNtlmClientChallenge()
{
    return s_qbaClientChallenge.isEmpty() ? randomBytes(8) : s_qbaClientChallenge;
}

quint64 QHttpAuthenticatorPrivate::ntlmTimeNow()
{
    // The real clock takes Unix seconds, adds a fixed offset and multiplies by 10,000,000, giving
    // ticks of 100 ns; a fixed time is returned unchanged.
    return s_bFixedTime ? s_iTime : (quint64(QDateTime::currentSecsSinceEpoch()) + 11644473600ULL) * 10000000ULL;
}
