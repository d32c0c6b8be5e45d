// System utilities: error texts, whole-file reads, transliteration and the user tag.

#include "platform/windows.h"
#include "spoolgrab.h"
#include "sysutils.h"

#include "messagelog.h"
#include "testsupport.h"

#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

class TestSysUtils : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void transliterate_data();
    void transliterate();
    void transliterateWholeTable();
    void userTag_data();
    void userTag();
    void formatLastError_data();
    void formatLastError();
    void fileReadAll();
    void systemFunctionsResolve();
};

void TestSysUtils::initTestCase()
{
    // The userTag rows pass UTF-8 bytes through the environment; fixing the locale codec to UTF-8
    // keeps their decoding independent of the machine's settings.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}

void TestSysUtils::transliterate_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("Slovenian") << QStringLiteral("Žaba čez most") << QStringLiteral("Zaba cez most");
    // The sharp s has no single ASCII letter here and is kept as it is.
    QTest::newRow("sharp s stays") << QStringLiteral("Straße") << QStringLiteral("Straße");
    QTest::newRow("Latin-1 without group") << QStringLiteral("ÐÞðþ×÷") << QStringLiteral("ÐÞðþ×÷");
    // Each letter above Latin-1 with no ASCII form becomes one underscore.
    QTest::newRow("Cyrillic") << QStringLiteral("Жаба") << QStringLiteral("____");
    QTest::newRow("Greek and ligatures") << QStringLiteral("αĲĳſ") << QStringLiteral("____");
    // The emoji is two UTF-16 units, so it yields two underscores and the length is kept.
    QTest::newRow("surrogate pair") << QStringLiteral("a\U0001F600b") << QStringLiteral("a__b");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("mixed") << QStringLiteral("ÆØÅ æøå Łódź Ŀŀ ŉ ĸ") << QStringLiteral("AOA aoa Lodz Ll n k");
}

void TestSysUtils::transliterate()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(transliterateToAscii(text), expected);
}

// Every unit from U+00C0 to U+017F maps either to an ASCII letter, to itself (below U+0100) or to "_".
void TestSysUtils::transliterateWholeTable()
{
    int mapped = 0;
    // Scans the 192 units from U+00C0 through U+017F.
    for (char16_t unit = 0xC0; unit < 0x180; ++unit) {
        const QChar result = transliterateToAscii(QString(QChar(unit))).at(0);
        if (result.unicode() < 0x80 && result.isLetter())
            ++mapped;
        else if (unit < 0x100)
            QCOMPARE(result, QChar(unit));
        else
            QCOMPARE(result, QLatin1Char('_'));
    }
    // Of the 192 units, 182 become ASCII letters; the other 10 must be kept unchanged (below
    // U+0100) or become "_".
    QCOMPARE(mapped, 182);   // the letters of the 38 groups
    QCOMPARE(transliterateToAscii(QStringLiteral("\u0178\u00FF\u0130\u0131")), QStringLiteral("YyIi"));
}

void TestSysUtils::userTag_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QString>("expected");

    // A run of whitespace becomes a single underscore: the two spaces give one "_".
    QTest::newRow("two words") << QByteArray("Jan  Novak") << QStringLiteral("Jan_Novak");
    // Tab, newline and space together collapse into one underscore.
    QTest::newRow("tabs and new lines") << QByteArray("a\t\n b") << QStringLiteral("a_b");
    QTest::newRow("accents keep case") << QStringLiteral("Žiga Čeh").toUtf8() << QStringLiteral("Ziga_Ceh");
    // Four Cyrillic letters are eight UTF-8 bytes but give four underscores, so the bytes are
    // decoded into letters before they are mapped.
    QTest::newRow("above Latin-1") << QStringLiteral("Иван").toUtf8() << QStringLiteral("____");
    // Slashes become underscores, while the dots stay.
    QTest::newRow("slash") << QByteArray("../../etc/x") << QStringLiteral(".._.._etc_x");
    QTest::newRow("backslash") << QByteArray("DOMAIN\\user") << QStringLiteral("DOMAIN_user");
    // An empty variable gives the same null string as an unset one.
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestSysUtils::userTag()
{
    QFETCH(QByteArray, user);
    QFETCH(QString, expected);
    qputenv("REDMON_USER", user);
    QCOMPARE(::userTag(), expected);
    qunsetenv("REDMON_USER");
    // With the variable removed the tag is empty.
    QCOMPARE(::userTag(), QString());
}

void TestSysUtils::formatLastError_data()
{
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("message");

    // The bare system message keeps its trailing CR LF.
    QTest::newRow("access denied") << uint(ERROR_ACCESS_DENIED) << QStringLiteral("Access is denied.\r\n");
    QTest::newRow("file not found") << uint(ERROR_FILE_NOT_FOUND)
                                    << QStringLiteral("The system cannot find the file specified.\r\n");
    // A code with no system message leaves the bare text empty, and the full text still has all
    // three lines.
    QTest::newRow("unknown code") << 4000000000u << QString();
}

void TestSysUtils::formatLastError()
{
    QFETCH(uint, code);
    QFETCH(QString, message);

    // formatLastError takes no code, so the code under test reaches it only through the thread's
    // last-error value.
    SetLastError(code);
    QString bare;
    const QString text = ::formatLastError(QStringLiteral("OpenProcess"), &bare);
    QCOMPARE(bare, message);
    QCOMPARE(text, QStringLiteral("ERROR: API        = OpenProcess.\n"
                                  "       error code = %1.\n"
                                  "       message    = %2.\n")
                           .arg(code)
                           .arg(message));
}

void TestSysUtils::fileReadAll()
{
    QTemporaryDir dir;
    bool ok = true;
    // ok starts true so that a failed read must clear it.
    QVERIFY(::fileReadAll(dir.filePath("missing"), &ok).isEmpty());
    QVERIFY(!ok);

    // An empty file must read as empty with ok still true, unlike a missing one.
    QVERIFY(TestSupport::writeFile(dir.filePath("empty"), QByteArray()));
    QVERIFY(::fileReadAll(dir.filePath("empty"), &ok).isEmpty());
    QVERIFY(ok);

    // Ten bytes with NUL and 0xFF, repeated to 10000, show that the read neither stops at NUL nor
    // alters bytes.
    const QByteArray data = QByteArray("\0\1binary\xff", 10).repeated(1000);
    QVERIFY(TestSupport::writeFile(dir.filePath("data"), data));
    QCOMPARE(::fileReadAll(dir.filePath("data"), &ok), data);
    QVERIFY(ok);
}

void TestSysUtils::systemFunctionsResolve()
{
    {
        // The log gathers messages only inside this block; resolving must emit none.
        TestSupport::MessageLog log;
        resolveSystemFunctions();
        QCOMPARE(log.texts(), QStringList());
    }
    QVERIFY(LoadLibraryA("KERNEL32.DLL"));
    QVERIFY(!LoadLibraryA("nosuch.dll"));
    // Loading a missing library reports ERROR_MOD_NOT_FOUND through the last-error value.
    QCOMPARE(GetLastError(), ERROR_MOD_NOT_FOUND);
    QVERIFY(!GetProcAddress(LoadLibraryA("psapi"), "NoSuchFunction"));
    QCOMPARE(GetLastError(), ERROR_PROC_NOT_FOUND);
}

QTEST_GUILESS_MAIN(TestSysUtils)
#include "tst_sysutils.moc"
