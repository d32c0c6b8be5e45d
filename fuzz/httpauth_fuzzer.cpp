// Challenges of a 401 response: each line of the input is one WWW-Authenticate value (read as
// Latin-1, as the engine reads heads), or the whole input, when it starts with the NTLM signature,
// is an NTLM challenge message. The answers must never carry a line break into a head, and an NTLM
// authenticate message must describe only bytes it holds.

#include "qhttpauthenticator_p.h"
#include "qhttpheader.h"

#include <QAuthenticator>
#include <QtEndian>

#include <cstdint>
#include <cstdlib>

namespace {

void checkFieldValue(const QByteArray &p_qbaValue)
{
    if (p_qbaValue.contains('\r') || p_qbaValue.contains('\n'))
        std::abort();
}

void checkAuthenticateMessage(const QByteArray &p_qbaValue)
{
    if (!p_qbaValue.startsWith("NTLM "))
        return;
    const QByteArray qbaMessage = QByteArray::fromBase64(p_qbaValue.mid(5));
    if (qbaMessage.size() < 64 || qFromLittleEndian<quint32>(qbaMessage.constData() + 8) != 3)
        return;
    for (int iDescriptor = 12; iDescriptor < 60; iDescriptor += 8) {
        const qint64 iLength = qFromLittleEndian<quint16>(qbaMessage.constData() + iDescriptor);
        const qint64 iOffset = qFromLittleEndian<quint32>(qbaMessage.constData() + iDescriptor + 4);
        if (iLength > 0 && iOffset + iLength > qbaMessage.size())
            std::abort();
    }
}

QHttpAuthenticator withCredentials()
{
    QHttpAuthenticator authenticator;
    authenticator.detach();
    QAuthenticator handed;
    handed.setUser(QStringLiteral("DOMAIN\\user"));
    handed.setPassword(QStringLiteral("password"));
    authenticator = handed;
    return authenticator;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_pData, size_t p_iSize)
{
    const QByteArray qbaInput(reinterpret_cast<const char *>(p_pData), int(p_iSize));
    QHttpAuthenticator authenticator = withCredentials();
    QHttpAuthenticatorPrivate *const pState = authenticator.state();
    QHttpAuthenticatorPrivate::parseDigestAuthenticationChallenge(qbaInput);

    if (qbaInput.startsWith(QByteArray("NTLMSSP\0", 8))) {
        pState->m_iMethod = QHttpAuthenticatorPrivate::Ntlm;
        pState->m_qbaChallenge = qbaInput.toBase64();
        checkAuthenticateMessage(pState->calculateResponse("GET", "/"));
        return 0;
    }

    QHttpResponseHeader response(401, QStringLiteral("Unauthorized"));
    const QList<QByteArray> lines = qbaInput.split('\n');
    for (const QByteArray &line : lines)
        response.addValue(QStringLiteral("WWW-Authenticate"), QString::fromLatin1(line));
    for (int iRound = 0; iRound < 3; ++iRound) {
        pState->parseHttpResponse(response, false);
        if (pState->m_iPhase == QHttpAuthenticatorPrivate::Invalid)
            break;
        const QByteArray qbaValue = pState->calculateResponse("POST", "/path?q=1");
        checkFieldValue(qbaValue);
        checkAuthenticateMessage(qbaValue);
        authenticator.toQAuthenticator();
    }
    return 0;
}
