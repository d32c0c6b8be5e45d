#ifndef COMMON4_QHTTPAUTHENTICATOR_P_H
#define COMMON4_QHTTPAUTHENTICATOR_P_H

#include <QAtomicInt>
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariantHash>

class QAuthenticator;
class QHttpResponseHeader;

// The authentication state of the asynchronous HTTP engine for one server or proxy: the chosen
// method (Basic, Digest with MD5, NTLMv2), the last challenge and the credentials. Shared by
// reference count between QHttpAuthenticator holders and copied on write.
class QHttpAuthenticatorPrivate
{
public:
    // A higher number is preferred when a response offers several methods.
    enum Method { None = 0, Basic = 1, Ntlm = 4, DigestMd5 = 6 };
    enum Phase {
        Start = 0,   // nothing sent yet for the credentials at hand
        Phase2 = 1,  // the NTLM negotiate message went out
        Done = 2,    // an answer was computed, or there is nothing to answer with
        Invalid = 3  // the response offered no method we support
    };

    QHttpAuthenticatorPrivate();

    // Reads the 401 or 407 response's challenges and chooses the method.
    void parseHttpResponse(const QHttpResponseHeader &p_response, bool p_bProxy);
    // The value of the Authorization or Proxy-Authorization field for one request. *p_pbOk
    // becomes false when the credentials cannot be sent (see digestMd5Response); the value is
    // then empty.
    QByteArray calculateResponse(const QByteArray &p_qbaMethod, const QByteArray &p_qbaPath, bool *p_pbOk = nullptr);
    // The Digest credentials without the method name; a null array when the user name, realm,
    // nonce, opaque value or path holds a control character, which no quoted value may carry.
    QByteArray digestMd5Response(const QByteArray &p_qbaChallenge, const QByteArray &p_qbaMethod,
                                 const QByteArray &p_qbaPath);
    // The parameters of a challenge ("key=value" or "key="quoted"", comma-separated).
    static QHash<QByteArray, QByteArray> parseDigestAuthenticationChallenge(const QByteArray &p_qbaChallenge);

    // The one check for a credential text that goes into a request head as it is (a user name,
    // realm, domain, nonce, token): false when it holds a control character (below 0x20, or
    // DEL), which could end the field and start another. Both HTTP engines ask it.
    static bool fitsHead(const QByteArray &p_qbaText);
    static bool fitsHead(const QString &p_qsText);

    // The user name as a handler gives it: "DOMAIN\user" sends user and domain to NTLM,
    // "user@realm" and a bare name send the whole name with no domain of their own.
    void setUser(const QString &p_qsUser);

    // NTLM building blocks.
    static QByteArray ntlmNegotiateMessage();
    QByteArray ntlmAuthenticateMessage(const QByteArray &p_qbaChallengeMessage);
    // NTOWFv2: HMAC-MD5 of the upper-cased user and the domain under the MD4 of the password.
    static QByteArray ntlmV2Hash(const QString &p_qsPassword, const QString &p_qsUser, const QString &p_qsDomain);

    QAtomicInt m_ref;             // holders sharing this state
    QString m_qsUser;             // the user name as the handler gave it
    QString m_qsExtractedUser;    // the account name NTLM sends
    QString m_qsPassword;
    QVariantHash m_qhOptions;     // the handler's options, plus "realm" from the challenge
    int m_iMethod = None;
    QString m_qsRealm;
    QByteArray m_qbaChallenge;    // what followed the method name in the chosen challenge, trimmed
    bool m_bFailed = false;
    int m_iPhase = Start;
    QByteArray m_qbaCnonce;       // the Digest client nonce, fixed for the life of the state
    int m_iNonceCount = 0;
    QString m_qsWorkstation;      // the workstation NTLM sends (none)
    QString m_qsUserDomain;       // the domain NTLM sends; empty: the challenge's target name
    QByteArray m_qbaCountedNonce; // the server nonce the nonce count belongs to

private:
    // Where the unpredictable and time-dependent values come from; the test programs link
    // versions of their own that give fixed values.
    static QByteArray newCnonce();
    static QByteArray newNtlmClientChallenge();
    static quint64 ntlmTimeNow();  // 100 ns units since 1601-01-01 UTC
};

// A holder of one shared authentication state, or of none.
class QHttpAuthenticator
{
public:
    QHttpAuthenticator() = default;
    QHttpAuthenticator(const QHttpAuthenticator &p_other);
    QHttpAuthenticator &operator=(const QHttpAuthenticator &p_other);
    ~QHttpAuthenticator();

    bool isNull() const { return m_pState == nullptr; }
    // Makes the state this holder's own (creating one when there is none) and starts it again.
    void detach();
    // Takes user, password and options from a handler's framework object.
    QHttpAuthenticator &operator=(const QAuthenticator &p_authenticator);
    QAuthenticator toQAuthenticator() const;

    QHttpAuthenticatorPrivate *state() const { return m_pState; }

private:
    void release();

    QHttpAuthenticatorPrivate *m_pState = nullptr;
};

#endif
