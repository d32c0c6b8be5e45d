/*
 * Reads authentication challenges from a response head, picks one scheme and builds the matching
 * Authorization value for the next request. parseHttpResponse sets the method, realm, raw
 * challenge and phase. calculateResponse then turns them into "Basic", "Digest" or "NTLM"
 * credentials and moves the phase on. QHttpAuthenticator is a reference-counted handle to a
 * QHttpAuthenticatorPrivate: copies share one state, and detach gives a handle its own state
 * before credentials are written into it.
 */
#include "qhttpauthenticator_p.h"

#include "qhttpheader.h"

#include <QAuthenticator>
#include <QCryptographicHash>
#include <QDebug>

#include <algorithm>

namespace {

QByteArray md5(const QByteArray &p_qbaData)
{
    return QCryptographicHash::hash(p_qbaData, QCryptographicHash::Md5);
}

QByteArray md5Hex(const QByteArray &p_qbaData)
{
    return md5(p_qbaData).toHex();
}

// A quoted-string of RFC 7230: backslash and double quote are escaped.
QByteArray quoted(const QByteArray &p_qbaValue)
{
    // Backslashes are escaped before quotes, so the backslashes added for quotes are not doubled
    // again: a"b becomes "a\"b".
    QByteArray qbaEscaped = p_qbaValue;
    qbaEscaped.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + qbaEscaped + '"';
}

bool isControlCharacter(ushort p_iCode)
{
    // Covers CR, LF, tab and the other C0 codes, plus DEL.
    return p_iCode < 0x20 || p_iCode == 0x7f;
}

// A Digest challenge we can answer: no algorithm named, MD5 or MD5-sess.
bool isUsableDigestChallenge(const QByteArray &p_qbaParameters)
{
    // When no algorithm is named, the challenge counts as MD5. The comparison ignores case.
    const QByteArray qbaAlgorithm = QHttpAuthenticatorPrivate::parseDigestAuthenticationChallenge(
                                            p_qbaParameters.trimmed())
                                            .value("algorithm")
                                            .toLower();
    return qbaAlgorithm.isEmpty() || qbaAlgorithm == "md5" || qbaAlgorithm == "md5-sess";
}

} // namespace

// QHttpAuthenticatorPrivate

QHttpAuthenticatorPrivate::QHttpAuthenticatorPrivate() : m_ref(0), m_qbaCnonce(newCnonce()) {}

void QHttpAuthenticatorPrivate::setUser(const QString &p_qsUser)
{
    m_qsUser = p_qsUser;
    // Only the first backslash splits: "CORP\alice" gives domain "CORP" and user "alice". A name
    // with no backslash gets an empty domain.
    const int iBackslash = p_qsUser.indexOf(QLatin1Char('\\'));
    if (iBackslash >= 0) {
        m_qsUserDomain = p_qsUser.left(iBackslash);
        m_qsExtractedUser = p_qsUser.mid(iBackslash + 1);
    } else {
        m_qsUserDomain.clear();
        m_qsExtractedUser = p_qsUser;
    }
}

void QHttpAuthenticatorPrivate::parseHttpResponse(const QHttpResponseHeader &p_response, bool p_bProxy)
{
    // Header names are compared in lower case, so any spelling of the header name matches.
    const QByteArray qbaSearch = p_bProxy ? "proxy-authenticate" : "www-authenticate";
    m_iMethod = None;
    QByteArray qbaParameters;
    const QList<QPair<QString, QString>> pairs = p_response.values();
    for (const QPair<QString, QString> &pair : pairs) {
        if (pair.first.toLatin1().toLower() != qbaSearch)
            continue;
        // The engine read the head as Latin-1: these are the bytes as they arrived.
        const QByteArray qbaValue = pair.second.toLatin1();
        const QByteArray qbaLower = qbaValue.toLower();
        // A scheme is taken only when the method chosen so far ranks below it, so the
        // highest-ranked offer wins whatever order the headers come in. mid skips the scheme name
        // and one separator: "Digest realm=x" leaves "realm=x".
        if (m_iMethod < Basic && qbaLower.startsWith("basic")) {
            m_iMethod = Basic;
            qbaParameters = qbaValue.mid(6);
        } else if (m_iMethod < Ntlm && qbaLower.startsWith("ntlm")) {
            m_iMethod = Ntlm;
            qbaParameters = qbaValue.mid(5);
        } else if (m_iMethod < DigestMd5 && qbaLower.startsWith("digest") && isUsableDigestChallenge(qbaValue.mid(7))) {
            m_iMethod = DigestMd5;
            qbaParameters = qbaValue.mid(7);
        }
    }

    // For NTLM this is the server's base64 token, which is empty on the first round.
    m_qbaChallenge = qbaParameters.trimmed();
    const QHash<QByteArray, QByteArray> options = parseDigestAuthenticationChallenge(m_qbaChallenge);
    switch (m_iMethod) {
    case Basic:
        m_qsRealm = QString::fromLatin1(options.value("realm"));
        m_qhOptions[QStringLiteral("realm")] = m_qsRealm;
        // With neither user nor password there is nothing to send, so the handshake is marked
        // Done.
        if (m_qsUser.isEmpty() && m_qsPassword.isEmpty())
            m_iPhase = Done;
        break;
    case Ntlm:
        break;
    case DigestMd5:
        m_qsRealm = QString::fromLatin1(options.value("realm"));
        m_qhOptions[QStringLiteral("realm")] = m_qsRealm;
        // A stale nonce means only the nonce expired, so the handshake restarts with the same
        // credentials.
        if (options.value("stale").toLower() == "true")
            m_iPhase = Start;
        if (m_qsUser.isEmpty() && m_qsPassword.isEmpty())
            m_iPhase = Done;
        break;
    default:
        m_qsRealm.clear();
        m_qbaChallenge.clear();
        // No usable scheme was offered, so the state is cleared and marked Invalid.
        m_iPhase = Invalid;
    }
}

QHash<QByteArray, QByteArray> QHttpAuthenticatorPrivate::parseDigestAuthenticationChallenge(
        const QByteArray &p_qbaChallenge)
{
    // A key runs up to '='. A quoted value runs to the closing quote and an unquoted one to the
    // next comma, and a backslash takes the following byte literally. Anything left before the
    // next comma is skipped. Example: realm="a\"b", nonce=xyz yields realm a"b and nonce xyz.
    QHash<QByteArray, QByteArray> options;
    const char *p = p_qbaChallenge.constData();
    const char *const pEnd = p + p_qbaChallenge.size();
    while (p < pEnd) {
        while (p < pEnd && (*p == ' ' || *p == '\r' || *p == '\n'))
            ++p;
        const char *const pKey = p;
        while (p < pEnd && *p != '=')
            ++p;
        // Trailing text with no '=' is ignored.
        if (p == pEnd)
            break;
        const QByteArray qbaKey(pKey, int(p - pKey));
        ++p;
        const bool bQuoted = p < pEnd && *p == '"';
        if (bQuoted)
            ++p;
        if (p == pEnd)
            break;
        QByteArray qbaValue;
        while (p < pEnd) {
            if (*p == '\\' && p + 1 < pEnd) {
                qbaValue += p[1];
                p += 2;
                continue;
            }
            if ((bQuoted && *p == '"') || (!bQuoted && *p == ','))
                break;
            qbaValue += *p++;
        }
        while (p < pEnd && *p != ',')
            ++p;
        if (p < pEnd)
            ++p;
        options.insert(qbaKey, qbaValue);
    }

    // If qop is given without "auth" the whole challenge yields an empty hash. Otherwise it is
    // reduced to "auth": "auth,auth-int" becomes "auth".
    const QByteArray qbaQop = options.value("qop");
    if (!qbaQop.isEmpty()) {
        bool bAuth = false;
        const QList<QByteArray> items = qbaQop.split(',');
        for (const QByteArray &item : items)
            bAuth = bAuth || item.trimmed() == "auth";
        if (!bAuth)
            return QHash<QByteArray, QByteArray>();
        options.insert("qop", "auth");
    }
    return options;
}

bool QHttpAuthenticatorPrivate::fitsHead(const QByteArray &p_qbaText)
{
    return std::none_of(p_qbaText.cbegin(), p_qbaText.cend(), [](char p_c) { return isControlCharacter(uchar(p_c)); });
}

bool QHttpAuthenticatorPrivate::fitsHead(const QString &p_qsText)
{
    return std::none_of(p_qsText.cbegin(), p_qsText.cend(),
                        [](QChar p_c) { return isControlCharacter(p_c.unicode()); });
}

// Returns the Authorization value and advances the phase. *p_pbOk turns false only when a Digest
// answer cannot be built, and the returned value is then empty.
QByteArray QHttpAuthenticatorPrivate::calculateResponse(const QByteArray &p_qbaMethod, const QByteArray &p_qbaPath,
                                                        bool *p_pbOk)
{
    if (p_pbOk)
        *p_pbOk = true;
    QByteArray qbaResponse;
    switch (m_iMethod) {
    case Basic:
        qbaResponse = "Basic " + (m_qsUser.toLatin1() + ':' + m_qsPassword.toLatin1()).toBase64();
        m_iPhase = Done;
        break;
    case DigestMd5: {
        m_iPhase = Done;
        const QByteArray qbaCredentials = digestMd5Response(m_qbaChallenge, p_qbaMethod, p_qbaPath);
        if (qbaCredentials.isNull()) {
            if (p_pbOk)
                *p_pbOk = false;
            break;
        }
        qbaResponse = "Digest " + qbaCredentials;
        break;
    }
    case Ntlm:
        // An empty challenge means the first NTLM round, which sends a negotiate message and waits
        // in Phase2 for the server's challenge. With no user it is Done at once.
        if (m_qbaChallenge.isEmpty()) {
            qbaResponse = "NTLM " + ntlmNegotiateMessage().toBase64();
            m_iPhase = m_qsUser.isEmpty() ? Done : Phase2;
        } else {
            qbaResponse = "NTLM " + ntlmAuthenticateMessage(QByteArray::fromBase64(m_qbaChallenge)).toBase64();
            m_iPhase = Done;
        }
        break;
    default:
        m_iPhase = Done;
    }
    return qbaResponse;
}

QByteArray QHttpAuthenticatorPrivate::digestMd5Response(const QByteArray &p_qbaChallenge, const QByteArray &p_qbaMethod,
                                                        const QByteArray &p_qbaPath)
{
    const QHash<QByteArray, QByteArray> options = parseDigestAuthenticationChallenge(p_qbaChallenge);
    const QByteArray qbaNonce = options.value("nonce");
    // The count belongs to one server nonce.
    if (qbaNonce != m_qbaCountedNonce) {
        m_qbaCountedNonce = qbaNonce;
        m_iNonceCount = 0;
    }
    ++m_iNonceCount;
    // Eight hex digits: the 26th use of a nonce gives "0000001a".
    const QByteArray qbaNc = QByteArray::number(m_iNonceCount, 16).rightJustified(8, '0');
    const QByteArray qbaRealm = options.value("realm");
    const QByteArray qbaOpaque = options.value("opaque");
    const QByteArray qbaQop = options.value("qop");
    const QByteArray qbaAlgorithm = options.value("algorithm");
    // A quoted value must not carry a line break (or any other control character) into the head.
    const QByteArray qbaUser = m_qsUser.toLatin1();
    // These values go inside quotes in the head, and a control character there could break the
    // header line.
    for (const QByteArray &qbaValue : { qbaUser, qbaRealm, qbaNonce, qbaOpaque, p_qbaPath }) {
        if (!fitsHead(qbaValue)) {
            qWarning() << "QHttpAuthenticatorPrivate::digestMd5Response: control character in the user name, realm,"
                          " nonce, opaque value or path, no Digest answer";
            return QByteArray();
        }
    }

    // HA1 hashes user, realm and password. For md5-sess it is hashed again with the nonce and
    // client nonce.
    QByteArray qbaHa1 = md5(qbaUser + ':' + qbaRealm + ':' + m_qsPassword.toLatin1());
    if (qbaAlgorithm.toLower() == "md5-sess")
        qbaHa1 = md5(qbaHa1.toHex() + ':' + qbaNonce + ':' + m_qbaCnonce);
    const QByteArray qbaHa1Hex = qbaHa1.toHex();
    const QByteArray qbaHa2Hex = md5Hex(p_qbaMethod + ':' + p_qbaPath);
    // Without qop, the response hashes only HA1, the nonce and HA2. With qop, the nonce count,
    // client nonce and qop are mixed in as well.
    const QByteArray qbaResponse =
            qbaQop.isEmpty()
                    ? md5Hex(qbaHa1Hex + ':' + qbaNonce + ':' + qbaHa2Hex)
                    : md5Hex(qbaHa1Hex + ':' + qbaNonce + ':' + qbaNc + ':' + m_qbaCnonce + ':' + qbaQop + ':' + qbaHa2Hex);

    QByteArray qbaCredentials = "username=" + quoted(qbaUser) + ", realm=" + quoted(qbaRealm)
            + ", nonce=" + quoted(qbaNonce) + ", uri=" + quoted(p_qbaPath);
    if (!qbaOpaque.isEmpty())
        qbaCredentials += ", opaque=" + quoted(qbaOpaque);
    qbaCredentials += ", response=" + quoted(qbaResponse);
    if (!qbaAlgorithm.isEmpty())
        qbaCredentials += ", algorithm=" + qbaAlgorithm;
    if (!qbaQop.isEmpty())
        qbaCredentials += ", qop=" + qbaQop + ", nc=" + qbaNc + ", cnonce=" + quoted(m_qbaCnonce);
    return qbaCredentials;
}

// QHttpAuthenticator

QHttpAuthenticator::QHttpAuthenticator(const QHttpAuthenticator &p_other) : m_pState(p_other.m_pState)
{
    // A copy shares the state and adds one reference.
    if (m_pState)
        m_pState->m_ref.ref();
}

QHttpAuthenticator &QHttpAuthenticator::operator=(const QHttpAuthenticator &p_other)
{
    // The new reference is taken before the old one is released, so assigning a handle to itself
    // cannot delete the shared state.
    if (p_other.m_pState)
        p_other.m_pState->m_ref.ref();
    release();
    m_pState = p_other.m_pState;
    return *this;
}

QHttpAuthenticator::~QHttpAuthenticator()
{
    release();
}

void QHttpAuthenticator::release()
{
    // The last handle to let go deletes the state.
    if (m_pState && !m_pState->m_ref.deref())
        delete m_pState;
    m_pState = nullptr;
}

void QHttpAuthenticator::detach()
{
    // A handle with no state gets a fresh one. A shared state is split off, so other copies keep
    // their credentials. In both cases the phase goes back to Start, so every new credential set
    // restarts the handshake.
    if (!m_pState) {
        m_pState = new QHttpAuthenticatorPrivate;
        m_pState->m_ref.ref();
        return;
    }
    if (m_pState->m_ref.loadRelaxed() > 1) {
        QHttpAuthenticatorPrivate *const pCopy = new QHttpAuthenticatorPrivate(*m_pState);
        // The copy is set to hold exactly one reference, the one owned by this handle.
        pCopy->m_ref.storeRelaxed(1);
        m_pState->m_ref.deref();
        m_pState = pCopy;
    }
    m_pState->m_iPhase = QHttpAuthenticatorPrivate::Start;
}

QHttpAuthenticator &QHttpAuthenticator::operator=(const QAuthenticator &p_authenticator)
{
    detach();
    m_pState->setUser(p_authenticator.user());
    m_pState->m_qsPassword = p_authenticator.password();
    m_pState->m_qhOptions = p_authenticator.options();
    return *this;
}

QAuthenticator QHttpAuthenticator::toQAuthenticator() const
{
    QAuthenticator authenticator;
    // A handle that never got a state yields an empty QAuthenticator.
    if (!m_pState)
        return authenticator;
    authenticator.setUser(m_pState->m_qsUser);
    authenticator.setPassword(m_pState->m_qsPassword);
    for (auto it = m_pState->m_qhOptions.cbegin(); it != m_pState->m_qhOptions.cend(); ++it)
        authenticator.setOption(it.key(), it.value());
    return authenticator;
}
