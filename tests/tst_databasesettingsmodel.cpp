// The saved-connections model over real settings stores with the cipher hooks installed: the keys
// and values it writes, a round trip through an ini file, the model's rows, columns and signals,
// bad files, and a saved connection serving as the client ini of the real program, which inserts
// a print job converted by real Ghostscript into that SQLite database.

#include "databasesettingsmodel.h"
#include "inisettings.h"
#include "kovsymetriccrypt.h"

#include "messagelog.h"
#include "settingssupport.h"
#include "testsupport.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::MessageLog;

using StringMap = QMap<QString, QString>;
using ConnectionList = QList<DatabaseConnectionSettings>;
// The QMap alias avoids a comma inside the macro argument. The declarations let StringMap and
// DatabaseConnectionSettings sit in QTest data columns and be read back with QFETCH.
Q_DECLARE_METATYPE(StringMap)
Q_DECLARE_METATYPE(DatabaseConnectionSettings)

namespace {

// The key that holds the number of saved connections. Every model in these tests is given this
// key.
const QString s_qsCountKey = QStringLiteral("connectionCount");
// An anchored pattern for the warning the store gives when asked to encipher with no encrypt
// function installed. saveKeys counts its matches.
const QString s_qsNoEncryptHook = QStringLiteral("^IniSettings::setEncryptedValue: no encryp function!!!$");

QByteArray cipher(const QString &p_qsText)
{
    return KOVSymetricCrypt::encrypt(p_qsText.toUtf8(), QByteArray());
}

QString plain(const QByteArray &p_qbaCipher)
{
    // Inverse of cipher(): deciphers with the same empty-key argument and reads the bytes as
    // UTF-8.
    return QString::fromUtf8(KOVSymetricCrypt::decrypt(p_qbaCipher, QByteArray()));
}

// How the store keeps an enciphered value.
QString storedCipher(const QString &p_qsText)
{
    // The store keeps enciphered values as base64 text. A row's expected value is built this way
    // so it can be compared with the store's text directly.
    return QString::fromLatin1(cipher(p_qsText).toBase64());
}

QString storedPlain(const QString &p_qsStored)
{
    // Reverses storedCipher: base64 decoding, then deciphering. Tests use it to check what the
    // store wrote without caring about the cipher bytes.
    return plain(QByteArray::fromBase64(p_qsStored.toLatin1()));
}

StringMap contents(const IniSettings &p_ini)
{
    // Snapshot of every key and value in a store, so two whole stores, or a store and an expected
    // map, compare with one QCOMPARE.
    StringMap values;
    const QStringList keys = p_ini.keys();
    for (const QString &qsKey : keys)
        values.insert(qsKey, p_ini.value(qsKey));
    return values;
}

QString suffix(int p_iIndex)
{
    // Connection 0 gets no suffix, 1 gets "2", 2 gets "3". The first connection's keys are
    // therefore the plain names the program reads.
    return p_iIndex == 0 ? QString() : QString::number(p_iIndex + 1);
}

// The keys that every saved connection has, whatever its fields hold.
StringMap alwaysWritten(int p_iIndex)
{
    // These are the values of a default record. Rows whose fields differ override them, because
    // saveKeys inserts the expected map after these.
    const QString s = suffix(p_iIndex);
    return { { "connectionStatus" + s, "0" }, { "port" + s, "0" }, { "useProxy" + s, "false" },
             { "proxyPort" + s, "0" }, { "valuesCount" + s, "0" }, { "passwordValuesCount" + s, "0" },
             { "dbParamsCount" + s, "0" }, { "passwordDbParamsCount" + s, "0" } };
}

DatabaseConnectionSettings connection(const QString &p_qsType, const QString &p_qsName)
{
    // A record with only its type and name set, and every other field at its default.
    DatabaseConnectionSettings record;
    record.m_qsDbType = p_qsType;
    record.m_qsConnectionName = p_qsName;
    return record;
}

// Writes a store's keys and values in the ini syntax that IniSettings reads. A line feed becomes a
// continuation line. What that syntax cannot carry is refused rather than written wrongly: "#"
// (always a comment), the variables, carriage returns, a trailing "\" and blanks that the reader
// trims (around each line of a value).
bool writeIniFile(const QString &p_qsPath, const StringMap &p_values, QString *p_pqsError)
{
    // Static, so the pattern is built once however many keys are written.
    static const QRegularExpression s_unwritable(QStringLiteral("#|\\$KOVDIR|\\$TMPDIR|\r"));
    QByteArray qbaText;
    for (auto it = p_values.constBegin(); it != p_values.constEnd(); ++it) {
        const QString &qsKey = it.key();
        // Each line of a multi-line value is checked on its own, because the reader trims every
        // line separately.
        const QStringList lines = it.value().split(QLatin1Char('\n'));
        // A key must also be non-empty and unpadded, and must not contain "=", since "=" divides
        // the key from the value on the written line.
        bool bWritable = !qsKey.isEmpty() && qsKey == qsKey.trimmed() && !qsKey.contains(QLatin1Char('='))
                && !qsKey.contains(s_unwritable) && !it.value().contains(s_unwritable);
        for (const QString &qsLine : lines)
            bWritable = bWritable && qsLine == qsLine.trimmed() && !qsLine.endsWith(QLatin1Char('\\'));
        if (!bWritable) {
            *p_pqsError = QStringLiteral("cannot write %1=%2").arg(qsKey, it.value());
            return false;
        }
        // Lines are joined with a backslash and a line feed. For example, key k with value "a\nb"
        // is written as "k=a\" on one line and "b" on the next.
        qbaText += qsKey.toUtf8() + '=' + lines.join(QStringLiteral("\\\n")).toUtf8() + '\n';
    }
    return TestSupport::writeFile(p_qsPath, qbaText);
}

// A connection with every field set, multi-line and non-ASCII texts among them.
DatabaseConnectionSettings fullConnection(int p_iNumber)
{
    const QString n = QString::number(p_iNumber);
    // The number varies the name, id, dbName, port (5432 + n), passwords and lists, so the rows of
    // one model stay distinct after a round trip.
    DatabaseConnectionSettings record = connection(QStringLiteral("postgresql"), "Arhiv Šiška " + n);
    record.m_iConnectionStatus = 2;
    record.m_qsConnectionId = "b7f3c1d2-" + n;
    record.m_qsDbConnectType = QStringLiteral("direct");
    record.m_qsDbName = "arhiv_" + n;
    record.m_qsUsername = QStringLiteral("žiga.kos");
    record.m_qbaPassword = cipher("Geslo=ž;" + n + " x");
    record.m_qsHost = QStringLiteral("emptyhostname.backslash.SQLEXPRESS.colon.1433");
    record.m_iPort = 5432 + p_iNumber;
    record.m_bUseProxy = true;
    record.m_qsProxyMode = QStringLiteral("always");
    record.m_qsProxyConnection = "arhiv-" + n;
    record.m_qsProxyHost = QStringLiteral("proxy.example.org");
    record.m_iProxyPort = 8443;
    record.m_qbaProxyPassword = cipher("Proxy geslo " + n);
    record.m_qsProxyProtocol = QStringLiteral("wss");
    record.m_qsProxyPath = QStringLiteral("/sqlproxy");
    record.m_qsProxyServerCert = QStringLiteral("-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\nQ2VydGlmaWNhdGU=\n"
                                                "-----END CERTIFICATE-----");
    // Connection 1 names an environment, so that on reload roundTrip can check it became the
    // built-in endpoint. The others keep a URL.
    record.m_qsEndpoint = p_iNumber == 1 ? QStringLiteral("production") : QStringLiteral("https://ostrel.example.org/api");
    record.m_qsDbPath = QStringLiteral("C:/Dokarta/arhiv");
    record.m_qsConnectionType = QStringLiteral("server");
    record.m_qsScannerRoomSeparateConnection = QStringLiteral("true");
    record.m_qsConnectionAddedBy = QStringLiteral("Ana Novak");
    record.m_dtConnectionAddedTS = QDateTime(QDate(2024, 3, 5), QTime(14, 5, 9));
    record.m_qmValues = { { "zadnji", "z" }, { "barva", "modra" + n } };
    record.m_qmPasswordValues = { { "apiKey", "ključ-" + n }, { "pin", "1234" } };
    record.m_qmDbParams = { { "connect_timeout", "5" }, { "sslmode", "require" } };
    record.m_qmPasswordDbParams = { { "sslpassword", "Ključ za TLS " + n } };
    record.m_qmExtraValues = { { "scannerName", "Skener " + n } };
    return record;
}

} // namespace

class TestDatabaseSettingsModel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void saveKeys_data();
    void saveKeys();
    void saveLog();
    void roundTrip();
    void modelInterface();
    void badInput_data();
    void badInput();
    void clientIniOfTheProgram();

private:
    // One temporary directory for the whole test case. Files in it are named per test or per data
    // tag so they do not collide.
    QTemporaryDir m_dir;
};

void TestDatabaseSettingsModel::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestDatabaseSettingsModel::cleanupTestCase()
{
    // Removes the SQLite connections that clientIniOfTheProgram registers under their file paths,
    // so none stays registered when the test case ends.
    const QStringList names = QSqlDatabase::connectionNames();
    for (const QString &qsName : names)
        QSqlDatabase::removeDatabase(qsName);
}

void TestDatabaseSettingsModel::init()
{
    // Runs before every test function. It reinstalls both hooks, because one saveKeys row removes
    // the encrypt function and the next row must see it again.
    IniSettings::setCryptFunctions(KOVSymetricCrypt::encrypt, KOVSymetricCrypt::decrypt);
}

void TestDatabaseSettingsModel::saveKeys_data()
{
    QTest::addColumn<ConnectionList>("connections");
    QTest::addColumn<QStringList>("extraKeys");
    QTest::addColumn<StringMap>("preset");     // in the store before the save
    QTest::addColumn<StringMap>("expected");   // besides the preset and the keys every connection has
    QTest::addColumn<bool>("encryptHook");
    QTest::addColumn<int>("hookWarnings");
    QTest::addColumn<int>("warnings");          // all of them, the cipher's own among them

    // Optional arguments keep most rows short. The last column is at least the hook warning count,
    // because the total counts those warnings too.
    const auto row = [](const char *p_pName, const ConnectionList &p_connections, const StringMap &p_expected,
                        const StringMap &p_preset = StringMap(), const QStringList &p_extraKeys = QStringList(),
                        bool p_bEncryptHook = true, int p_iHookWarnings = 0, int p_iWarnings = 0) {
        QTest::newRow(p_pName) << p_connections << p_extraKeys << p_preset << p_expected << p_bEncryptHook
                               << p_iHookWarnings << qMax(p_iHookWarnings, p_iWarnings);
    };

    row("no connections", {}, {});
    // A default record writes only the keys every connection has: empty texts and empty lists
    // leave their keys out.
    row("empty fields leave keys absent", { DatabaseConnectionSettings() }, {});
    row("three connections: no suffix, then 2 and 3",
        { connection("sqlite", "Lokalna"), connection("postgresql", "Strežnik"), connection("oracle", "Arhiv") },
        { { "dbType", "sqlite" }, { "dbType2", "postgresql" }, { "dbType3", "oracle" },
          { "connectionName", "Lokalna" }, { "connectionName2", "Strežnik" }, { "connectionName3", "Arhiv" } });

    DatabaseConnectionSettings values = connection("sqlite", "A");
    values.m_qmValues = { { "b", "2" }, { "a", "1" } };
    DatabaseConnectionSettings values2 = connection("sqlite", "B");
    values2.m_qmValues = { { "x", "9" } };
    // List entries are written in key order ("a" before "b") and numbered from 1. The second
    // connection puts its suffix before "key"/"value", giving "values2key1".
    row("values in key order, numbered per connection", { values, values2 },
        { { "dbType", "sqlite" }, { "dbType2", "sqlite" }, { "connectionName", "A" }, { "connectionName2", "B" },
          { "valuesCount", "2" }, { "valueskey1", "a" }, { "valuesvalue1", "1" }, { "valueskey2", "b" },
          { "valuesvalue2", "2" }, { "valuesCount2", "1" }, { "values2key1", "x" }, { "values2value1", "9" } });

    DatabaseConnectionSettings lists;
    lists.m_qmPasswordValues = { { "apiKey", "Tajni ključ" } };
    lists.m_qmDbParams = { { "timeout", "5" }, { "charset", "utf8" } };
    lists.m_qmPasswordDbParams = { { "sslpassword", "s3cret" }, { "empty", "" } };
    // The parameter whose secret is empty gets its key entry but no value entry:
    // passwordDbParamsvalue1 is absent. Secret values are stored enciphered; plain driver
    // parameters are not.
    row("secret lists enciphered, driver parameters", { lists },
        { { "passwordValuesCount", "1" }, { "passwordValueskey1", "apiKey" },
          { "passwordValuesvalue1", storedCipher("Tajni ključ") }, { "dbParamsCount", "2" },
          { "dbParamskey1", "charset" }, { "dbParamsvalue1", "utf8" }, { "dbParamskey2", "timeout" },
          { "dbParamsvalue2", "5" }, { "passwordDbParamsCount", "2" }, { "passwordDbParamskey1", "empty" },
          { "passwordDbParamskey2", "sslpassword" }, { "passwordDbParamsvalue2", storedCipher("s3cret") } });

    DatabaseConnectionSettings full = fullConnection(1);
    // The lists are cleared to keep this row to the scalar fields, and the endpoint is set to a
    // URL so it is written as given.
    full.m_qmValues.clear();
    full.m_qmPasswordValues.clear();
    full.m_qmDbParams.clear();
    full.m_qmPasswordDbParams.clear();
    full.m_qsEndpoint = QStringLiteral("https://ostrel.example.org/api");
    row("every field under its key", { full },
        { { "connectionStatus", "2" }, { "connectionName", full.m_qsConnectionName },
          { "connectionId", full.m_qsConnectionId }, { "dbType", "postgresql" }, { "dbConnectType", "direct" },
          { "dbName", "arhiv_1" }, { "username", QStringLiteral("žiga.kos") },
          { "password", storedCipher(plain(full.m_qbaPassword)) }, { "host", full.m_qsHost }, { "port", "5433" },
          { "useProxy", "true" }, { "proxyMode", "always" }, { "proxyConnection", "arhiv-1" },
          { "proxyHost", "proxy.example.org" }, { "proxyPort", "8443" }, { "proxyProtocol", "wss" },
          { "proxyPath", "/sqlproxy" }, { "proxyPassword", storedCipher(plain(full.m_qbaProxyPassword)) },
          { "proxyServerCert", full.m_qsProxyServerCert }, { "dbPath", "C:/Dokarta/arhiv" },
          { "connectionType", "server" }, { "scannerRoomSeparateConnection", "true" },
          { "connectionAddedBy", "Ana Novak" }, { "connectionAddedTS", "2024-03-05T14:05:09" },
          { "endpoint", "https://ostrel.example.org/api" } });

    const auto endpoint = [](const QString &p_qsEndpoint) {
        DatabaseConnectionSettings record;
        record.m_qsEndpoint = p_qsEndpoint;
        return record;
    };
    // With no "<environment>OstrelEndpoint" key in the store, the names production, test and devel
    // are saved as defaultEndpoint of that name.
    row("environments without their store keys get the built-in endpoints",
        { endpoint("production"), endpoint("test"), endpoint("devel") },
        { { "endpoint", DatabaseSettingsModel::defaultEndpoint("production") },
          { "endpoint2", DatabaseSettingsModel::defaultEndpoint("test") },
          { "endpoint3", DatabaseSettingsModel::defaultEndpoint("devel") } });
    // The preset store key for production keeps that name as written. Test has no key, so it still
    // gets its built-in endpoint.
    row("an environment whose store key is set is kept",
        { endpoint("production"), endpoint("test") },
        { { "endpoint", "production" }, { "endpoint2", DatabaseSettingsModel::defaultEndpoint("test") } },
        { { "productionOstrelEndpoint", "https://ostrel.intranet.example/" } });
    // The environment match is case-sensitive: "Production" is saved as plain text, like a URL.
    row("a URL or another text is kept",
        { endpoint("https://ostrel.example.org/api"), endpoint("Production") },
        { { "endpoint", "https://ostrel.example.org/api" }, { "endpoint2", "Production" } });

    DatabaseConnectionSettings extra1;
    extra1.m_qmExtraValues = { { "scannerName", "Skener A" }, { "notAnExtraKey", "x" } };
    DatabaseConnectionSettings extra2;
    extra2.m_qmExtraValues = { { "scannerName", "Skener B" }, { "tray", "2" } };
    // Only extra values whose names are in extraKeys are saved, each with the connection's suffix:
    // "notAnExtraKey" is dropped. extra1 has no tray, so no "tray" key is written.
    row("extra keys with the suffix", { extra1, extra2 },
        { { "scannerName", "Skener A" }, { "scannerName2", "Skener B" }, { "tray2", "2" } }, {},
        { "scannerName", "tray" });

    DatabaseConnectionSettings secrets = connection("mysql", "Brez šifre");
    secrets.m_qbaPassword = cipher("geslo");
    secrets.m_qbaProxyPassword = cipher("proxy");
    secrets.m_qmPasswordValues = { { "k", "v" } };
    // With no encrypt function, the password, the proxy password and the pin value each give one
    // hook warning, three in all, and are not written. The secret list's count and key are still
    // written.
    row("a store without an encrypt hook leaves the secrets unwritten", { secrets },
        { { "dbType", "mysql" }, { "connectionName", "Brez šifre" }, { "passwordValuesCount", "1" },
          { "passwordValueskey1", "k" } },
        {}, {}, false, 3);

    DatabaseConnectionSettings broken = connection("mysql", "Pokvarjeno");
    broken.m_qbaPassword = QByteArray("not cipher output");
    // A password that does not decipher is left out with a single warning from the cipher itself,
    // not from the hook.
    row("a password that does not decipher leaves its key absent", { broken },
        { { "dbType", "mysql" }, { "connectionName", "Pokvarjeno" } }, {}, {}, true, 0, 1);
}

void TestDatabaseSettingsModel::saveKeys()
{
    QFETCH(ConnectionList, connections);
    QFETCH(QStringList, extraKeys);
    QFETCH(StringMap, preset);
    QFETCH(StringMap, expected);
    QFETCH(bool, encryptHook);
    QFETCH(int, hookWarnings);
    QFETCH(int, warnings);

    IniSettings ini;
    for (auto it = preset.constBegin(); it != preset.constEnd(); ++it)
        ini.setValue(it.key(), it.value());
    // The model writes into the ini it is given. Preset keys are set first so the save has to
    // leave them in place.
    DatabaseSettingsModel model(&ini, s_qsCountKey, extraKeys);
    for (const DatabaseConnectionSettings &record : connections)
        model.appendConnection(record);
    if (!encryptHook)
        IniSettings::setCryptFunctions(nullptr, KOVSymetricCrypt::decrypt);
    MessageLog capture;
    model.save();

    StringMap all = preset;
    all.insert(s_qsCountKey, QString::number(connections.size()));
    for (int i = 0; i < connections.size(); ++i)
        all.insert(alwaysWritten(i));
    // Expected keys are inserted last, so they replace the defaults from alwaysWritten, for
    // example connectionStatus "2" or port "5433".
    all.insert(expected);
    QCOMPARE(contents(ini), all);
    QCOMPARE(capture.countMatching(QtWarningMsg, s_qsNoEncryptHook), hookWarnings);
    QCOMPARE(capture.texts(QtWarningMsg).size(), warnings);
    // Whatever was enciphered deciphers to the record's text.
    if (all.contains("password"))
        QCOMPARE(storedPlain(all.value("password")), plain(connections.value(0).m_qbaPassword));
}

void TestDatabaseSettingsModel::saveLog()
{
    IniSettings ini;
    DatabaseSettingsModel model(&ini, s_qsCountKey, {});
    model.appendConnection(fullConnection(1));
    model.appendConnection(fullConnection(2));
    MessageLog log;
    model.save();
    // The save log is exact, with one line per connection and none carrying a field value.
    QCOMPARE(log.texts(), QStringList({ "DatabaseSettingsModel::save(): begin",
                                        "DatabaseSettingsModel::save(): m_bPasswordEncrypted= true",
                                        "DatabaseSettingsModel::save(): next i= 0",
                                        "DatabaseSettingsModel::save(): next i= 1",
                                        "DatabaseSettingsModel::save(): end" }));

    DatabaseSettingsModel withoutStore(nullptr, s_qsCountKey, {});
    withoutStore.appendConnection(fullConnection(1));
    MessageLog nullLog;
    withoutStore.save();
    // A model with no store logs one line and saves nothing.
    QCOMPARE(nullLog.texts(), QStringList({ "DatabaseSettingsModel::save(): null ini" }));

    DatabaseSettingsModel loaded(&ini, s_qsCountKey, {});
    MessageLog loadLog;
    // Loading from the store just saved gives back both connections and logs only its begin and
    // end.
    loaded.load();
    QCOMPARE(loaded.rowCount(), 2);
    QCOMPARE(loadLog.texts(), QStringList({ "DatabaseSettingsModel::load(): begin",
                                            "DatabaseSettingsModel::load(): end" }));
}

void TestDatabaseSettingsModel::roundTrip()
{
    const QStringList extraKeys { "scannerName" };
    IniSettings first;
    DatabaseSettingsModel model(&first, s_qsCountKey, extraKeys);
    for (int i = 1; i <= 3; ++i)
        model.appendConnection(fullConnection(i));
    DatabaseConnectionSettings sparse = connection("sqlite", "Prazna");
    // The empty name is stored as the value of a "key" entry, so it passes through writeIniFile,
    // which refuses only empty ini keys.
    sparse.m_qmValues = { { "", "value under an empty key" } };
    model.appendConnection(sparse);
    model.save();

    const QString qsFile = m_dir.filePath("roundtrip.ini");
    QString qsError;
    QVERIFY2(writeIniFile(qsFile, contents(first), &qsError), qPrintable(qsError));

    MessageLog log;
    // A model with no store reads the file itself. save(&second) then writes into the store it is
    // given, so the two stores can be compared key for key.
    DatabaseSettingsModel reloaded(nullptr, s_qsCountKey, extraKeys);
    reloaded.loadFromFile(qsFile);
    QCOMPARE(reloaded.rowCount(), 4);
    IniSettings second;
    reloaded.save(&second);
    QCOMPARE(contents(second), contents(first));
    // The store tries the plain file as an enciphered one, and the cipher says it is not.
    const QStringList problems = log.texts({ QtWarningMsg, QtCriticalMsg, QtFatalMsg });
    QVERIFY2(problems.filter("DatabaseSettingsModel").isEmpty(), qPrintable(problems.join('\n')));

    // The multi-line certificate and the passwords came through the file; the passwords are held
    // as cipher bytes and never reach the log.
    for (int i = 0; i < 3; ++i) {
        const DatabaseConnectionSettings expected = fullConnection(i + 1);
        const DatabaseConnectionSettings *pLoaded = reloaded.connection(i);
        QVERIFY(pLoaded);
        QCOMPARE(pLoaded->m_qsProxyServerCert, expected.m_qsProxyServerCert);
        // The password bytes must survive exactly. The proxy password is compared by its
        // deciphered text.
        QCOMPARE(pLoaded->m_qbaPassword, expected.m_qbaPassword);
        QCOMPARE(plain(pLoaded->m_qbaProxyPassword), plain(expected.m_qbaProxyPassword));
        QCOMPARE(pLoaded->m_qmPasswordValues, expected.m_qmPasswordValues);
        QCOMPARE(pLoaded->m_qmPasswordDbParams, expected.m_qmPasswordDbParams);
        QCOMPARE(pLoaded->m_dtConnectionAddedTS, expected.m_dtConnectionAddedTS);
        QCOMPARE(pLoaded->m_qmExtraValues, expected.m_qmExtraValues);
        QVERIFY(!log.text().contains(plain(expected.m_qbaPassword)));
        QVERIFY(!log.text().contains(expected.m_qmPasswordValues.value("apiKey")));
        QCOMPARE(storedPlain(second.value("password" + suffix(i))), plain(expected.m_qbaPassword));
        QCOMPARE(storedPlain(second.value("passwordDbParams" + suffix(i) + "value1")),
                 expected.m_qmPasswordDbParams.value("sslpassword"));
    }
    // Connection 1 named "production", and no "productionOstrelEndpoint" key exists, so it was
    // saved and reloaded as the built-in endpoint.
    QCOMPARE(reloaded.connection(0)->m_qsEndpoint, DatabaseSettingsModel::defaultEndpoint("production"));
    // The value under the empty name survived the file.
    QCOMPARE(reloaded.connection(3)->m_qmValues, sparse.m_qmValues);
}

void TestDatabaseSettingsModel::modelInterface()
{
    IniSettings ini;
    DatabaseSettingsModel model(&ini, s_qsCountKey, {});
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy newConnection(&model, &DatabaseSettingsModel::newConnection);
    QSignalSpy settingsChanged(&model, &DatabaseSettingsModel::settingsChanged);

    model.appendConnection(fullConnection(1));
    model.appendConnection(fullConnection(2));
    QCOMPARE(inserted.size(), 2);
    QCOMPARE(newConnection.size(), 2);
    // newConnection carries the new row's index: the second append gives 1.
    QCOMPARE(newConnection.at(1).at(0).toInt(), 1);
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.columnCount(), int(DatabaseSettingsModel::ColumnCount));
    // A flat list: no row has children, no index exists past the last row or column, and every
    // parent is invalid.
    QCOMPARE(model.rowCount(model.index(0, 0)), 0);
    QVERIFY(!model.index(2, 0).isValid());
    QVERIFY(!model.index(0, DatabaseSettingsModel::ColumnCount).isValid());
    QVERIFY(!model.parent(model.index(1, 1)).isValid());

    const DatabaseConnectionSettings second = fullConnection(2);
    // Column i is expected to show expected.at(i) in both the display and edit roles.
    const QStringList expected { second.m_qsConnectionName, second.m_qsDbType, second.m_qsDbName, second.m_qsHost,
                                 second.m_qsUsername };
    // Each secret is checked in four forms: deciphered, raw cipher bytes, base64 text, and the
    // deciphered proxy password.
    const QStringList secrets { plain(second.m_qbaPassword), QString::fromLatin1(second.m_qbaPassword),
                                QString::fromLatin1(second.m_qbaPassword.toBase64()), plain(second.m_qbaProxyPassword) };
    for (int iColumn = 0; iColumn < model.columnCount(); ++iColumn) {
        const QModelIndex index = model.index(1, iColumn);
        QCOMPARE(model.data(index, Qt::DisplayRole).toString(), expected.at(iColumn));
        QCOMPARE(model.data(index, Qt::EditRole).toString(), expected.at(iColumn));
        QVERIFY(model.flags(index) & Qt::ItemIsEditable);
        QVERIFY(!model.headerData(iColumn, Qt::Horizontal).toString().isEmpty());
        // Every role up to Qt::UserRole + 4 is checked, so no role leaks a secret.
        for (int iRole = 0; iRole <= Qt::UserRole + 4; ++iRole) {
            const QString qsData = model.data(index, iRole).toString();
            for (const QString &qsSecret : secrets)
                QVERIFY(!qsData.contains(qsSecret));
        }
    }

    // An edit in the default edit role changes the record, emits dataChanged and settingsChanged
    // once each, and reaches the store on the next save.
    QVERIFY(model.setData(model.index(0, DatabaseSettingsModel::HostColumn), "db.example.org"));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(settingsChanged.size(), 1);
    QCOMPARE(model.connection(0)->m_qsHost, QStringLiteral("db.example.org"));
    // The display role and an invalid index are refused.
    QVERIFY(!model.setData(model.index(0, 0), "x", Qt::DisplayRole));
    QVERIFY(!model.setData(QModelIndex(), "x"));
    model.save();
    QCOMPARE(ini.value("host"), QStringLiteral("db.example.org"));

    // load() replaces the rows in one reset; loadFromFile() adds the file's rows to them.
    model.appendConnection(connection("sqlite", "Dodatna"));
    model.load();
    QCOMPARE(reset.size(), 1);
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.data(model.index(0, 0)).toString(), fullConnection(1).m_qsConnectionName);
    QString qsError;
    const QString qsFile = m_dir.filePath("interface.ini");
    QVERIFY2(writeIniFile(qsFile, contents(ini), &qsError), qPrintable(qsError));
    inserted.clear();
    // loadFromFile appends instead: 2 + 2 gives 4 rows, with two rowsInserted signals and no
    // reset. Row 3 is the file's second connection, whose host is expected.at(3).
    model.loadFromFile(qsFile);
    QCOMPARE(model.rowCount(), 4);
    QCOMPARE(inserted.size(), 2);
    QCOMPARE(reset.size(), 1);
    QCOMPARE(model.data(model.index(3, DatabaseSettingsModel::HostColumn)).toString(), expected.at(3));

    // clear() resets once more. Afterwards connection(0) is null and data() for row 0 is invalid.
    model.clear();
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(reset.size(), 2);
    QVERIFY(!model.connection(0));
    QVERIFY(!model.data(model.index(0, 0)).isValid());
}

void TestDatabaseSettingsModel::badInput_data()
{
    // A null file text means nothing is written, so the path does not exist.
    QTest::addColumn<QString>("file");       // null: no file
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("warning");    // a pattern
    QTest::addColumn<StringMap>("resaved");  // keys and values when saved again

    const QString c1 = "connectionStatus=0\ndbType=sqlite\n";
    const QString c2 = "connectionStatus2=0\ndbType2=mysql\n";
    const QString c3 = "connectionStatus3=0\n";
    QTest::newRow("missing file") << QString() << 0 << "DatabaseSettingsModel::loadFromFile\\(\\): cannot read"
                                  << StringMap { { "connectionCount", "0" } };
    // A count of 3 with two connections loads 2 rows, and the count is saved again as 2.
    QTest::newRow("count above the connections") << "connectionCount=3\n" + c1 + c2 << 2
                                                 << "connectionCount\" is 3 but connection 3 is missing"
                                                 << StringMap { { "connectionCount", "2" }, { "dbType2", "mysql" } };
    QTest::newRow("huge count") << "connectionCount=2147483647\n" + c1 << 1 << "is 2147483647 but connection 2"
                                << StringMap { { "connectionCount", "1" } };
    // A count of 1 with three connections loads only the first.
    QTest::newRow("count below the connections") << "connectionCount=1\n" + c1 + c2 + c3 << 1
                                                 << "connections after number 1 ignored"
                                                 << StringMap { { "connectionCount", "1" }, { "dbType", "sqlite" } };
    QTest::newRow("count not a number") << "connectionCount=dva\n" + c1 << 0 << "is not a number: \"dva\""
                                        << StringMap { { "connectionCount", "0" } };
    // No count acts as 0, and every connection is ignored.
    QTest::newRow("connections without a count") << c1 << 0 << "connections after number 0 ignored"
                                                 << StringMap { { "connectionCount", "0" } };
    // A list count of 3 with one entry keeps that entry and is saved again as 1.
    QTest::newRow("list count above its entries")
            << "connectionCount=1\n" + c1 + "valuesCount=3\nvalueskey1=a\nvaluesvalue1=1\n" << 1
            << "\"valuesCount\" is 3 but entry 2 is missing"
            << StringMap { { "valuesCount", "1" }, { "valueskey1", "a" }, { "valuesvalue1", "1" } };
    // A list count of 1 drops the second key of that list.
    QTest::newRow("list count below its entries")
            << "connectionCount=2\n" + c1 + c2 + "dbParamsCount2=1\ndbParams2key1=a\ndbParams2key2=b\n" << 2
            << "entries of \"dbParams2\" after number 1 ignored"
            << StringMap { { "dbParamsCount2", "1" }, { "dbParams2key1", "a" } };
    // A secret that does not decipher is taken as plain text, so saving again enciphers the
    // literal text.
    QTest::newRow("password that does not decipher")
            << "connectionCount=1\n" + c1 + "password=QUJDREVGR0g=\n" << 1
            << "value of \"password\" does not decipher, taken as plain text"
            << StringMap { { "password", storedCipher("QUJDREVGR0g=") } };
    QTest::newRow("secret list written in plain text")
            << "connectionCount=1\n" + c1 + "passwordValuesCount=1\npasswordValueskey1=pin\npasswordValuesvalue1=1234\n"
            << 1 << "value of \"passwordValuesvalue1\" does not decipher, taken as plain text"
            << StringMap { { "passwordValuesvalue1", storedCipher("1234") } };
    // An unreadable date-time gives a warning, but the connection still loads.
    QTest::newRow("date-time not readable")
            << "connectionCount=1\n" + c1 + "connectionAddedTS=jutri\n" << 1
            << "\"connectionAddedTS\" is not a date-time: \"jutri\"" << StringMap { { "connectionCount", "1" } };
}

void TestDatabaseSettingsModel::badInput()
{
    QFETCH(QString, file);
    QFETCH(int, rows);
    QFETCH(QString, warning);
    QFETCH(StringMap, resaved);

    // Each row gets its own file, named after its data tag.
    const QString qsPath = m_dir.filePath(QStringLiteral("bad-%1.ini").arg(QTest::currentDataTag()));
    if (!file.isNull())
        QVERIFY(TestSupport::writeFile(qsPath, file.toUtf8()));
    MessageLog warnings;
    DatabaseSettingsModel model(nullptr, s_qsCountKey, {});
    model.loadFromFile(qsPath);
    QCOMPARE(model.rowCount(), rows);
    // Exactly one warning matches the row's pattern. On failure the message lists every warning.
    QVERIFY2(warnings.countMatching(QtWarningMsg, warning) == 1, qPrintable(warnings.texts(QtWarningMsg).join('\n')));

    IniSettings ini;
    model.save(&ini);
    const StringMap saved = contents(ini);
    // Only the listed keys are checked. The rest of the store may hold other keys.
    for (auto it = resaved.constBegin(); it != resaved.constEnd(); ++it)
        QCOMPARE(saved.value(it.key()), it.value());
    // Nothing beyond the connections that were there.
    QVERIFY(!saved.contains("connectionStatus" + suffix(rows)));
}

void TestDatabaseSettingsModel::clientIniOfTheProgram()
{
    const QString qsGs = QStandardPaths::findExecutable(QStringLiteral("gs"));
    QVERIFY2(!qsGs.isEmpty(), "Ghostscript is not installed");
    // The table the program inserts print jobs into.
    const QString qsCreate = QStringLiteral("create table kov_drafts_buffer (id varchar(19) primary key, document blob, "
                                            "mime_type varchar(10), extern_id varchar(100), added_ts timestamp)");
    QStringList databases;
    for (const QString &qsName : { QStringLiteral("first.db"), QStringLiteral("second.db") }) {
        const QString qsPath = m_dir.filePath(qsName);
        // Each connection is named by its file path, so QSqlDatabase::database(path) finds it
        // later and cleanupTestCase removes it.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), qsPath);
        db.setDatabaseName(qsPath);
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec(qsCreate));
        databases << qsPath;
    }

    // The first connection is the one the program reads: its keys have no suffix.
    const QString qsPassword = QStringLiteral("Geslo ž 1");
    DatabaseConnectionSettings first = connection("sqlite", "Osnutki");
    first.m_qsDbName = databases.at(0);
    first.m_qbaPassword = cipher(qsPassword);
    DatabaseConnectionSettings second = connection("sqlite", "Druga");
    second.m_qsDbName = databases.at(1);
    DatabaseSettingsModel model(nullptr, s_qsCountKey, {});
    model.appendConnection(first);
    model.appendConnection(second);
    IniSettings ini;
    model.save(&ini);
    const QString qsClientIni = m_dir.filePath("client.ini");
    QString qsError;
    // The model's saved store becomes the client ini file that the program is given.
    QVERIFY2(writeIniFile(qsClientIni, contents(ini), &qsError), qPrintable(qsError));

    QTemporaryDir jobDir;
    // The job is a PostScript page printing "DOCID(MODEL-1)". The "DOCID(" pattern is meant to
    // take "MODEL-1" from it as the extern id, and "-debug" makes the program write the log
    // checked below.
    const TestSupport::ProgramRun run = TestSupport::runProgram(
            TestSupport::spoolgrabBinary(),
            { "-tempdir", jobDir.path(), "-gspath", qsGs, "-format", "pdf", "-extern_id_pattern", "DOCID(", "-debug",
              "-import_to_db", "-client_ini", qsClientIni },
            TestSupport::jobEnvironment({ "REDMON_USER=Ana", "REDMON_DOCNAME=Model" }),
            "%!PS\n/Helvetica findfont 20 scalefont setfont 72 720 moveto (DOCID(MODEL-1)) show showpage\n", 60000);
    QVERIFY(run.finished);
    const QDir tempDir(jobDir.path());
    // The log is the first *.log file the program left in the job directory. It is shown when the
    // exit code is not 0.
    const QString qsLog = QString::fromUtf8(
            TestSupport::readFile(tempDir.filePath(tempDir.entryList({ "*.log" }, QDir::Files).value(0))));
    QVERIFY2(run.exitCode == 0, qPrintable(qsLog));
    QVERIFY(qsLog.contains(QStringLiteral("Spoolgrab::saveToDatabase(): dbType= \"sqlite\" , qsName= \"%1\"")
                                   .arg(databases.at(0))));
    // The password was read, deciphered, and kept out of the log.
    QVERIFY(qsLog.contains(QStringLiteral("Database::open(): \"sqlite://:******@/")));
    QVERIFY(!qsLog.contains(qsPassword));

    QSqlQuery query(QSqlDatabase::database(databases.at(0)));
    QVERIFY(query.exec("select document, mime_type, extern_id from kov_drafts_buffer"));
    QVERIFY(query.next());
    const QByteArray qbaOutput =
            TestSupport::readFile(tempDir.filePath(tempDir.entryList({ "spoolgrab_*.pdf" }, QDir::Files).value(0)));
    QVERIFY(qbaOutput.startsWith("%PDF-"));
    // The stored document is the compressed form of the PDF the program left in the job directory.
    QCOMPARE(qUncompress(query.value(0).toByteArray()), qbaOutput);
    QCOMPARE(query.value(1).toString(), QStringLiteral("pdf"));
    QCOMPARE(query.value(2).toString(), QStringLiteral("MODEL-1"));
    QVERIFY(!query.next());
    QSqlQuery other(QSqlDatabase::database(databases.at(1)));
    // The second connection's database stays empty: only the first connection was used.
    QVERIFY(other.exec("select count(*) from kov_drafts_buffer"));
    QVERIFY(other.next());
    QCOMPARE(other.value(0).toInt(), 0);
}

QTEST_GUILESS_MAIN(TestDatabaseSettingsModel)
#include "tst_databasesettingsmodel.moc"
