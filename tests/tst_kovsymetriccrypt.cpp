// The settings cipher: agreement with openssl's command line, the default key, failures and their
// warnings, and that the rest of the process keeps OpenSSL's default algorithms.

#include "kovsymetriccrypt.h"

#include "messagelog.h"
#include "settingssupport.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

using TestSupport::MessageLog;

namespace {

// Each byte is 0x11 * i + 3, cut to a char: i = 0 gives 0x03, and i = 23 gives 394, kept as 0x8A.
// Twenty-four bytes is the key size the cipher accepts; 23 and 25 are refused in failures_data.
QByteArray customKey()
{
    QByteArray qbaKey;
    for (int i = 0; i < 24; ++i)
        qbaKey.append(char(0x11 * i + 3));
    return qbaKey;
}

// Fetches from the default library context with default properties. The cipher is freed at once
// and only its nullness is used. The error queue is cleared because a failed fetch queues an
// error, which failures() would otherwise see through ERR_peek_error.
bool defaultContextHas(const char *p_pAlgorithm)
{
    EVP_CIPHER *pCipher = EVP_CIPHER_fetch(nullptr, p_pAlgorithm, nullptr);
    EVP_CIPHER_free(pCipher);
    ERR_clear_error();
    return pCipher != nullptr;
}

} // namespace

class TestKovSymetricCrypt : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void manyThreads();
    void agreesWithOpenssl_data();
    void agreesWithOpenssl();
    void emptyData();
    void defaultKey();
    void failures_data();
    void failures();
    void defaultContextUntouched();

private:
    // Records whether BF-CBC was in the default context before the cipher under test ran;
    // defaultContextUntouched compares against it.
    bool m_bBlowfishInDefaultContext = false;
};

void TestKovSymetricCrypt::initTestCase()
{
    // Before the cipher is first used: what the process's own OpenSSL context offers.
    m_bBlowfishInDefaultContext = defaultContextHas("BF-CBC");
    // AES-256-GCM must be present from the start, so its later check can fail only through the
    // cipher under test.
    QVERIFY(defaultContextHas("AES-256-GCM"));
}

// Threads that fail and succeed at the same time, from the first use on: every call gives its own
// result, and every failure one whole warning of its own.
void TestKovSymetricCrypt::manyThreads()
{
    // 16 threads of 300 rounds give 4800 failing decrypts, and so 4800 expected warnings.
    const int iThreads = 16;
    const int iRounds = 300;
    const QByteArray qbaPlain("a settings value");
    // The reference ciphertext comes from the openssl helper under the default key. false asks the
    // helper to encipher, and true, used elsewhere, to decipher.
    const QByteArray qbaCipher = TestSupport::opensslBlowfish(qbaPlain, KOVSymetricCrypt::defaultKey(), false);
    QVERIFY(!qbaCipher.isEmpty());

    MessageLog capture;
    std::atomic<int> iWrong { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < iThreads; ++t) {
        // Every thread shares the plain text, the reference and the counter by reference; only the
        // atomic counter is written.
        threads.emplace_back([&] {
            for (int i = 0; i < iRounds; ++i) {
                // Seven bytes are not a whole 8-byte block, so this decrypt must fail with an
                // empty result every time.
                if (!KOVSymetricCrypt::decrypt(QByteArray("1234567")).isEmpty())
                    ++iWrong;
                // While other threads fail, a successful call must still give exactly the right
                // bytes, in both directions.
                if (KOVSymetricCrypt::decrypt(qbaCipher) != qbaPlain || KOVSymetricCrypt::encrypt(qbaPlain) != qbaCipher)
                    ++iWrong;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(iWrong.load(), 0);
    // The pattern is anchored at both ends, so one warning holds exactly one exception text, with
    // OpenSSL's hex error code and the reason inside the quotes.
    const QString qsWarning = QStringLiteral("^KOVSymetricCrypt::decrypt\\(\\): 1 SimpleException= "
                                             "\"EVP_DecryptFinal_ex - error:[0-9A-F]+:[^\"]*wrong final block length\"$");
    QCOMPARE(capture.texts(QtWarningMsg).size(), iThreads * iRounds);
    // Every warning matches as a whole, so no warning is split or merged with another thread's.
    QCOMPARE(capture.countMatching(QtWarningMsg, qsWarning), iThreads * iRounds);
}

void TestKovSymetricCrypt::agreesWithOpenssl_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("key");

    // 256 bytes running from 255 down to 0, so every byte value appears once.
    QByteArray qbaBinary;
    for (int i = 0; i < 256; ++i)
        qbaBinary.append(char(255 - i));
    // Multi-byte UTF-8 text repeated 40 times, far beyond one block.
    const QByteArray qbaText = QStringLiteral("Geslo: Žiga Čož, šifra 42\n").toUtf8().repeated(40);

    // A null key selects the default key, the second entry passes that key explicitly, and the
    // third is customKey. Sizes 1, 7, 8, 9 and 16 sit around the 8-byte block, so 3 keys times 7
    // rows give 21 rows.
    const QByteArray keys[] = { QByteArray(), KOVSymetricCrypt::defaultKey(), customKey() };
    const char *keyNames[] = { "default key", "explicit default key", "own key" };
    for (int k = 0; k < 3; ++k) {
        for (const int size : { 1, 7, 8, 9, 16 })
            QTest::addRow("%s, %d bytes", keyNames[k], size) << QByteArray(size, 'x') << keys[k];
        QTest::addRow("%s, binary", keyNames[k]) << qbaBinary << keys[k];
        QTest::addRow("%s, UTF-8 text", keyNames[k]) << qbaText << keys[k];
    }
}

// Byte-exact in both directions; the output is 1 to 8 bytes longer, in whole blocks.
void TestKovSymetricCrypt::agreesWithOpenssl()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, key);
    // The reference helper needs real key bytes, so a null key is replaced by the default one
    // here.
    const QByteArray qbaBlob = key.isNull() ? KOVSymetricCrypt::defaultKey() : key;

    MessageLog capture;
    const QByteArray qbaCipher = KOVSymetricCrypt::encrypt(data, key);
    const QByteArray qbaReference = TestSupport::opensslBlowfish(data, qbaBlob, false);
    QVERIFY(!qbaReference.isEmpty());
    QCOMPARE(qbaCipher.toHex(), qbaReference.toHex());
    // Padding always adds 1 to 8 bytes: 7 bytes give 8, 8 give 16, and 16 give 24.
    QCOMPARE(qbaCipher.size(), (data.size() / 8 + 1) * 8);
    // A second encryption under the same key yields the same bytes.
    QCOMPARE(KOVSymetricCrypt::encrypt(data, key), qbaCipher);

    QCOMPARE(KOVSymetricCrypt::decrypt(qbaReference, key), data);
    // openssl deciphers our output back to the data, just as we decipher its output.
    QCOMPARE(TestSupport::opensslBlowfish(qbaCipher, qbaBlob, true), data);
    QCOMPARE(capture.texts(QtWarningMsg), QStringList());
}

// Empty data never reaches the key check.
void TestKovSymetricCrypt::emptyData()
{
    MessageLog capture;
    QVERIFY(KOVSymetricCrypt::encrypt(QByteArray()).isEmpty());
    QVERIFY(KOVSymetricCrypt::decrypt(QByteArray()).isEmpty());
    // An empty non-null array with a 23-byte key also gives empty results and no key-size warning.
    QVERIFY(KOVSymetricCrypt::encrypt(QByteArray(""), QByteArray(23, 'k')).isEmpty());
    QVERIFY(KOVSymetricCrypt::decrypt(QByteArray(""), QByteArray(23, 'k')).isEmpty());
    QCOMPARE(capture.texts(QtWarningMsg), QStringList());
}

// One value for every installation: a value enciphered elsewhere still reads here.
void TestKovSymetricCrypt::defaultKey()
{
    const QByteArray qbaKey = KOVSymetricCrypt::defaultKey();
    // The key is 24 bytes, the same bytes on every call, with fewer than four zero bytes.
    QCOMPARE(qbaKey.size(), 24);
    QCOMPARE(KOVSymetricCrypt::defaultKey(), qbaKey);
    QVERIFY(qbaKey.count('\0') < 4);
    // A fixed Base64 ciphertext must still decrypt to its fixed text. Changing defaultKey() breaks
    // this check and every value already stored under the old key.
    QCOMPARE(KOVSymetricCrypt::decrypt(QByteArray::fromBase64("Dz60IZj19sptjLQBlc9MfA==")),
             QByteArray("spoolgrab 2.4.0"));
}

void TestKovSymetricCrypt::failures_data()
{
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QString>("warning");   // regular expression; empty: no warning at all

    // Only decrypt warns about a key size; the encrypt rows with a bad key expect silence.
    const QString keySize = QStringLiteral("^KOVSymetricCrypt::decrypt\\(QByteArray,QByteArray\\): key size is invalid$");
    // %1 takes the OpenSSL reason text, which may sit anywhere inside the quotes.
    const QString finalStep = QStringLiteral("^KOVSymetricCrypt::decrypt\\(\\): 1 SimpleException= "
                                             "\"EVP_DecryptFinal_ex - error:[0-9A-F]+:[^\"]*%1[^\"]*\"$");
    // Sixteen plain bytes under customKey give 24 cipher bytes. Decrypting them under the default
    // key fails at the padding check.
    const QByteArray qbaCipher = KOVSymetricCrypt::encrypt("sixteen bytes!!!", customKey());

    // Seven and nine bytes are not whole blocks.
    QTest::newRow("decrypt 7 bytes") << false << QByteArray("1234567") << QByteArray()
                                     << finalStep.arg(QStringLiteral("wrong final block length"));
    QTest::newRow("decrypt 9 bytes") << false << QByteArray("123456789") << QByteArray()
                                     << finalStep.arg(QStringLiteral("wrong final block length"));
    QTest::newRow("decrypt under another key") << false << qbaCipher << QByteArray()
                                               << finalStep.arg(QStringLiteral("bad decrypt"));
    QTest::newRow("decrypt, 23-byte key") << false << qbaCipher << QByteArray(23, 'k') << keySize;
    QTest::newRow("decrypt, 25-byte key") << false << qbaCipher << QByteArray(25, 'k') << keySize;
    QTest::newRow("encrypt, 23-byte key") << true << QByteArray("data") << QByteArray(23, 'k') << QString();
    QTest::newRow("encrypt, 25-byte key") << true << QByteArray("data") << QByteArray(25, 'k') << QString();
    // An empty but non-null key is refused, unlike a null key, which picks the default.
    QTest::newRow("encrypt, empty non-null key") << true << QByteArray("data") << QByteArray("") << QString();
}

// Every failure gives an empty result, at most one warning, and leaves no error queued behind it.
void TestKovSymetricCrypt::failures()
{
    QFETCH(bool, encrypt);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, key);
    QFETCH(QString, warning);

    MessageLog capture;
    const QByteArray qbaResult = encrypt ? KOVSymetricCrypt::encrypt(data, key) : KOVSymetricCrypt::decrypt(data, key);
    QVERIFY(qbaResult.isEmpty());
    if (warning.isEmpty()) {
        QCOMPARE(capture.texts(QtWarningMsg), QStringList());
    } else {
        // Exactly one warning is allowed, and QVERIFY2 prints it when it doesn't match.
        QCOMPARE(capture.texts(QtWarningMsg).size(), 1);
        QVERIFY2(capture.countMatching(QtWarningMsg, warning) == 1,
                 qPrintable(capture.texts(QtWarningMsg).constFirst()));
    }
    // Zero means the failure left OpenSSL's error queue for this thread empty.
    QCOMPARE(ERR_peek_error(), 0ul);
}

// Blowfish comes from a library context of the cipher's own: the default context (Qt's TLS)
// neither gains the legacy algorithms nor loses AES-GCM.
void TestKovSymetricCrypt::defaultContextUntouched()
{
    // Runs the cipher at least once before the default context is probed again.
    QVERIFY(!KOVSymetricCrypt::encrypt("x").isEmpty());
    // BF-CBC's presence must match what initTestCase saw, whether it was there or not.
    QCOMPARE(defaultContextHas("BF-CBC"), m_bBlowfishInDefaultContext);
    QVERIFY(defaultContextHas("AES-256-GCM"));
    QVERIFY(defaultContextHas("AES-128-GCM"));
}

QTEST_GUILESS_MAIN(TestKovSymetricCrypt)
#include "tst_kovsymetriccrypt.moc"
