// NTLM messages (negotiate, challenge, authenticate) with NTLMv2 responses.

#include "qhttpauthenticator_p.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QtEndian>

namespace {

// These eight bytes open every message built here, and readChallenge compares all eight, the
// closing zero included.
const char s_achSignature[8] = { 'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0' };
// Single-bit flags: the authenticate message sends NegotiateNtlm with exactly one of Unicode or
// Oem, chosen by the challenge's Unicode bit.
const quint32 s_iNegotiateUnicode = 0x00000001;
const quint32 s_iNegotiateOem = 0x00000002;
const quint32 s_iRequestTarget = 0x00000004;
const quint32 s_iNegotiateNtlm = 0x00000200;
// A shorter challenge cannot hold the descriptors at 12 and 40 or the server challenge at 24, so
// readChallenge rejects it before reading any of them.
const int s_iChallengeHeaderSize = 48;
// Signature and type (12), six descriptors (48) and the flags (4) add up to these 64 bytes, so the
// first field placed after the header lands exactly at its offset.
const int s_iAuthenticateHeaderSize = 64;
// Attribute ids in the target information list: findTimestamp stops at the first and looks for the
// second.
const quint16 s_iAvEol = 0;
const quint16 s_iAvTimestamp = 7;

// One NTLM challenge message, as far as an NTLMv2 answer needs it.
struct NtlmChallenge
{
    QString qsTargetName;
    quint32 iFlags = 0;
    QByteArray qbaServerChallenge;
    QByteArray qbaTargetInfo;
};

// The readers do no bounds check; each caller keeps offset plus width within the array.
quint16 readUInt16(const QByteArray &p_qbaData, qint64 p_iOffset)
{
    return qFromLittleEndian<quint16>(p_qbaData.constData() + p_iOffset);
}

quint32 readUInt32(const QByteArray &p_qbaData, qint64 p_iOffset)
{
    return qFromLittleEndian<quint32>(p_qbaData.constData() + p_iOffset);
}

void appendUInt16(QByteArray *p_pqbaData, quint16 p_iValue)
{
    char achBytes[2];
    qToLittleEndian(p_iValue, achBytes);
    p_pqbaData->append(achBytes, 2);
}

void appendUInt32(QByteArray *p_pqbaData, quint32 p_iValue)
{
    char achBytes[4];
    qToLittleEndian(p_iValue, achBytes);
    p_pqbaData->append(achBytes, 4);
}

void appendUInt64(QByteArray *p_pqbaData, quint64 p_iValue)
{
    char achBytes[8];
    qToLittleEndian(p_iValue, achBytes);
    p_pqbaData->append(achBytes, 8);
}

// A buffer descriptor: length, maximum length (the same) and offset from the message start.
void appendDescriptor(QByteArray *p_pqbaData, int p_iLength, int p_iOffset)
{
    appendUInt16(p_pqbaData, quint16(p_iLength));
    appendUInt16(p_pqbaData, quint16(p_iLength));
    appendUInt32(p_pqbaData, quint32(p_iOffset));
}

// Two bytes per UTF-16 code unit, low byte first: "Ab" gives 41 00 62 00, and a character outside
// the basic plane gives four bytes.
QByteArray utf16LittleEndian(const QString &p_qsText)
{
    QByteArray qbaBytes;
    qbaBytes.reserve(p_qsText.size() * 2);
    for (const QChar c : p_qsText)
        appendUInt16(&qbaBytes, c.unicode());
    return qbaBytes;
}

// A trailing odd byte is dropped, as each unit needs both of its bytes.
QString fromUtf16LittleEndian(const QByteArray &p_qbaBytes)
{
    QString qsText;
    for (int i = 0; i + 1 < p_qbaBytes.size(); i += 2)
        qsText += QChar(readUInt16(p_qbaBytes, i));
    return qsText;
}

// The bytes a descriptor at p_iAt points to; false when they do not lie within the message.
bool readDescribed(const QByteArray &p_qbaMessage, int p_iAt, QByteArray *p_pqbaField)
{
    // The maximum-length half of the descriptor is skipped. The caller keeps p_iAt + 8 within the
    // message.
    const qint64 iLength = readUInt16(p_qbaMessage, p_iAt);
    const qint64 iOffset = readUInt32(p_qbaMessage, p_iAt + 4);
    // An empty field is accepted whatever its offset says.
    if (iLength == 0) {
        p_pqbaField->clear();
        return true;
    }
    // Both values are 64-bit, so the sum cannot wrap. Offset 40 and length 20 in a 56-byte message
    // fail, as 60 > 56.
    if (iOffset + iLength > p_qbaMessage.size())
        return false;
    *p_pqbaField = p_qbaMessage.mid(int(iOffset), int(iLength));
    return true;
}

bool readChallenge(const QByteArray &p_qbaMessage, NtlmChallenge *p_pChallenge)
{
    // Type 2 marks a challenge; this file builds type 1 (negotiate) and type 3 (authenticate).
    if (p_qbaMessage.size() < s_iChallengeHeaderSize || !p_qbaMessage.startsWith(QByteArray(s_achSignature, 8))
        || readUInt32(p_qbaMessage, 8) != 2)
        return false;
    QByteArray qbaTargetName;
    if (!readDescribed(p_qbaMessage, 12, &qbaTargetName) || !readDescribed(p_qbaMessage, 40, &p_pChallenge->qbaTargetInfo))
        return false;
    p_pChallenge->qsTargetName = fromUtf16LittleEndian(qbaTargetName);
    p_pChallenge->iFlags = readUInt32(p_qbaMessage, 20);
    // The eight-byte server challenge at 24 lies within the 48-byte minimum checked above.
    p_pChallenge->qbaServerChallenge = p_qbaMessage.mid(24, 8);
    return true;
}

// The timestamp attribute of the target information; false when there is none. The walk stops
// at the end-of-list record or at a record cut short.
bool findTimestamp(const QByteArray &p_qbaTargetInfo, quint64 *p_piTimestamp)
{
    // Each record is a 16-bit id, a 16-bit length and that many bytes: an id 7, length 8 record at
    // offset 0 has its value in bytes 4 to 11.
    qint64 iAt = 0;
    while (iAt + 4 <= p_qbaTargetInfo.size()) {
        const quint16 iId = readUInt16(p_qbaTargetInfo, iAt);
        const qint64 iLength = readUInt16(p_qbaTargetInfo, iAt + 2);
        if (iId == s_iAvEol || iAt + 4 + iLength > p_qbaTargetInfo.size())
            return false;
        // A timestamp record of any other length is skipped like any other record.
        if (iId == s_iAvTimestamp && iLength == 8) {
            *p_piTimestamp = qFromLittleEndian<quint64>(p_qbaTargetInfo.constData() + iAt + 4);
            return true;
        }
        iAt += 4 + iLength;
    }
    return false;
}

QByteArray hmacMd5(const QByteArray &p_qbaKey, const QByteArray &p_qbaMessage)
{
    return QMessageAuthenticationCode::hash(p_qbaMessage, p_qbaKey, QCryptographicHash::Md5);
}

QByteArray messageStart(quint32 p_iType)
{
    QByteArray qbaMessage(s_achSignature, 8);
    appendUInt32(&qbaMessage, p_iType);
    return qbaMessage;
}

// Rounds a field's end up to even: offset 64 with length 5 or 6 both give 70.
int evenOffsetAfter(int p_iOffset, int p_iLength)
{
    const int iEnd = p_iOffset + p_iLength;
    return iEnd + (iEnd & 1);
}

} // namespace

QByteArray QHttpAuthenticatorPrivate::ntlmNegotiateMessage()
{
    // Thirty-two bytes: signature, type 1, the flags, and empty domain and workstation
    // descriptors.
    QByteArray qbaMessage = messageStart(1);
    appendUInt32(&qbaMessage, s_iNegotiateUnicode | s_iRequestTarget | s_iNegotiateNtlm);
    appendDescriptor(&qbaMessage, 0, 0);
    appendDescriptor(&qbaMessage, 0, 0);
    return qbaMessage;
}

QByteArray QHttpAuthenticatorPrivate::ntlmV2Hash(const QString &p_qsPassword, const QString &p_qsUser,
                                                 const QString &p_qsDomain)
{
    // The MD4 of the UTF-16 password is the HMAC key; only the user name is upper-cased, and the
    // domain goes in as given.
    const QByteArray qbaKey = QCryptographicHash::hash(utf16LittleEndian(p_qsPassword), QCryptographicHash::Md4);
    return hmacMd5(qbaKey, utf16LittleEndian(p_qsUser.toUpper()) + utf16LittleEndian(p_qsDomain));
}

QByteArray QHttpAuthenticatorPrivate::ntlmAuthenticateMessage(const QByteArray &p_qbaChallengeMessage)
{
    NtlmChallenge challenge;
    // A challenge that readChallenge rejects gives an empty message, never a partial one.
    if (!readChallenge(p_qbaChallengeMessage, &challenge))
        return QByteArray();

    const bool bUnicode = challenge.iFlags & s_iNegotiateUnicode;
    const auto encoded = [bUnicode](const QString &p_qsText) {
        return bUnicode ? utf16LittleEndian(p_qsText) : p_qsText.toLatin1();
    };
    // A non-empty m_qsUserDomain, or a user of the form user@realm, keeps the user's own domain
    // even when it is empty; only a bare name takes the challenge's target name.
    const bool bOwnDomain = !m_qsUserDomain.isEmpty() || m_qsExtractedUser.contains(QLatin1Char('@'));
    const QString qsDomain = bOwnDomain ? m_qsUserDomain : challenge.qsTargetName;

    const QByteArray qbaClientChallenge = newNtlmClientChallenge();
    const QByteArray qbaKey = ntlmV2Hash(m_qsPassword, m_qsExtractedUser, qsDomain);
    // The LM response (16-byte HMAC plus the 8-byte client challenge) is sent only when the
    // challenge carries no target information; otherwise that field stays empty.
    const QByteArray qbaLmResponse =
            challenge.qbaTargetInfo.isEmpty()
                    ? hmacMd5(qbaKey, challenge.qbaServerChallenge + qbaClientChallenge) + qbaClientChallenge
                    : QByteArray();
    quint64 iTimestamp = 0;
    // The server's timestamp takes precedence; the local clock is read only when the target
    // information has none.
    if (!findTimestamp(challenge.qbaTargetInfo, &iTimestamp))
        iTimestamp = ntlmTimeNow();
    // The client blob: an eight-byte head, the timestamp, the client challenge, four zero bytes,
    // the target information and four more zero bytes.
    QByteArray qbaTemp("\x01\x01\0\0\0\0\0\0", 8);
    appendUInt64(&qbaTemp, iTimestamp);
    qbaTemp += qbaClientChallenge;
    qbaTemp += QByteArray(4, '\0');
    qbaTemp += challenge.qbaTargetInfo;
    qbaTemp += QByteArray(4, '\0');
    // The NT response is the 16-byte HMAC over server challenge and blob, followed by the blob
    // itself.
    const QByteArray qbaNtResponse = hmacMd5(qbaKey, challenge.qbaServerChallenge + qbaTemp) + qbaTemp;

    const QByteArray qbaDomain = encoded(qsDomain);
    const QByteArray qbaUser = encoded(m_qsExtractedUser);
    const QByteArray qbaWorkstation = encoded(m_qsWorkstation);
    // The fields follow the header in this order, each at an even offset; the descriptors below
    // follow the header's own fixed order.
    const int iDomainAt = s_iAuthenticateHeaderSize;
    const int iUserAt = evenOffsetAfter(iDomainAt, qbaDomain.size());
    const int iWorkstationAt = evenOffsetAfter(iUserAt, qbaUser.size());
    const int iLmAt = evenOffsetAfter(iWorkstationAt, qbaWorkstation.size());
    const int iNtAt = evenOffsetAfter(iLmAt, qbaLmResponse.size());

    QByteArray qbaMessage = messageStart(3);
    appendDescriptor(&qbaMessage, qbaLmResponse.size(), iLmAt);
    appendDescriptor(&qbaMessage, qbaNtResponse.size(), iNtAt);
    appendDescriptor(&qbaMessage, qbaDomain.size(), iDomainAt);
    appendDescriptor(&qbaMessage, qbaUser.size(), iUserAt);
    appendDescriptor(&qbaMessage, qbaWorkstation.size(), iWorkstationAt);
    // The sixth descriptor stays empty.
    appendDescriptor(&qbaMessage, 0, 0);
    appendUInt32(&qbaMessage, s_iNegotiateNtlm | (bUnicode ? s_iNegotiateUnicode : s_iNegotiateOem));
    const auto place = [&qbaMessage](int p_iAt, const QByteArray &p_qbaField) {
        // Zero bytes pad the message up to the planned offset; this needs the place calls below to
        // come in increasing offset order.
        qbaMessage.append(QByteArray(p_iAt - qbaMessage.size(), '\0'));
        qbaMessage.append(p_qbaField);
    };
    place(iDomainAt, qbaDomain);
    place(iUserAt, qbaUser);
    place(iWorkstationAt, qbaWorkstation);
    place(iLmAt, qbaLmResponse);
    place(iNtAt, qbaNtResponse);
    return qbaMessage;
}
