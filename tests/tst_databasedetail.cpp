// Connection details as the SQL proxy hands them out: filling from a map (absent keys, text
// numbers, raw password bytes, nested values), implicit sharing, the clear password, the
// process-wide list and the proxy scheme.

#include "database.h"
#include "databasedetail.h"
#include "kovsymetriccrypt.h"
#include "messagelog.h"

#include <QtTest>

using TestSupport::MessageLog;

namespace {

using StringMap = QMap<QString, QString>;

// Enciphers the UTF-8 bytes of a text, passing an empty byte array as the key, and returns the raw
// cipher bytes. It is not base64, so the result can go straight under "passwordEncrypted", and
// password() is expected to turn it back into the same text.
QByteArray cipherOf(const QString &p_qsText)
{
    return KOVSymetricCrypt::encrypt(p_qsText.toUtf8(), QByteArray());
}

// Holds every key that fromVariantMap reads, each in the type a caller may hand over: port as an
// int, the password as cipher bytes, the proxy password as arbitrary bytes, and four nested maps.
// The ints in those maps (1234, 50) have to come out as the texts "1234" and "50".
QVariantMap fullMap()
{
    return {
        { "name", "Production" },
        { "host", "db.example\\ORCL" },
        { "port", 1521 },
        { "enabled", true },
        { "dbType", "oracle" },
        { "dbName", "sales" },
        { "username", "scott" },
        { "passwordEncrypted", cipherOf(QStringLiteral("tiger")) },
        { "proxyPasswordEncrypted", QByteArray("proxy bytes") },
        { "plainValues", QVariantMap { { "colour", "blue" } } },
        { "passwordValues", QVariantMap { { "pin", 1234 } } },
        { "plainDbParams", QVariantMap { { "OCI_ATTR_PREFETCH_ROWS", 50 }, { "APP", "x" } } },
        { "passwordDbParams", QVariantMap { { "WALLET", "secret" } } },
    };
}

} // namespace

class TestDatabaseDetail : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void fromFullMap();
    void absentKeysEmptyEveryField_data();
    void absentKeysEmptyEveryField();
    void portFromText_data();
    void portFromText();
    void copiesKeepTheirValues();
    void passwordBytesAreNotDecoded();
    void password_data();
    void password();
    void variantMapToStringMap();
    void processWideList();
    void isProxyScheme_data();
    void isProxyScheme();
};

void TestDatabaseDetail::defaults()
{
    // A default-constructed detail has empty texts and maps and port 0, but enabled starts true.
    // absentKeysEmptyEveryField relies on that contrast.
    const DatabaseDetail detail;
    QVERIFY(detail.name().isEmpty());
    QCOMPARE(detail.port(), 0);
    QCOMPARE(detail.enabled(), true);
    QVERIFY(detail.passwordEncrypted().isEmpty());
    QVERIFY(detail.password().isEmpty());
    QVERIFY(detail.plainDbParams().isEmpty());
}

void TestDatabaseDetail::fromFullMap()
{
    DatabaseDetail detail;
    detail.fromVariantMap(fullMap());
    QCOMPARE(detail.name(), QStringLiteral("Production"));
    QCOMPARE(detail.host(), QStringLiteral("db.example\\ORCL"));
    QCOMPARE(detail.port(), 1521);
    QCOMPARE(detail.enabled(), true);
    QCOMPARE(detail.dbType(), QStringLiteral("oracle"));
    QCOMPARE(detail.dbName(), QStringLiteral("sales"));
    QCOMPARE(detail.username(), QStringLiteral("scott"));
    QCOMPARE(detail.passwordEncrypted(), cipherOf(QStringLiteral("tiger")));
    // password() deciphers passwordEncrypted, so getting "tiger" back shows that cipherOf and the
    // class use the same key.
    QCOMPARE(detail.password(), QStringLiteral("tiger"));
    QCOMPARE(detail.proxyPasswordEncrypted(), QByteArray("proxy bytes"));
    QCOMPARE(detail.plainValues(), (StringMap { { "colour", "blue" } }));
    QCOMPARE(detail.passwordValues(), (StringMap { { "pin", "1234" } }));
    // QMap keeps its keys sorted, so "APP" comes before "OCI_ATTR_PREFETCH_ROWS" whatever order
    // the source map was built in.
    QCOMPARE(detail.plainDbParams(), (StringMap { { "APP", "x" }, { "OCI_ATTR_PREFETCH_ROWS", "50" } }));
    QCOMPARE(detail.passwordDbParams(), (StringMap { { "WALLET", "secret" } }));
}

void TestDatabaseDetail::absentKeysEmptyEveryField_data()
{
    QTest::addColumn<QVariant>("value");
    // Four ways to give no usable key: an empty map, a value that is not a map, an invalid
    // QVariant, and keys that differ only in case. The last row shows the lookup is
    // case-sensitive, so "Host" does not fill host.
    QTest::newRow("empty map") << QVariant(QVariantMap());
    QTest::newRow("no map") << QVariant(QStringLiteral("not a map"));
    QTest::newRow("invalid") << QVariant();
    QTest::newRow("keys in other case")
            << QVariant(QVariantMap { { "Host", "h" }, { "PORT", 5 }, { "Enabled", true } });
}

// Every field is overwritten, also one filled before; enabled becomes false, not its default.
void TestDatabaseDetail::absentKeysEmptyEveryField()
{
    QFETCH(QVariant, value);
    DatabaseDetail detail;
    // Filling from fullMap first gives every field a non-empty value to lose. Without it, a field
    // that the second call never writes would still pass.
    detail.fromVariantMap(fullMap());
    detail.fromVariantMap(value);
    QVERIFY(detail.name().isEmpty());
    QVERIFY(detail.host().isEmpty());
    QCOMPARE(detail.port(), 0);
    QCOMPARE(detail.enabled(), false);
    QVERIFY(detail.dbType().isEmpty());
    QVERIFY(detail.dbName().isEmpty());
    QVERIFY(detail.username().isEmpty());
    QVERIFY(detail.passwordEncrypted().isEmpty());
    QVERIFY(detail.proxyPasswordEncrypted().isEmpty());
    QVERIFY(detail.password().isEmpty());
    QVERIFY(detail.plainValues().isEmpty());
    QVERIFY(detail.passwordValues().isEmpty());
    QVERIFY(detail.plainDbParams().isEmpty());
    QVERIFY(detail.passwordDbParams().isEmpty());
}

void TestDatabaseDetail::portFromText_data()
{
    QTest::addColumn<QVariant>("port");
    QTest::addColumn<int>("expected");
    // "1521" becomes 1521 and non-numeric text becomes 0. A double such as 5432.0 becomes 5432. -1
    // is kept, so the port has no range check.
    QTest::newRow("text number") << QVariant(QStringLiteral("1521")) << 1521;
    QTest::newRow("text no number") << QVariant(QStringLiteral("fifteen")) << 0;
    QTest::newRow("double from JSON") << QVariant(5432.0) << 5432;
    QTest::newRow("negative") << QVariant(-1) << -1;
}

void TestDatabaseDetail::portFromText()
{
    QFETCH(QVariant, port);
    QFETCH(int, expected);
    DatabaseDetail detail;
    detail.fromVariantMap(QVariantMap { { "port", port } });
    QCOMPARE(detail.port(), expected);
}

void TestDatabaseDetail::copiesKeepTheirValues()
{
    DatabaseDetail first;
    first.fromVariantMap(fullMap());
    DatabaseDetail second = first;
    DatabaseDetail third;
    third = first;

    // Refilling second from a map that holds only dbName leaves first and third reading "sales"
    // and still deciphering their password. A write to one copy therefore never shows through
    // another. Second's port falls to 0 because every absent key is reset.
    second.fromVariantMap(QVariantMap { { "dbName", "other" } });
    QCOMPARE(first.dbName(), QStringLiteral("sales"));
    QCOMPARE(third.dbName(), QStringLiteral("sales"));
    QCOMPARE(second.dbName(), QStringLiteral("other"));
    QCOMPARE(second.port(), 0);
    QCOMPARE(first.password(), QStringLiteral("tiger"));
}

// Base64 text stays the bytes of the text: the caller decodes first.
void TestDatabaseDetail::passwordBytesAreNotDecoded()
{
    // The base64 text of the cipher, handed over as a QString, is stored as its Latin-1 bytes
    // without decoding.
    const QByteArray qbaBase64 = cipherOf(QStringLiteral("tiger")).toBase64();
    DatabaseDetail detail;
    detail.fromVariantMap(QVariantMap { { "passwordEncrypted", QString::fromLatin1(qbaBase64) } });
    QCOMPARE(detail.passwordEncrypted(), qbaBase64);

    detail.fromVariantMap(QVariantMap { { "passwordEncrypted", QByteArray::fromBase64(qbaBase64) } });
    QCOMPARE(detail.password(), QStringLiteral("tiger"));
}

void TestDatabaseDetail::password_data()
{
    QTest::addColumn<QByteArray>("cipher");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("warns");
    // Cases: an empty cipher gives an empty password and no warning, and non-ASCII text survives
    // the round trip. An embedded NUL is kept, so the result is not cut at the first zero byte.
    // Eight bytes that are not cipher output, and five bytes, each give an empty password and a
    // warning.
    QTest::newRow("empty") << QByteArray() << QString() << false;
    const QString qsUtf8 = QStringLiteral("Čaša šifre ž");
    QTest::newRow("UTF-8") << cipherOf(qsUtf8) << qsUtf8 << false;
    QTest::newRow("with NUL") << KOVSymetricCrypt::encrypt(QByteArray("a\0b", 3)) << QString::fromLatin1("a\0b", 3)
                              << false;
    QTest::newRow("not cipher output") << QByteArray("12345678") << QString() << true;
    QTest::newRow("not whole blocks") << QByteArray("12345") << QString() << true;
}

void TestDatabaseDetail::password()
{
    QFETCH(QByteArray, cipher);
    QFETCH(QString, expected);
    QFETCH(bool, warns);
    DatabaseDetail detail;
    detail.fromVariantMap(QVariantMap { { "passwordEncrypted", cipher } });
    // The log is created after fromVariantMap, so what it collects comes from the password() call.
    MessageLog log;
    QCOMPARE(detail.password(), expected);
    // Only the cipher's own failure is reported, never the password.
    QCOMPARE(log.count(QtWarningMsg, QStringLiteral("KOVSymetricCrypt::decrypt")) > 0, warns);
    // Exactly one message when the cipher fails and none otherwise, so password() adds no message
    // of its own.
    QCOMPARE(log.texts().size(), warns ? 1 : 0);
}

void TestDatabaseDetail::variantMapToStringMap()
{
    const QVariantMap source {
        { "text", "abc" },
        { "int", 42 },
        { "bool", true },
        { "double", 2.5 },
        { "bytes", QByteArray("raw") },
        { "null", QVariant() },
        { "map", QVariantMap { { "a", 1 } } },
        { "list", QVariantList { 1, 2 } },
    };
    // Every key is kept. Scalars become their text: true gives "true", 2.5 gives "2.5", bytes give
    // "raw". A null, a nested map and a list each keep their key with an empty value.
    const StringMap result = ::variantMapToStringMap(source);
    QCOMPARE(result.keys(), source.keys());
    QCOMPARE(result.value("text"), QStringLiteral("abc"));
    QCOMPARE(result.value("int"), QStringLiteral("42"));
    QCOMPARE(result.value("bool"), QStringLiteral("true"));
    QCOMPARE(result.value("double"), QStringLiteral("2.5"));
    QCOMPARE(result.value("bytes"), QStringLiteral("raw"));
    QCOMPARE(result.value("null"), QString());
    QCOMPARE(result.value("map"), QString());
    QCOMPARE(result.value("list"), QString());

    DatabaseDetail detail;
    // fromVariantMap converts a nested map the same way, so its result equals the direct call.
    detail.fromVariantMap(QVariantMap { { "plainDbParams", source } });
    QCOMPARE(detail.plainDbParams(), result);
}

void TestDatabaseDetail::processWideList()
{
    // The process-wide list exists before any test touches it and starts empty.
    QVERIFY(!g_pDatabaseDetailList.isNull());
    QVERIFY(g_pDatabaseDetailList->isEmpty());
}

void TestDatabaseDetail::isProxyScheme_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("expected");
    // Only the exact lower-case text "kovfw" counts: capitals, a trailing blank, a longer name and
    // the empty text all fail.
    QTest::newRow("kovfw") << "kovfw" << true;
    QTest::newRow("capitals") << "KOVFW" << false;
    QTest::newRow("trailing blank") << "kovfw " << false;
    QTest::newRow("longer") << "kovfw2" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("postgresql") << "postgresql" << false;
}

void TestDatabaseDetail::isProxyScheme()
{
    QFETCH(QString, type);
    QFETCH(bool, expected);
    QCOMPARE(Database::isProxyScheme(type), expected);
}

QTEST_GUILESS_MAIN(TestDatabaseDetail)
#include "tst_databasedetail.moc"
