// Challenges of a 401 response: each line of the input is one WWW-Authenticate value (read as
// Latin-1, as the engine reads heads), or the whole input, when it starts with the NTLM signature,
// is an NTLM challenge message. The challenges are answered for a fixed user and for one whose name
// (and realm, written "realm\\user") is the first challenge line, control bytes and all; the
// lines also go through the check that a token passes before it goes into a head. No answer may
// carry CR, LF or NUL into a head, and an NTLM authenticate message must describe only bytes it
// holds.

#include "qhttpauthenticator_p.h"
#include "qhttpheader.h"

#include <QAuthenticator>
#include <QtEndian>

#include <cstdint>
#include <cstdlib>

namespace {

// All the bytes: the QByteArray overload stops at the first NUL.
QString latin1(const QByteArray &p_qbaText)
{
    return QString::fromLatin1(p_qbaText.constData(), p_qbaText.size());
}

bool breaksHead(const QByteArray &p_qbaValue)
{
    return p_qbaValue.contains('\r') || p_qbaValue.contains('\n') || p_qbaValue.contains('\0');
}

void checkFieldValue(const QByteArray &p_qbaValue)
{
    if (breaksHead(p_qbaValue))
        std::abort();
}

// A token that passes the check goes into the head as it is.
void checkToken(const QByteArray &p_qbaToken)
{
    if (QHttpAuthenticatorPrivate::fitsHead(latin1(p_qbaToken)) && breaksHead(p_qbaToken))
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

QHttpAuthenticator withCredentials(const QString &p_qsUser)
{
    QHttpAuthenticator authenticator;
    authenticator.detach();
    QAuthenticator handed;
    handed.setUser(p_qsUser);
    handed.setPassword(QStringLiteral("password"));
    authenticator = handed;
    return authenticator;
}

void answerChallenges(QHttpAuthenticatorPrivate *p_pState, const QHttpResponseHeader &p_response)
{
    for (int iRound = 0; iRound < 3; ++iRound) {
        p_pState->parseHttpResponse(p_response, false);
        if (p_pState->m_iPhase == QHttpAuthenticatorPrivate::Invalid)
            break;
        const QByteArray qbaValue = p_pState->calculateResponse("POST", "/path?q=1");
        checkFieldValue(qbaValue);
        checkAuthenticateMessage(qbaValue);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_pData, size_t p_iSize)
{
    const QByteArray qbaInput(reinterpret_cast<const char *>(p_pData), int(p_iSize));
    QHttpAuthenticator authenticator = withCredentials(QStringLiteral("DOMAIN\\user"));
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
    for (const QByteArray &line : lines) {
        response.addValue(QStringLiteral("WWW-Authenticate"), latin1(line));
        checkToken(line);
    }
    answerChallenges(pState, response);
    authenticator.toQAuthenticator();

    QHttpAuthenticator fuzzedUser = withCredentials(latin1(lines.first()));
    answerChallenges(fuzzedUser.state(), response);
    return 0;
}
