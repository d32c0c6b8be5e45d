#include "kovsymetriccrypt.h"

#include "simpleexception.h"

#include <QDataStream>
#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QtEndian>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>

namespace {

const int s_iKeyBlobSize = 24;
const int s_iKeySize = 16;
const int s_iSlack = 32;

// The cipher runs on any thread: the last error text is only touched under its lock.
QMutex s_lastErrorMutex;
QString s_qsLastError;

template <auto Free>
struct OpenSslFree
{
    template <typename T>
    void operator()(T *p_pHandle) const
    {
        Free(p_pHandle);
    }
};

using LibraryContextHandle = std::unique_ptr<OSSL_LIB_CTX, OpenSslFree<OSSL_LIB_CTX_free>>;
using ProviderHandle = std::unique_ptr<OSSL_PROVIDER, OpenSslFree<OSSL_PROVIDER_unload>>;
using CipherHandle = std::unique_ptr<EVP_CIPHER, OpenSslFree<EVP_CIPHER_free>>;
using CipherContextHandle = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX_free>>;

// Blowfish lives in OpenSSL's legacy provider. It is loaded into a library context of our own,
// so the default context that the rest of the process (TLS) uses stays as it is.
class BlowfishLibrary
{
public:
    BlowfishLibrary()
        : m_context(OSSL_LIB_CTX_new())
    {
        if (!m_context)
            return;
        m_legacy.reset(OSSL_PROVIDER_load(m_context.get(), "legacy"));
        m_default.reset(OSSL_PROVIDER_load(m_context.get(), "default"));
        m_cipher.reset(EVP_CIPHER_fetch(m_context.get(), "BF-CBC", nullptr));
    }

    const EVP_CIPHER *cipher() const { return m_cipher.get(); }

private:
    LibraryContextHandle m_context;
    ProviderHandle m_legacy;
    ProviderHandle m_default;
    CipherHandle m_cipher;
};

const EVP_CIPHER *blowfishCbc()
{
    static const BlowfishLibrary s_library;
    return s_library.cipher();
}

// Once per process, also when the first calls come from several threads at the same time.
void initialise()
{
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                            nullptr);
    });
}

// The failed step with OpenSSL's text of the earliest error queued on this thread.
QString failureText(const QString &p_qsStep)
{
    const unsigned long uCode = ERR_get_error();
    if (uCode == 0)
        return p_qsStep;
    char text[256];
    ERR_error_string_n(uCode, text, sizeof text);
    return p_qsStep + QStringLiteral(" - %1").arg(QString::fromLatin1(text));
}

// Records the failure process-wide and returns this call's own text, which another thread's
// failure cannot change.
QString recordFailure(const QString &p_qsStep)
{
    const QString qsText = failureText(p_qsStep);
    QMutexLocker locker(&s_lastErrorMutex);
    s_qsLastError = qsText;
    return qsText;
}

// The three EVP calls of one direction and the names a failure reports.
struct CipherDirection
{
    int (*init)(EVP_CIPHER_CTX *, const EVP_CIPHER *, ENGINE *, const unsigned char *, const unsigned char *);
    int (*update)(EVP_CIPHER_CTX *, unsigned char *, int *, const unsigned char *, int);
    int (*final)(EVP_CIPHER_CTX *, unsigned char *, int *);
    const char *initName;
    const char *updateName;
    const char *finalName;
};

const CipherDirection s_encryption = { EVP_EncryptInit_ex,    EVP_EncryptUpdate,    EVP_EncryptFinal_ex,
                                       "EVP_EncryptInit_ex",  "EVP_EncryptUpdate",  "EVP_EncryptFinal_ex" };
const CipherDirection s_decryption = { EVP_DecryptInit_ex,    EVP_DecryptUpdate,    EVP_DecryptFinal_ex,
                                       "EVP_DecryptInit_ex",  "EVP_DecryptUpdate",  "EVP_DecryptFinal_ex" };

// Runs the data through Blowfish-CBC with PKCS padding; a failing step raises SimpleException.
QByteArray runCipher(const CipherDirection &p_direction, const QByteArray &p_qbaData, const QByteArray &p_qbaKeyBlob)
{
    const CipherContextHandle context(EVP_CIPHER_CTX_new());
    QByteArray qbaOutput(p_qbaData.size() + s_iSlack, '\0');
    const auto *pKey = reinterpret_cast<const unsigned char *>(p_qbaKeyBlob.constData());
    auto *pOutput = reinterpret_cast<unsigned char *>(qbaOutput.data());

    if (!context || p_direction.init(context.get(), blowfishCbc(), nullptr, pKey, pKey + s_iKeySize) != 1)
        throw SimpleException(QString::fromLatin1(p_direction.initName));
    int iWritten = 0;
    if (p_direction.update(context.get(), pOutput, &iWritten, reinterpret_cast<const unsigned char *>(p_qbaData.constData()),
                           p_qbaData.size())
        != 1)
        throw SimpleException(QString::fromLatin1(p_direction.updateName));
    int iFinal = 0;
    if (p_direction.final(context.get(), pOutput + iWritten, &iFinal) != 1)
        throw SimpleException(QString::fromLatin1(p_direction.finalName));
    qbaOutput.truncate(iWritten + iFinal);
    return qbaOutput;
}

} // namespace

QByteArray KOVSymetricCrypt::encrypt(const QByteArray &p_qbaData, const QByteArray &p_qbaKey)
{
    initialise();
    if (p_qbaData.isEmpty())
        return QByteArray();
    const QByteArray qbaKeyBlob = p_qbaKey.isNull() ? defaultKey() : p_qbaKey;
    if (qbaKeyBlob.size() != s_iKeyBlobSize)
        return QByteArray();
    try {
        return runCipher(s_encryption, p_qbaData, qbaKeyBlob);
    } catch (const SimpleException &exception) {
        qWarning() << "KOVSymetricCrypt::encrypt():" << recordFailure(exception.message());
        return QByteArray();
    }
}

QByteArray KOVSymetricCrypt::decrypt(const QByteArray &p_qbaData, const QByteArray &p_qbaKey)
{
    initialise();
    if (p_qbaData.isEmpty())
        return QByteArray();
    const QByteArray qbaKeyBlob = p_qbaKey.isEmpty() ? defaultKey() : p_qbaKey;
    if (qbaKeyBlob.size() != s_iKeyBlobSize) {
        qWarning() << "KOVSymetricCrypt::decrypt(QByteArray,QByteArray): key size is invalid";
        return QByteArray();
    }
    try {
        return runCipher(s_decryption, p_qbaData, qbaKeyBlob);
    } catch (const SimpleException &exception) {
        qWarning() << "KOVSymetricCrypt::decrypt(): 1 SimpleException=" << recordFailure(exception.message());
        return QByteArray();
    }
}

// Assembled from pieces on every call, so the blob never stands whole in the binary.
QByteArray KOVSymetricCrypt::defaultKey()
{
    static const quint8 s_head[] = { 0xe3, 0xc7, 0xf3, 0x12, 0x0a, 0xb8, 0x76, 0xe1, 0x60, 0x80, 0x84, 0x40 };
    static const quint8 s_tail[] = { 0xe3, 0x21, 0x41, 0xcd, 0x6f, 0x99, 0x3c, 0x31 };
    const quint32 uMiddle = 0x3efe2465u;
    const quint32 uOffset = 0xdbdf4d84u;
    const int iAdjustedWord = 4;

    QByteArray qbaBlob;
    {
        QDataStream stream(&qbaBlob, QIODevice::WriteOnly);
        stream.setByteOrder(QDataStream::BigEndian);
        for (const quint8 byte : s_head)
            stream << byte;
        stream << uMiddle;
        for (const quint8 byte : s_tail)
            stream << byte;
    }
    const quint32 uWord = qFromBigEndian<quint32>(qbaBlob.constData() + iAdjustedWord);
    qToBigEndian<quint32>(uWord + uOffset, qbaBlob.data() + iAdjustedWord);
    return qbaBlob;
}

void KOVSymetricCrypt::setLastError(const QString &p_qsStep)
{
    recordFailure(p_qsStep);
}
