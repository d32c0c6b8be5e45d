// The HTTP authenticator against published vectors (RFC 7617, RFC 2617 3.5, RFC 7616 3.9.1,
// MS-NLMP 4.2.4), its choice of method, its challenge parser and malformed NTLM challenges. The
// client nonce, the NTLM client challenge and the NTLM clock come from authhooks.cpp.

#include "authhooks.h"
#include "qhttpauthenticator_p.h"
#include "qhttpheader.h"

#include <QAuthenticator>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QSet>
#include <QtEndian>
#include <QtTest>

using Options = QHash<QByteArray, QByteArray>;
// Registers the hash of byte arrays with the meta-type system so that `QTest::addColumn<Options>`
// and `QFETCH(Options, ...)` in parameters can carry it as a data column.
Q_DECLARE_METATYPE(Options)

namespace {

// Server challenge written at offset 24 of every challenge message built here; ntlmDomain feeds it
// again into HMAC-MD5 to check the NT proof the engine sent.
const QByteArray s_qbaServerChallenge = QByteArray::fromHex("0123456789abcdef");
// Client challenge installed through AuthHooks in ntlmV2Vectors; the vector checks expect it at
// offset 32 of the NT response and as the last 8 bytes of the LMv2 response.
const QByteArray s_qbaClientChallenge = QByteArray::fromHex("aaaaaaaaaaaaaaaa");

// The reason phrase is "Unauthorized" whatever the status, so 407 heads carry it too. Fields go in
// with addValue, so several fields of one name stay separate values; methodChoice relies on this
// to offer several challenges in one head.
QHttpResponseHeader response(int p_iStatus, const QList<QPair<QString, QString>> &p_fields)
{
    QHttpResponseHeader head(p_iStatus, QStringLiteral("Unauthorized"));
    for (const QPair<QString, QString> &field : p_fields)
        head.addValue(field.first, field.second);
    return head;
}

// A 401 head whose only field is one WWW-Authenticate value.
QHttpResponseHeader challenge(const QString &p_qsValue)
{
    return response(401, { { QStringLiteral("WWW-Authenticate"), p_qsValue } });
}

// A state that has read the challenge, with credentials given by a handler.
QHttpAuthenticator answered(const QHttpResponseHeader &p_response, const QString &p_qsUser,
                            const QString &p_qsPassword, bool p_bProxy = false)
{
    QHttpAuthenticator authenticator;
    // A default holder is null (see holders), so it must detach to get a state of its own before
    // state() is used.
    authenticator.detach();
    authenticator.state()->parseHttpResponse(p_response, p_bProxy);
    // The exported authenticator carries what the parse found, such as the realm as an option, the
    // way a credentials handler would see it.
    QAuthenticator handed = authenticator.toQAuthenticator();
    handed.setUser(p_qsUser);
    handed.setPassword(p_qsPassword);
    // Assigning back copies user and password into the state. As credentialsFromHandler shows,
    // this also puts the phase back to Start, so the next calculateResponse produces an answer.
    authenticator = handed;
    return authenticator;
}

// The parameters of a Digest answer, without the scheme name (values unquoted and unescaped).
Options digestParameters(const QByteArray &p_qbaValue)
{
    // Drops the seven bytes of "Digest " (six letters and the space) so that only the parameter
    // list reaches the parser.
    return QHttpAuthenticatorPrivate::parseDigestAuthenticationChallenge(p_qbaValue.mid(7));
}

// Writes each UTF-16 code unit low byte first, the little-endian form NTLM uses. For example, 'S'
// (0x0053) becomes 0x53, 0x00, so "Server" gives 12 bytes.
QByteArray utf16(const QString &p_qsText)
{
    QByteArray qbaBytes;
    for (const QChar c : p_qsText) {
        qbaBytes += char(c.unicode() & 0xff);
        qbaBytes += char(c.unicode() >> 8);
    }
    return qbaBytes;
}

// Two bytes, least significant first, as NTLM lays out lengths and identifiers.
QByteArray le16(quint16 p_iValue)
{
    char ach[2];
    qToLittleEndian(p_iValue, ach);
    return QByteArray(ach, 2);
}

// Four bytes, least significant first, as NTLM lays out offsets, flags and the message type.
QByteArray le32(quint32 p_iValue)
{
    char ach[4];
    qToLittleEndian(p_iValue, ach);
    return QByteArray(ach, 4);
}

// One attribute record: a 2-byte identifier, a 2-byte value length, then the value. The length is
// cut to 16 bits. For example, avPair(7, eight bytes) is 12 bytes long, and avPair(0, {}) is the
// 4-byte record that ends a list.
QByteArray avPair(quint16 p_iId, const QByteArray &p_qbaValue)
{
    return le16(p_iId) + le16(quint16(p_qbaValue.size())) + p_qbaValue;
}

// The target information of MS-NLMP 4.2.4: NetBIOS domain "Domain", computer "Server".
QByteArray nlmpTargetInfo()
{
    // Three records: 4+12 bytes, 4+12 bytes and the 4-byte end record, so 36 bytes in all.
    return avPair(2, utf16(QStringLiteral("Domain"))) + avPair(1, utf16(QStringLiteral("Server"))) + avPair(0, {});
}

// A challenge message: 48-byte header, the target name, then the target information.
QByteArray challengeMessage(const QByteArray &p_qbaTargetInfo, quint32 p_iFlags = 0xe28a8233,
                            const QString &p_qsTargetName = QStringLiteral("Server"))
{
    const QByteArray qbaName = utf16(p_qsTargetName);
    // Header layout: signature at 0, type 2 at 8, target name length and maximum length at 12 and
    // 14, name offset 48 at 16, flags at 20, server challenge at 24, eight zero bytes at 32,
    // target information lengths at 40 and 42, and its offset at 44. The offset is 48 plus the
    // name size, so with "Server" the information starts at 60. ntlmBadChallenges_data patches
    // these same offsets.
    return QByteArray("NTLMSSP\0", 8) + le32(2) + le16(quint16(qbaName.size())) + le16(quint16(qbaName.size()))
            + le32(48) + le32(p_iFlags) + s_qbaServerChallenge + QByteArray(8, '\0')
            + le16(quint16(p_qbaTargetInfo.size())) + le16(quint16(p_qbaTargetInfo.size()))
            + le32(quint32(48 + qbaName.size())) + qbaName + p_qbaTargetInfo;
}

// The bytes a descriptor of an authenticate message points to.
QByteArray field(const QByteArray &p_qbaMessage, int p_iDescriptor)
{
    // A descriptor is a 2-byte length, a 2-byte maximum length and a 4-byte offset. Only the
    // length and the offset are read. mid clips at the end of the message, so a field that runs
    // past the end comes back short.
    const quint16 iLength = qFromLittleEndian<quint16>(p_qbaMessage.constData() + p_iDescriptor);
    const quint32 iOffset = qFromLittleEndian<quint32>(p_qbaMessage.constData() + p_iDescriptor + 4);
    return p_qbaMessage.mid(int(iOffset), iLength);
}

// Descriptor positions in an authenticate message, each 8 bytes after the one before, starting
// after the 8-byte signature and the 4-byte type.
const int s_iLmField = 12;
const int s_iNtField = 20;
const int s_iDomainField = 28;
const int s_iUserField = 36;

// The authenticate message sent for a challenge message.
QByteArray authenticate(const QString &p_qsUser, const QString &p_qsPassword, const QByteArray &p_qbaChallenge)
{
    // The NTLM challenge and handed credentials start the exchange. With a user set, the first
    // answer is the negotiate message and the phase moves to Phase2 (see ntlmNegotiate), which is
    // why that first result is discarded.
    QHttpAuthenticator authenticator = answered(challenge(QStringLiteral("NTLM")), p_qsUser, p_qsPassword);
    QHttpAuthenticatorPrivate *const pState = authenticator.state();
    pState->calculateResponse("GET", "/");
    // The challenge message arrives base64-encoded after the scheme name, as the second round of
    // the exchange.
    pState->parseHttpResponse(challenge(QStringLiteral("NTLM ") + QString::fromLatin1(p_qbaChallenge.toBase64())),
                              false);
    const QByteArray qbaValue = pState->calculateResponse("GET", "/");
    // Any value that is not an NTLM token gives an empty result. "NTLM " with nothing after it
    // also decodes to an empty array, so callers test isEmpty for a failed exchange.
    if (!qbaValue.startsWith("NTLM "))
        return QByteArray();
    return QByteArray::fromBase64(qbaValue.mid(5));
}

} // namespace

// Qt Test runs each private slot as a test function, calls init before each one, and calls each
// _data slot first to fill the rows its test fetches.
class TestQHttpAuthenticator : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void holders();
    void credentialsFromHandler();

    void basic_data();
    void basic();
    void methodChoice_data();
    void methodChoice();
    void parameters_data();
    void parameters();

    void digestVectors_data();
    void digestVectors();
    void digestQop_data();
    void digestQop();
    void digestNonceCount();
    void digestStale();
    void digestQuotedValues();
    void digestRefusesControlCharacters_data();
    void digestRefusesControlCharacters();

    void ntlmNegotiate();
    void ntlmV2Vectors();
    void ntlmTimestamp();
    void ntlmDomain_data();
    void ntlmDomain();
    void ntlmOem();
    void ntlmFreshClientChallenge();
    void ntlmBadChallenges_data();
    void ntlmBadChallenges();
    void ntlmTargetInfoWalk_data();
    void ntlmTargetInfoWalk();
};

void TestQHttpAuthenticator::init()
{
    // Puts the nonce, client challenge and clock back on their real sources, so fixed values set
    // by one test do not leak into the next.
    AuthHooks::useRealSources();
}

void TestQHttpAuthenticator::holders()
{
    QHttpAuthenticator first;
    // A default holder has no state and exports an empty user.
    QVERIFY(first.isNull());
    QCOMPARE(first.toQAuthenticator().user(), QString());
    first.detach();
    QVERIFY(!first.isNull());
    // A realm is set on the shared state to show later which holders still see it.
    first.state()->m_qsRealm = QStringLiteral("shared");

    // Copies share one state until one of them detaches.
    QHttpAuthenticator second = first;
    second.state()->m_iMethod = QHttpAuthenticatorPrivate::Basic;
    // The write through the copy shows in the original, so both hold the one state.
    QCOMPARE(first.state()->m_iMethod, int(QHttpAuthenticatorPrivate::Basic));
    second.state()->m_iPhase = QHttpAuthenticatorPrivate::Done;
    // Detach gives second a state of its own. The realm is carried over, but the phase starts
    // again at Start while first keeps Done.
    second.detach();
    QCOMPARE(second.state()->m_iPhase, int(QHttpAuthenticatorPrivate::Start));
    QCOMPARE(first.state()->m_iPhase, int(QHttpAuthenticatorPrivate::Done));
    QCOMPARE(second.state()->m_qsRealm, QStringLiteral("shared"));
    second.state()->m_qsRealm = QStringLiteral("own");
    // After detaching, writes no longer reach the other holder.
    QCOMPARE(first.state()->m_qsRealm, QStringLiteral("shared"));

    // A new state starts empty, with a client nonce of 32 hexadecimal digits of its own.
    QHttpAuthenticator third;
    third.detach();
    QCOMPARE(third.state()->m_iMethod, int(QHttpAuthenticatorPrivate::None));
    QCOMPARE(third.state()->m_iNonceCount, 0);
    QCOMPARE(third.state()->m_qbaCnonce.size(), 32);
    // Each new state draws its own client nonce from the real source that init restored, so two
    // states differ.
    QVERIFY(third.state()->m_qbaCnonce != first.state()->m_qbaCnonce);
    // Assignment shares first's state again, so the realm reads back as "shared".
    third = first;
    QCOMPARE(third.state()->m_qsRealm, QStringLiteral("shared"));
    // Assigning a default holder leaves a null one.
    third = QHttpAuthenticator();
    QVERIFY(third.isNull());
}

void TestQHttpAuthenticator::credentialsFromHandler()
{
    QHttpAuthenticator authenticator;
    authenticator.detach();
    QHttpAuthenticatorPrivate *pState = authenticator.state();
    pState->parseHttpResponse(challenge(QStringLiteral("Basic realm=\"x\"")), false);
    // Basic needs no further round from the server, so after the parse the phase is Done until
    // credentials come back.
    QCOMPARE(pState->m_iPhase, int(QHttpAuthenticatorPrivate::Done));
    QCOMPARE(pState->m_qsRealm, QStringLiteral("x"));

    QAuthenticator handed = authenticator.toQAuthenticator();
    // The parsed realm reaches the handler as the option "realm".
    QCOMPARE(handed.option(QStringLiteral("realm")).toString(), QStringLiteral("x"));
    QVERIFY(handed.user().isEmpty());
    // The backslash separates domain from user; the state keeps the full name and both parts.
    handed.setUser(QStringLiteral("DOM\\someone"));
    handed.setPassword(QStringLiteral("pw"));
    // Options the handler adds are carried into the state's option hash.
    handed.setOption(QStringLiteral("extra"), 7);
    authenticator = handed;
    pState = authenticator.state();
    // Handing credentials back keeps the chosen method and resets the phase so that an answer will
    // be sent.
    QCOMPARE(pState->m_iPhase, int(QHttpAuthenticatorPrivate::Start));
    QCOMPARE(pState->m_iMethod, int(QHttpAuthenticatorPrivate::Basic));
    QCOMPARE(pState->m_qsUser, QStringLiteral("DOM\\someone"));
    QCOMPARE(pState->m_qsExtractedUser, QStringLiteral("someone"));
    QCOMPARE(pState->m_qsUserDomain, QStringLiteral("DOM"));
    QCOMPARE(pState->m_qsPassword, QStringLiteral("pw"));
    QCOMPARE(pState->m_qhOptions.value(QStringLiteral("extra")).toInt(), 7);
    QCOMPARE(authenticator.toQAuthenticator().user(), QStringLiteral("DOM\\someone"));
}

void TestQHttpAuthenticator::basic_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("value");

    // Published RFC 7617 example: user and password are joined with a colon and base64-encoded.
    QTest::newRow("RFC 7617") << "Aladdin" << "open sesame" << QByteArray("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // "test:123" and the pound sign as the single Latin-1 byte A3.
    QTest::newRow("Latin-1 password") << "test" << QString::fromUtf8("123\u00a3") << QByteArray("Basic dGVzdDoxMjOj");
}

void TestQHttpAuthenticator::basic()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QByteArray, value);

    QHttpAuthenticator authenticator = answered(challenge(QStringLiteral("Basic realm=\"WallyWorld\"")), user, password);
    // The result is the whole header value, scheme name included.
    QCOMPARE(authenticator.state()->calculateResponse("GET", "/"), value);
    // Once the answer has been produced, the phase is Done.
    QCOMPARE(authenticator.state()->m_iPhase, int(QHttpAuthenticatorPrivate::Done));
}

void TestQHttpAuthenticator::methodChoice_data()
{
    QTest::addColumn<QStringList>("challenges");
    QTest::addColumn<bool>("proxy");
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("realm");
    QTest::addColumn<int>("phase");

    const int iBasic = QHttpAuthenticatorPrivate::Basic;
    const int iNtlm = QHttpAuthenticatorPrivate::Ntlm;
    const int iDigest = QHttpAuthenticatorPrivate::DigestMd5;
    const int iDone = QHttpAuthenticatorPrivate::Done;
    const int iInvalid = QHttpAuthenticatorPrivate::Invalid;
    const int iStart = QHttpAuthenticatorPrivate::Start;
    // Digest wins over Basic in either order of the fields.
    QTest::newRow("Basic then Digest") << QStringList { "Basic realm=\"a\"", "Digest realm=\"b\", nonce=\"n\"" } << false
                                       << iDigest << "b" << iDone;
    QTest::newRow("Digest then Basic") << QStringList { "Digest realm=\"b\", nonce=\"n\"", "Basic realm=\"a\"" } << false
                                       << iDigest << "b" << iDone;
    // NTLM wins over Basic. It has no realm, and the phase stays at Start because a negotiate
    // round must come first.
    QTest::newRow("NTLM over Basic") << QStringList { "Basic realm=\"a\"", "NTLM" } << false << iNtlm << "" << iStart;
    // Of two challenges with the same method, the first one decides the realm.
    QTest::newRow("first of one method") << QStringList { "Basic realm=\"one\"", "Basic realm=\"two\"" } << false
                                         << iBasic << "one" << iDone;
    // The scheme name matches without regard to letter case.
    QTest::newRow("letter case of the scheme") << QStringList { "BASIC realm=\"a\"" } << false << iBasic << "a" << iDone;
    // Unsupported schemes leave method 0 and the Invalid phase.
    QTest::newRow("nothing supported") << QStringList { "Negotiate", "Bearer realm=\"x\"" } << false << 0 << ""
                                       << iInvalid;
    QTest::newRow("no challenge") << QStringList {} << false << 0 << "" << iInvalid;
    // A Digest challenge with an algorithm other than MD5 or MD5-sess is passed over. The
    // algorithm name matches in any case ("md5", "MD5-SESS").
    QTest::newRow("SHA-256 Digest skipped for MD5")
            << QStringList { "Digest realm=\"s\", nonce=\"1\", algorithm=SHA-256", "Digest realm=\"m\", nonce=\"2\", "
                                                                                   "algorithm=md5" }
            << false << iDigest << "m" << iDone;
    QTest::newRow("SHA-256 Digest skipped for Basic")
            << QStringList { "Digest realm=\"s\", nonce=\"1\", algorithm=SHA-256", "Basic realm=\"a\"" } << false << iBasic
            << "a" << iDone;
    // If the only challenge uses an unusable algorithm, nothing can be answered.
    QTest::newRow("only SHA-512-256") << QStringList { "Digest realm=\"s\", nonce=\"1\", algorithm=SHA-512-256" }
                                      << false << 0 << "" << iInvalid;
    QTest::newRow("MD5-sess usable") << QStringList { "Digest realm=\"s\", nonce=\"1\", algorithm=MD5-SESS" } << false
                                     << iDigest << "s" << iDone;
    // For a proxy, only Proxy-Authenticate fields are read.
    QTest::newRow("proxy reads Proxy-Authenticate") << QStringList { "Basic realm=\"p\"" } << true << iBasic << "p"
                                                    << iDone;
}

void TestQHttpAuthenticator::methodChoice()
{
    QFETCH(QStringList, challenges);
    QFETCH(bool, proxy);
    QFETCH(int, method);
    QFETCH(QString, realm);
    QFETCH(int, phase);

    // Content-Length comes first, so the challenges are neither the only nor the first field. The
    // lower-case "www-authenticate" checks that field names match without regard to case.
    QList<QPair<QString, QString>> fields { { QStringLiteral("Content-Length"), QStringLiteral("0") } };
    for (const QString &value : challenges)
        fields.append({ proxy ? QStringLiteral("Proxy-Authenticate") : QStringLiteral("www-authenticate"), value });
    // The other kind of field is not looked at.
    fields.append({ proxy ? QStringLiteral("WWW-Authenticate") : QStringLiteral("Proxy-Authenticate"),
                    QStringLiteral("Digest realm=\"other\", nonce=\"z\"") });
    QHttpAuthenticator authenticator;
    authenticator.detach();
    QHttpAuthenticatorPrivate *const pState = authenticator.state();
    // 407 is the status a proxy sends, paired with the proxy flag.
    pState->parseHttpResponse(response(proxy ? 407 : 401, fields), proxy);
    QCOMPARE(pState->m_iMethod, method);
    QCOMPARE(pState->m_qsRealm, realm);
    QCOMPARE(pState->m_iPhase, phase);
    // Only Basic and Digest export the realm as an option; NTLM has none.
    if (method == QHttpAuthenticatorPrivate::Basic || method == QHttpAuthenticatorPrivate::DigestMd5)
        QCOMPARE(pState->m_qhOptions.value(QStringLiteral("realm")).toString(), realm);
    // When no method is chosen, no challenge is stored.
    if (method == 0)
        QVERIFY(pState->m_qbaChallenge.isEmpty());
}

void TestQHttpAuthenticator::parameters_data()
{
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<Options>("options");

    // Values may be quoted or bare; a comma separates pairs with or without a following space.
    QTest::newRow("quoted and unquoted") << QByteArray("realm=\"r\", nonce=abc,stale=TRUE")
                                         << Options { { "realm", "r" }, { "nonce", "abc" }, { "stale", "TRUE" } };
    // Keys are stored as sent, so "Nonce" and "nonce" are different keys.
    QTest::newRow("keys keep their case") << QByteArray("Nonce=\"n\"") << Options { { "Nonce", "n" } };
    QTest::newRow("commas and escaped quotes inside quotes")
            << QByteArray("realm=\"a, \\\"b\\\", c\", x=1") << Options { { "realm", "a, \"b\", c" }, { "x", "1" } };
    QTest::newRow("escaped backslash") << QByteArray("realm=\"a\\\\b\"") << Options { { "realm", "a\\b" } };
    // Outside quotes, a trailing backslash is kept as an ordinary byte.
    QTest::newRow("backslash as the last byte") << QByteArray("a=b\\") << Options { { "a", "b\\" } };
    QTest::newRow("later key replaces") << QByteArray("a=1, a=2") << Options { { "a", "2" } };
    // Spaces, CR and LF before a key are skipped.
    QTest::newRow("line breaks between") << QByteArray("a=1,\r\n b=\"2\"") << Options { { "a", "1" }, { "b", "2" } };
    // A tab is not skipped and becomes the first byte of the key.
    QTest::newRow("tabs are part of the key") << QByteArray("a=1,\tb=2") << Options { { "a", "1" }, { "\tb", "2" } };
    // A key without "=" is dropped, and so is a key whose value is missing at the end or is only
    // an opening quote.
    QTest::newRow("key without value dropped") << QByteArray("a=1, lonely") << Options { { "a", "1" } };
    QTest::newRow("value missing at the end") << QByteArray("a=1, b=") << Options { { "a", "1" } };
    QTest::newRow("open quote at the end") << QByteArray("a=1, b=\"") << Options { { "a", "1" } };
    // A quote never closed takes the rest of the input as its value.
    QTest::newRow("unterminated quote runs to the end") << QByteArray("a=\"x, y") << Options { { "a", "x, y" } };
    // Text between a closing quote and the next comma is discarded.
    QTest::newRow("rest after a quoted value") << QByteArray("a=\"x\"junk, b=2") << Options { { "a", "x" }, { "b", "2" } };
    // A qop list that offers "auth" is reduced to just "auth".
    QTest::newRow("qop with auth") << QByteArray("qop=\"auth,auth-int\"") << Options { { "qop", "auth" } };
    // If the qop list lacks "auth", the whole result is empty, including the realm.
    QTest::newRow("qop without auth") << QByteArray("realm=r, qop=\"auth-int\"") << Options {};
    QTest::newRow("empty") << QByteArray() << Options {};
}

void TestQHttpAuthenticator::parameters()
{
    QFETCH(QByteArray, challenge);
    QFETCH(Options, options);

    QCOMPARE(QHttpAuthenticatorPrivate::parseDigestAuthenticationChallenge(challenge), options);
}

void TestQHttpAuthenticator::digestVectors_data()
{
    QTest::addColumn<QStringList>("challenges");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("cnonce");
    QTest::addColumn<QByteArray>("expected");

    // RFC 2617 example: with the fixed client nonce 0a4f113b, the answer must match the published
    // response byte for byte, in this parameter order.
    QTest::newRow("RFC 2617 3.5")
            << QStringList { "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                             "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"" }
            << "Mufasa" << "Circle Of Life" << QByteArray("0a4f113b")
            << QByteArray("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                          "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", response=\"6629fae49393a05397450978507c4ef1\", "
                          "qop=auth, nc=00000001, cnonce=\"0a4f113b\"");
    // Its SHA-256 challenge comes first and cannot be answered.
    QTest::newRow("RFC 7616 3.9.1 MD5")
            << QStringList { "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
                             "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                             "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
                             "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
                             "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                             "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"" }
            << "Mufasa" << "Circle of Life" << QByteArray("f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ")
            << QByteArray("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
                          "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
                          "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\", "
                          "response=\"8ca523f5e9506fed4657c9700eebdbec\", algorithm=MD5, qop=auth, nc=00000001, "
                          "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\"");
    // The expected responses below were computed with Python's hashlib from RFC 2617 3.2.2.
    QTest::newRow("MD5-sess")
            << QStringList { "Digest realm=\"testrealm@host.com\", qop=auth, algorithm=MD5-sess, "
                             "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"" }
            << "Mufasa" << "Circle Of Life" << QByteArray("0a4f113b")
            << QByteArray("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                          "response=\"8e3825c57e897f5a0dec6c2d4e5059d0\", algorithm=MD5-sess, qop=auth, nc=00000001, "
                          "cnonce=\"0a4f113b\"");
    // Without qop, the answer carries no qop, nc or cnonce, and the response is hashed without
    // them.
    QTest::newRow("no qop")
            << QStringList { "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"" }
            << "Mufasa" << "Circle Of Life" << QByteArray("0a4f113b")
            << QByteArray("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                          "response=\"670fd8c2df070c60b045671b8b24ff02\"");
    // The head was read as Latin-1; the realm hashes as the byte E9 it arrived as.
    QTest::newRow("Latin-1 realm")
            << QStringList { QString::fromUtf8("Digest realm=\"r\u00e9alm\", qop=\"auth\", "
                                               "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"") }
            << "Mufasa" << "Circle Of Life" << QByteArray("0a4f113b")
            << QByteArray("Digest username=\"Mufasa\", realm=\"r\xe9" "alm\", "
                          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                          "response=\"681ee67b43618ba58082e5d568a8a7ed\", qop=auth, nc=00000001, cnonce=\"0a4f113b\"");
}

void TestQHttpAuthenticator::digestVectors()
{
    QFETCH(QStringList, challenges);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QByteArray, cnonce);
    QFETCH(QByteArray, expected);

    // A state takes its client nonce when detach creates it (see holders), so the hook is set
    // before answered makes the state.
    AuthHooks::setCnonce(cnonce);
    QList<QPair<QString, QString>> fields;
    for (const QString &value : challenges)
        fields.append({ QStringLiteral("WWW-Authenticate"), value });
    QHttpAuthenticator authenticator = answered(response(401, fields), user, password);
    // The URI is part of the hash, so it must be the RFC's path for the vectors to hold.
    QCOMPARE(authenticator.state()->calculateResponse("GET", "/dir/index.html"), expected);
    QCOMPARE(authenticator.state()->m_iPhase, int(QHttpAuthenticatorPrivate::Done));
}

void TestQHttpAuthenticator::digestQop_data()
{
    QTest::addColumn<QString>("qop");
    QTest::addColumn<bool>("answered");

    // Each list that contains "auth" as a whole item, in any order or spacing, is answered with
    // qop=auth.
    QTest::newRow("auth,auth-int") << "auth,auth-int" << true;
    QTest::newRow("auth, auth-int") << "auth, auth-int" << true;
    QTest::newRow("auth-int, auth") << "auth-int, auth" << true;
    // "auth-int" alone and "Auth" in another letter case do not count as "auth".
    QTest::newRow("auth-int") << "auth-int" << false;
    QTest::newRow("Auth") << "Auth" << false;
}

void TestQHttpAuthenticator::digestQop()
{
    QFETCH(QString, qop);
    QFETCH(bool, answered);

    // The qualified name is needed because the local bool named answered hides the helper.
    QHttpAuthenticator authenticator =
            ::answered(challenge(QStringLiteral("Digest realm=\"r\", nonce=\"n\", qop=\"%1\"").arg(qop)),
                       QStringLiteral("u"), QStringLiteral("p"));
    // The answer is parsed back, so each parameter can be checked without depending on its
    // position.
    const Options sent = digestParameters(authenticator.state()->calculateResponse("GET", "/"));
    if (answered) {
        QCOMPARE(sent.value("qop"), QByteArray("auth"));
        QCOMPARE(sent.value("nc"), QByteArray("00000001"));
        QCOMPARE(sent.value("nonce"), QByteArray("n"));
    } else {
        // The challenge's parameters are dropped: the credentials carry none of them.
        QVERIFY(!sent.contains("qop"));
        // The challenge's options came back empty, so the answer carries an empty nonce and realm.
        QCOMPARE(sent.value("nonce"), QByteArray());
        QCOMPARE(sent.value("realm"), QByteArray());
    }
}

void TestQHttpAuthenticator::digestNonceCount()
{
    QHttpAuthenticator authenticator =
            answered(challenge(QStringLiteral("Digest realm=\"r\", nonce=\"one\", qop=auth")), QStringLiteral("u"),
                     QStringLiteral("p"));
    QHttpAuthenticatorPrivate *const pState = authenticator.state();
    // Each answer to the same nonce raises the count by one, written as eight hexadecimal digits.
    const QByteArray qbaFirst = pState->calculateResponse("GET", "/");
    const QByteArray qbaSecond = pState->calculateResponse("GET", "/");
    QCOMPARE(digestParameters(qbaFirst).value("nc"), QByteArray("00000001"));
    QCOMPARE(digestParameters(qbaSecond).value("nc"), QByteArray("00000002"));
    // The count is part of the hash, so the same request gives different responses.
    QVERIFY(digestParameters(qbaFirst).value("response") != digestParameters(qbaSecond).value("response"));
    // The client nonce sent is the state's own.
    QCOMPARE(digestParameters(qbaFirst).value("cnonce"), pState->m_qbaCnonce);

    // A new server nonce starts its own count.
    pState->parseHttpResponse(challenge(QStringLiteral("Digest realm=\"r\", nonce=\"two\", qop=auth, stale=true")),
                              false);
    QCOMPARE(digestParameters(pState->calculateResponse("GET", "/")).value("nc"), QByteArray("00000001"));
    QCOMPARE(digestParameters(pState->calculateResponse("GET", "/")).value("nc"), QByteArray("00000002"));
}

void TestQHttpAuthenticator::digestStale()
{
    QHttpAuthenticator authenticator = answered(challenge(QStringLiteral("Digest realm=\"r\", nonce=\"one\"")),
                                                QStringLiteral("u"), QStringLiteral("p"));
    QHttpAuthenticatorPrivate *const pState = authenticator.state();
    pState->calculateResponse("GET", "/");
    QCOMPARE(pState->m_iPhase, int(QHttpAuthenticatorPrivate::Done));
    // Refused without stale: the engine asks for new credentials.
    pState->parseHttpResponse(challenge(QStringLiteral("Digest realm=\"r\", nonce=\"two\", stale=false")), false);
    QCOMPARE(pState->m_iPhase, int(QHttpAuthenticatorPrivate::Done));
    // A stale nonce: answered again with the same credentials.
    pState->parseHttpResponse(challenge(QStringLiteral("Digest realm=\"r\", nonce=\"three\", stale=TRUE")), false);
    QCOMPARE(pState->m_iPhase, int(QHttpAuthenticatorPrivate::Start));
}

void TestQHttpAuthenticator::digestQuotedValues()
{
    // The challenge escapes a quote and a backslash in the realm, nonce and opaque value; the user
    // name holds both characters too.
    QHttpAuthenticator authenticator =
            answered(challenge(QStringLiteral("Digest realm=\"a\\\"b\\\\c\", nonce=\"n\\\"1\", opaque=\"o\\\\\"")),
                     QStringLiteral("x\"y\\z"), QStringLiteral("p"));
    // The stored realm holds the unescaped text.
    QCOMPARE(authenticator.state()->m_qsRealm, QStringLiteral("a\"b\\c"));
    const QByteArray qbaValue = authenticator.state()->calculateResponse("GET", "/p\"q");
    // On the way out, each quote and backslash in the user name, realm, nonce, URI and opaque
    // value is escaped again.
    QVERIFY2(qbaValue.startsWith("Digest username=\"x\\\"y\\\\z\", realm=\"a\\\"b\\\\c\", nonce=\"n\\\"1\", "
                                 "uri=\"/p\\\"q\", opaque=\"o\\\\\""),
             qbaValue.constData());
    // Read back, every value is what was meant.
    const Options sent = digestParameters(qbaValue);
    QCOMPARE(sent.value("username"), QByteArray("x\"y\\z"));
    QCOMPARE(sent.value("realm"), QByteArray("a\"b\\c"));
    QCOMPARE(sent.value("nonce"), QByteArray("n\"1"));
    QCOMPARE(sent.value("uri"), QByteArray("/p\"q"));
    QCOMPARE(sent.value("opaque"), QByteArray("o\\"));
}

void TestQHttpAuthenticator::digestRefusesControlCharacters_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("parameters");
    QTest::addColumn<QByteArray>("path");

    // CR and LF in the user name could otherwise start a new header line in the request.
    QTest::newRow("CR LF in the user") << "u\r\nX-Injected: 1" << "realm=\"r\", nonce=\"n\"" << QByteArray("/");
    QTest::newRow("tab in the user") << "u\tv" << "realm=\"r\", nonce=\"n\"" << QByteArray("/");
    // The backslash escape lets the parser turn "\" plus LF into a raw LF inside the realm.
    QTest::newRow("LF in the realm") << "u" << "realm=\"r\\\nX: 1\", nonce=\"n\"" << QByteArray("/");
    // DEL counts as a control character, as CR, LF and tab do.
    QTest::newRow("DEL in the realm") << "u" << "realm=\"r\x7f\", nonce=\"n\"" << QByteArray("/");
    // An unquoted value keeps its CR bytes, because whitespace is skipped only before keys.
    QTest::newRow("CR in an unquoted nonce") << "u" << "realm=\"r\", nonce=\r\rn" << QByteArray("/");
    QTest::newRow("LF in the opaque value") << "u" << "realm=\"r\", nonce=\"n\", opaque=\"o\\\n\"" << QByteArray("/");
    // The request path is checked as well as the challenge values.
    QTest::newRow("LF in the path") << "u" << "realm=\"r\", nonce=\"n\"" << QByteArray("/a\nb");
}

void TestQHttpAuthenticator::digestRefusesControlCharacters()
{
    QFETCH(QString, user);
    QFETCH(QString, parameters);
    QFETCH(QByteArray, path);

    QHttpAuthenticator authenticator =
            answered(challenge(QStringLiteral("Digest ") + parameters), user, QStringLiteral("p"));
    bool bOk = true;
    // The expected warning must be registered before the call that logs it, or the test fails on
    // an unexpected message.
    QTest::ignoreMessage(QtWarningMsg, "QHttpAuthenticatorPrivate::digestMd5Response: control character in the user "
                                       "name, realm, nonce, opaque value or path, no Digest answer");
    // The out flag reports the refusal, and the value is empty, so no header line is written.
    QCOMPARE(authenticator.state()->calculateResponse("GET", path, &bOk), QByteArray());
    QVERIFY(!bOk);
    // The same credentials for Basic are base64 and harmless.
    authenticator.state()->m_iMethod = QHttpAuthenticatorPrivate::Basic;
    QVERIFY(authenticator.state()->calculateResponse("GET", path, &bOk).startsWith("Basic "));
    QVERIFY(bOk);
}

void TestQHttpAuthenticator::ntlmNegotiate()
{
    // Signature, type 1, a 4-byte flags word and 16 zero bytes: 32 bytes in all.
    const QByteArray qbaExpected = QByteArray("NTLMSSP\0", 8) + le32(1) + le32(0x205) + QByteArray(16, '\0');
    QCOMPARE(QHttpAuthenticatorPrivate::ntlmNegotiateMessage(), qbaExpected);

    // Without a user the negotiate message ends the exchange; with one, the challenge is awaited.
    for (const QString &user : { QString(), QStringLiteral("someone") }) {
        QHttpAuthenticator authenticator;
        authenticator.detach();
        // setUser on the state gives it a user without a handler round.
        if (!user.isEmpty())
            authenticator.state()->setUser(user);
        authenticator.state()->parseHttpResponse(challenge(QStringLiteral("NTLM")), false);
        QCOMPARE(authenticator.state()->m_iMethod, int(QHttpAuthenticatorPrivate::Ntlm));
        QCOMPARE(authenticator.state()->calculateResponse("GET", "/"),
                 QByteArray("NTLM TlRMTVNTUAABAAAABQIAAAAAAAAAAAAAAAAAAAAAAAA="));
        // Without a user there are no credentials for a third message, so the exchange ends after
        // negotiate.
        QCOMPARE(authenticator.state()->m_iPhase,
                 int(user.isEmpty() ? QHttpAuthenticatorPrivate::Done : QHttpAuthenticatorPrivate::Phase2));
    }
}

void TestQHttpAuthenticator::ntlmV2Vectors()
{
    // A fixed client challenge and a clock of zero make the NT response reproducible.
    AuthHooks::setClientChallenge(s_qbaClientChallenge);
    AuthHooks::setNtlmTime(0);
    // The v2 key is built from password, user and domain; this is the MS-NLMP 4.2.4 value.
    QCOMPARE(QHttpAuthenticatorPrivate::ntlmV2Hash(QStringLiteral("Password"), QStringLiteral("User"),
                                                   QStringLiteral("Domain"))
                     .toHex(),
             QByteArray("0c868a403bfd7a93a3001ef22ef02e3f"));

    // With target information: no LM response, the NT response ends with the information.
    const QByteArray qbaMessage = authenticate(QStringLiteral("Domain\\User"), QStringLiteral("Password"),
                                               challengeMessage(nlmpTargetInfo()));
    QVERIFY(!qbaMessage.isEmpty());
    // Signature followed by type 3.
    QCOMPARE(qbaMessage.left(12), QByteArray("NTLMSSP\0", 8) + le32(3));
    // The flags word of the authenticate message sits at offset 60.
    QCOMPARE(qFromLittleEndian<quint32>(qbaMessage.constData() + 60), quint32(0x201));
    // When target information is present, the LM response is left empty.
    QCOMPARE(field(qbaMessage, s_iLmField), QByteArray());
    const QByteArray qbaNt = field(qbaMessage, s_iNtField);
    // The first 16 bytes are the HMAC proof; the bytes after them are the blob it was computed
    // over.
    QCOMPARE(qbaNt.left(16).toHex(), QByteArray("68cd0ab851e51c96aabc927bebef6a1c"));
    // Blob layout: two version bytes 1 and 1 and six zero bytes, the 8-byte timestamp at 24, the
    // client challenge at 32, four zero bytes, then the target information and four closing zero
    // bytes.
    QCOMPARE(qbaNt.mid(16, 8), QByteArray("\x01\x01\0\0\0\0\0\0", 8));
    QCOMPARE(qbaNt.mid(24, 8), QByteArray(8, '\0'));
    QCOMPARE(qbaNt.mid(32, 8), s_qbaClientChallenge);
    QVERIFY(qbaNt.endsWith(nlmpTargetInfo() + QByteArray(4, '\0')));
    QCOMPARE(field(qbaMessage, s_iDomainField), utf16(QStringLiteral("Domain")));
    QCOMPARE(field(qbaMessage, s_iUserField), utf16(QStringLiteral("User")));
    // The fields follow the header in order, each at an even offset.
    QCOMPARE(qFromLittleEndian<quint32>(qbaMessage.constData() + s_iDomainField + 4), quint32(64));
    // The NT response is the last field, so its offset plus its size is the whole message length.
    QCOMPARE(qbaMessage.size(), int(qFromLittleEndian<quint32>(qbaMessage.constData() + s_iNtField + 4)) + qbaNt.size());

    // Without target information: the LMv2 response of MS-NLMP.
    const QByteArray qbaPlain =
            authenticate(QStringLiteral("Domain\\User"), QStringLiteral("Password"), challengeMessage(QByteArray()));
    // Without target information the LMv2 response is sent: a 16-byte HMAC followed by the 8-byte
    // client challenge.
    QCOMPARE(field(qbaPlain, s_iLmField).toHex(), QByteArray("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
    // With empty target information, the blob ends with the client challenge and then the four
    // reserved and four closing zero bytes.
    QVERIFY(field(qbaPlain, s_iNtField).endsWith(s_qbaClientChallenge + QByteArray(8, '\0')));
}

void TestQHttpAuthenticator::ntlmTimestamp()
{
    // Every byte of this clock value differs, so the test shows both that the value was used and
    // the byte order.
    AuthHooks::setNtlmTime(0x0123456789abcdefULL);
    const QByteArray qbaStamp = QByteArray::fromHex("1122334455667788");
    const QByteArray qbaWithStamp = authenticate(QStringLiteral("u"), QStringLiteral("p"),
                                                 challengeMessage(avPair(7, qbaStamp) + avPair(0, {})));
    // A timestamp record (id 7) in the target information is copied into the blob unchanged.
    QCOMPARE(field(qbaWithStamp, s_iNtField).mid(24, 8), qbaStamp);
    // No timestamp attribute: the clock's.
    const QByteArray qbaClock = authenticate(QStringLiteral("u"), QStringLiteral("p"),
                                             challengeMessage(avPair(1, "xy") + avPair(0, {})));
    // With no record, the clock value is written least significant byte first: 0x0123456789abcdef
    // becomes ef cd ab 89 67 45 23 01.
    QCOMPARE(field(qbaClock, s_iNtField).mid(24, 8), QByteArray::fromHex("efcdab8967452301"));

    // The real clock: now, in 100 ns units since 1601.
    AuthHooks::useRealSources();
    // Seconds since 1970 are moved to the 1601 epoch by the constant and multiplied by 10^7 to get
    // 100 ns units. The result is cut to whole seconds, so the stamp cannot be below it.
    const quint64 iBefore = (quint64(QDateTime::currentSecsSinceEpoch()) + 11644473600ULL) * 10000000ULL;
    const QByteArray qbaNow = authenticate(QStringLiteral("u"), QStringLiteral("p"), challengeMessage(QByteArray()));
    const quint64 iStamp = qFromLittleEndian<quint64>(field(qbaNow, s_iNtField).constData() + 24);
    // 50,000,000 units is five seconds of slack for the exchange to run.
    QVERIFY(iStamp >= iBefore && iStamp <= iBefore + 50000000ULL);
}

void TestQHttpAuthenticator::ntlmDomain_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("sentUser");
    QTest::addColumn<QString>("sentDomain");

    QTest::newRow("domain and user") << "CORP\\alice" << "alice" << "CORP";
    // A name containing "@" is sent whole, with an empty domain.
    QTest::newRow("principal name") << "alice@corp.example" << "alice@corp.example" << "";
    // A name with no domain takes the challenge's target name as its domain.
    QTest::newRow("bare name takes the target name") << "alice" << "alice" << "TARGET";
}

void TestQHttpAuthenticator::ntlmDomain()
{
    QFETCH(QString, user);
    QFETCH(QString, sentUser);
    QFETCH(QString, sentDomain);

    const QByteArray qbaMessage = authenticate(user, QStringLiteral("pw"),
                                               challengeMessage(nlmpTargetInfo(), 0x1, QStringLiteral("TARGET")));
    QCOMPARE(field(qbaMessage, s_iUserField), utf16(sentUser));
    QCOMPARE(field(qbaMessage, s_iDomainField), utf16(sentDomain));
    // The proof is made with the name and domain that were sent.
    const QByteArray qbaTemp = field(qbaMessage, s_iNtField).mid(16);
    const QByteArray qbaKey = QHttpAuthenticatorPrivate::ntlmV2Hash(QStringLiteral("pw"), sentUser, sentDomain);
    // The proof is HMAC-MD5 over the server challenge followed by the blob, keyed with the v2 hash
    // of the name and domain actually sent.
    QCOMPARE(field(qbaMessage, s_iNtField).left(16),
             QMessageAuthenticationCode::hash(s_qbaServerChallenge + qbaTemp, qbaKey, QCryptographicHash::Md5));
}

void TestQHttpAuthenticator::ntlmOem()
{
    const QByteArray qbaMessage =
            authenticate(QString::fromUtf8("D\u00f6m\\\u00fcser"), QStringLiteral("pw"), challengeMessage({}, 0x2));
    // The flags word sent back differs from the UTF-16 case.
    QCOMPARE(qFromLittleEndian<quint32>(qbaMessage.constData() + 60), quint32(0x202));
    QCOMPARE(field(qbaMessage, s_iUserField), QByteArray("\xfcser"));
    QCOMPARE(field(qbaMessage, s_iDomainField), QByteArray("D\xf6m"));
    // The odd-length domain is followed by one zero byte so that the user starts at an even offset.
    QCOMPARE(qFromLittleEndian<quint32>(qbaMessage.constData() + s_iUserField + 4), quint32(68));
    QCOMPARE(qbaMessage.at(67), '\0');
}

void TestQHttpAuthenticator::ntlmFreshClientChallenge()
{
    QHttpAuthenticator authenticator = answered(challenge(QStringLiteral("NTLM")), QStringLiteral("u"),
                                                QStringLiteral("p"));
    QHttpAuthenticatorPrivate *const pState = authenticator.state();
    const QString qsChallenge = QStringLiteral("NTLM ") + QString::fromLatin1(challengeMessage({}).toBase64());
    QSet<QByteArray> challenges;
    // The same challenge is answered four times; each parse starts a new authenticate round.
    for (int i = 0; i < 4; ++i) {
        pState->parseHttpResponse(challenge(qsChallenge), false);
        const QByteArray qbaMessage = QByteArray::fromBase64(pState->calculateResponse("GET", "/").mid(5));
        // Without target information, the LMv2 response ends with the client challenge, so its
        // last 8 bytes expose it.
        const QByteArray qbaClientChallenge = field(qbaMessage, s_iLmField).right(8);
        // The client challenge is not taken from the tail of the Digest client nonce.
        QVERIFY(!pState->m_qbaCnonce.endsWith(qbaClientChallenge.toHex()));
        challenges.insert(qbaClientChallenge);
    }
    // Four rounds gave four distinct client challenges.
    QCOMPARE(challenges.size(), 4);
}

void TestQHttpAuthenticator::ntlmBadChallenges_data()
{
    QTest::addColumn<QByteArray>("message");

    const QByteArray qbaGood = challengeMessage(nlmpTargetInfo());
    // One byte short of the 48-byte header.
    QTest::newRow("47 bytes") << qbaGood.left(47);
    QByteArray qbaSignature = qbaGood;
    // The last byte of the signature is changed.
    qbaSignature[7] = 'X';
    QTest::newRow("wrong signature") << qbaSignature;
    // The type word at 8 says 3 instead of 2.
    QTest::newRow("type 3") << qbaGood.left(8) + le32(3) + qbaGood.mid(12);
    // The target name lengths at 12 and 14 claim 200 bytes that the message does not have.
    QTest::newRow("target name beyond the end") << qbaGood.left(12) + le16(200) + le16(200) + qbaGood.mid(16);
    // The target information offset at 44 points far past the end.
    QTest::newRow("target info beyond the end") << qbaGood.left(44) + le32(0xfffffff0) + qbaGood.mid(48);
    // The target name offset at 16 is near 2^32, so offset plus length overflows 32 bits.
    QTest::newRow("target name offset near 4 GiB") << qbaGood.left(16) + le32(0xffffffff) + qbaGood.mid(20);
    // The empty row sends "***", which is not base64 at all.
    QTest::newRow("no base64 at all") << QByteArray();
}

void TestQHttpAuthenticator::ntlmBadChallenges()
{
    QFETCH(QByteArray, message);

    QHttpAuthenticator authenticator = answered(challenge(QStringLiteral("NTLM")), QStringLiteral("u"),
                                                QStringLiteral("p"));
    QHttpAuthenticatorPrivate *const pState = authenticator.state();
    // The first answer is the negotiate message, which moves the state to wait for the challenge.
    pState->calculateResponse("GET", "/");
    const QString qsValue = message.isEmpty() ? QStringLiteral("NTLM ***") : QStringLiteral("NTLM ") + message.toBase64();
    pState->parseHttpResponse(challenge(qsValue), false);
    // A rejected challenge gives the bare scheme with no token and ends the exchange.
    QCOMPARE(pState->calculateResponse("GET", "/"), QByteArray("NTLM "));
    QCOMPARE(pState->m_iPhase, int(QHttpAuthenticatorPrivate::Done));
}

void TestQHttpAuthenticator::ntlmTargetInfoWalk_data()
{
    QTest::addColumn<QByteArray>("targetInfo");
    QTest::addColumn<bool>("clockUsed");

    const QByteArray qbaStamp = QByteArray::fromHex("1122334455667788");
    // The walk passes over other records to find the timestamp.
    QTest::newRow("timestamp after other records") << avPair(2, "dd") + avPair(7, qbaStamp) + avPair(0, {}) << false;
    // A timestamp value that is not 8 bytes long is ignored, and the clock is used.
    QTest::newRow("timestamp of 4 bytes ignored") << avPair(7, "1234") + avPair(0, {}) << true;
    // Records after the end record are not read.
    QTest::newRow("records after the end ignored") << avPair(0, {}) + avPair(7, qbaStamp) << true;
    // This record declares 8 bytes but only 4 follow, so the walk stops there.
    QTest::newRow("record cut short") << avPair(2, "dd") + le16(7) + le16(8) + QByteArray("1122") << true;
    QTest::newRow("no end record") << avPair(2, "dd") << true;
    // Only 2 bytes are left where a 4-byte record head should be.
    QTest::newRow("half a record head") << QByteArray("\x07\x00", 2) << true;
}

void TestQHttpAuthenticator::ntlmTargetInfoWalk()
{
    QFETCH(QByteArray, targetInfo);
    QFETCH(bool, clockUsed);

    // 42 is 0x2a, so the clock stamp reads 2a followed by seven zero bytes.
    AuthHooks::setNtlmTime(42);
    const QByteArray qbaMessage = authenticate(QStringLiteral("u"), QStringLiteral("p"), challengeMessage(targetInfo));
    QVERIFY(!qbaMessage.isEmpty());
    const QByteArray qbaNt = field(qbaMessage, s_iNtField);
    QCOMPARE(qbaNt.mid(24, 8), clockUsed ? QByteArray("\x2a\0\0\0\0\0\0\0", 8) : QByteArray::fromHex("1122334455667788"));
    // The target information is echoed unchanged in the blob even when the walk found it
    // malformed.
    QVERIFY(qbaNt.endsWith(targetInfo + QByteArray(4, '\0')));
}

// Creates a QCoreApplication, with no GUI, and runs every test slot. The moc include that follows
// is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestQHttpAuthenticator)
#include "tst_qhttpauthenticator.moc"
