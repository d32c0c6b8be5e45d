// JsonWriter: the value table, string escaping, and a round trip through JsonReader over
// generated trees whose output Qt's own JSON parser must accept too.

#include "jsonreader.h"
#include "jsonwriter.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QPoint>
#include <QRandomGenerator>
#include <QUrl>
#include <QtTest>

#include <limits>

namespace {

// Characters that strings and names are built from: every control character, the characters
// that need escapes, Latin-1, and characters beyond, surrogate pairs included.
QString generatedString(QRandomGenerator &p_random)
{
    // Built once, on the first call. It holds the 32 control characters U+0000 to U+001F, then
    // quote, backslash and slash, a few plain ASCII characters and DEL, then characters from
    // Latin-1 up to U+FFFF.
    static const QString s_pool = [] {
        QString pool;
        for (ushort unit = 0; unit < 0x20; ++unit)
            pool.append(QChar(unit));
        pool += QStringLiteral("\"\\/ azAZ09.-:{}[],\x7f");
        pool += QString::fromUtf16(u"\u00a0\u00e9\u00ff\u0100\u20ac\uffff");
        return pool;
    }();
    // Zero to eleven draws, so about one string in twelve is empty, both as a map name and as a
    // value.
    const int length = int(p_random.bounded(12));
    QString text;
    for (int i = 0; i < length; ++i) {
        // One draw in sixteen adds a character above U+FFFF, which takes two UTF-16 units, so the
        // QString can be longer than the number of draws.
        if (p_random.bounded(16) == 0)
            text += QString::fromUtf16(u"\U0001F600");
        else
            text += s_pool.at(int(p_random.bounded(s_pool.size())));
    }
    return text;
}

QVariant generatedScalar(QRandomGenerator &p_random)
{
    // Cases 0 to 3 give an invalid value, a bool, an int and a double. Cases 4 and 5 both fall to
    // the default, so a third of scalars are strings.
    switch (p_random.bounded(6)) {
    case 0: return QVariant();
    case 1: return p_random.bounded(2) == 1;
    // The 32-bit unsigned draw is cast to int, so negative values and both ends of the int range
    // come out.
    case 2: return int(p_random.generate());
    // Multiples of 1/1024 need at most 10 decimals, so 12 decimals write them exactly.
    case 3: return double(qint64(p_random.bounded(1 << 30)) - (1 << 29)) / 1024.0;
    default: return generatedString(p_random);
    }
}

QVariant generatedTree(QRandomGenerator &p_random, int p_iDepth)
{
    // At depth 5 only scalars are made, so a tree nests at most six levels, and each container
    // holds zero to five entries.
    if (p_iDepth >= 5)
        return generatedScalar(p_random);
    // The top is a map or a list; below, containers and scalars are equally likely.
    const quint32 choice = p_random.bounded(p_iDepth == 0 ? 2u : 4u);
    const int size = int(p_random.bounded(6));
    if (choice == 0) {
        // A name drawn twice overwrites the earlier entry, so a map can end with fewer than size
        // members. QVariantMap keeps its members in key order.
        QVariantMap map;
        for (int i = 0; i < size; ++i)
            map.insert(generatedString(p_random), generatedTree(p_random, p_iDepth + 1));
        return map;
    }
    if (choice == 1) {
        QVariantList list;
        for (int i = 0; i < size; ++i)
            list.append(generatedTree(p_random, p_iDepth + 1));
        return list;
    }
    return generatedScalar(p_random);
}

} // namespace

// values runs once per row of values_data; roundTrip draws its own trees.
class TestJsonWriter : public QObject
{
    Q_OBJECT

private slots:
    void values_data();
    void values();
    void roundTrip();
};

void TestJsonWriter::values_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expected");

    // The 400 ms in this value don't appear in the expected text, so milliseconds are dropped.
    const QDateTime utc(QDate(2014, 4, 5), QTime(10, 20, 30, 400), Qt::UTC);
    // An invalid value, a null string and a null date-time at the top give no text at all, and
    // values() also requires that text to be a null QString.
    QTest::newRow("invalid") << QVariant() << "";
    QTest::newRow("null text") << QVariant(QString()) << "";
    QTest::newRow("null date-time") << QVariant(QDateTime()) << "";
    QTest::newRow("empty text") << QVariant(QString("")) << "\"\"";
    // Members come out in key order whatever the insertion order, with " : " between name and
    // value, commas with no spaces, and nested values written the same way.
    QTest::newRow("members in key order") << QVariant(QVariantMap { { "b", 1 }, { "a", QVariantList { true, QVariant() } } })
                                          << "{\"a\" : [true,null],\"b\" : 1}";
    QTest::newRow("empty map") << QVariant(QVariantMap()) << "{}";
    QTest::newRow("empty list") << QVariant(QVariantList()) << "[]";
    // Inside a container a null string is written as "", unlike at the top.
    QTest::newRow("null text in a map") << QVariant(QVariantMap { { "a", QString() } }) << "{\"a\" : \"\"}";
    QTest::newRow("false") << QVariant(false) << "false";
    QTest::newRow("int") << QVariant(5) << "5";
    QTest::newRow("unsigned") << QVariant(std::numeric_limits<uint>::max()) << "4294967295";
    QTest::newRow("64-bit") << QVariant(std::numeric_limits<qlonglong>::min()) << "-9223372036854775808";
    QTest::newRow("unsigned 64-bit") << QVariant(std::numeric_limits<qulonglong>::max()) << "18446744073709551615";
    // Doubles get twelve fixed decimals: 0.5 gives 0.500000000000 and -1234.125 gives
    // -1234.125000000000.
    QTest::newRow("double") << QVariant(0.5) << "0.500000000000";
    QTest::newRow("negative double") << QVariant(-1234.125) << "-1234.125000000000";
    // NaN and infinities are written as null, both at the top and inside a list.
    QTest::newRow("NaN") << QVariant(std::numeric_limits<double>::quiet_NaN()) << "null";
    QTest::newRow("infinity in a list") << QVariant(QVariantList { -std::numeric_limits<double>::infinity() }) << "[null]";
    QTest::newRow("character") << QVariant(QChar('x')) << "\"x\"";
    QTest::newRow("string list") << QVariant(QStringList { "x", "y\"" }) << "[\"x\",\"y\\\"\"]";
    QTest::newRow("empty string list") << QVariant(QStringList()) << "[]";
    // A byte array is written as its Base64 text in quotes.
    QTest::newRow("byte array") << QVariant(QByteArray("hello")) << "\"aGVsbG8=\"";
    QTest::newRow("utc date-time") << QVariant(utc) << "\"2014-04-05T10:20:30Z\"";
    // An offset of 5400 seconds is one hour thirty minutes, written +01:30. A UTC time ends in Z
    // and a local time has no suffix.
    QTest::newRow("offset date-time") << QVariant(QDateTime(QDate(2014, 4, 5), QTime(10, 20, 30), Qt::OffsetFromUTC, 5400))
                                      << "\"2014-04-05T10:20:30+01:30\"";
    QTest::newRow("local date-time") << QVariant(QDateTime(QDate(2014, 4, 5), QTime(10, 20, 30), Qt::LocalTime))
                                     << "\"2014-04-05T10:20:30\"";
    // An invalid date-time inside a list is written as null, while at the top it gives no text.
    QTest::newRow("invalid date-time in a list") << QVariant(QVariantList { QDateTime() }) << "[null]";
    // Other types are written as their string conversion and escaped like any string. A type with
    // no string conversion gives "".
    QTest::newRow("other type with a text") << QVariant(QUrl("http://x/y")) << "\"http:\\/\\/x\\/y\"";
    QTest::newRow("other type without a text") << QVariant(QPoint(1, 2)) << "\"\"";

    QTest::newRow("tab") << QVariant(QStringLiteral("a\tb")) << "\"a\\tb\"";
    QTest::newRow("slash") << QVariant(QStringLiteral("a/b")) << "\"a\\/b\"";
    QTest::newRow("quote and backslash") << QVariant(QStringLiteral("\"\\")) << "\"\\\"\\\\\"";
    QTest::newRow("short escapes") << QVariant(QStringLiteral("\b\f\n\r")) << "\"\\b\\f\\n\\r\"";
    QTest::newRow("U+0000") << QVariant(QString(QChar(0))) << "\"\\u0000\"";
    QTest::newRow("U+0001") << QVariant(QString(QChar(1))) << "\"\\u0001\"";
    QTest::newRow("U+0002") << QVariant(QString(QChar(2))) << "\"\\u0002\"";
    QTest::newRow("U+001F") << QVariant(QString(QChar(0x1f))) << "\"\\u001f\"";
    // Characters above U+001F other than quote, backslash and slash pass through as they stand,
    // DEL and surrogate pairs included.
    QTest::newRow("above U+001F as it stands") << QVariant(QString::fromUtf16(u" \u007f\u00e9\U0001F600"))
                                               << QString::fromUtf16(u"\" \u007f\u00e9\U0001F600\"");
    // Member names go through the same escaping as string values.
    QTest::newRow("names are escaped") << QVariant(QVariantMap { { "a\"b\n/", 1 } }) << "{\"a\\\"b\\n\\/\" : 1}";
}

void TestJsonWriter::values()
{
    QFETCH(QVariant, value);
    QFETCH(QString, expected);
    const QString text = JsonWriter::toString(value);
    QCOMPARE(text, expected);
    // An empty expected text means toString must return a null QString. Every other row needs a
    // non-null one, so "" never stands for no output.
    QCOMPARE(text.isNull(), expected.isEmpty());
}

void TestJsonWriter::roundTrip()
{
    // The seed is fresh each run. It goes into every failure message along with the tree index, so
    // stepping QRandomGenerator(seed) through that many trees rebuilds the failing one.
    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    for (int i = 0; i < 1000; ++i) {
        const QVariant tree = generatedTree(random, 0);
        const QString text = JsonWriter::toString(tree);
        bool bOk = false;
        const QVariant back = JsonReader::parse(text, &bOk);
        // A parse failure and a parsed value that differs from the generated tree both fail the
        // run, with the written text in the message.
        if (!bOk || back != tree)
            QFAIL(qPrintable(QStringLiteral("seed %1, tree %2: %3").arg(seed).arg(i).arg(text)));
        QJsonParseError error;
        // Qt's parser gets the same text as UTF-8. The tree's top is always a map or a list, so it
        // reads as an object or array document.
        QJsonDocument::fromJson(text.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError)
            QFAIL(qPrintable(QStringLiteral("seed %1, tree %2: Qt refuses %3 at %4: %5")
                                     .arg(seed).arg(i).arg(error.errorString()).arg(error.offset).arg(text)));
    }
}

QTEST_GUILESS_MAIN(TestJsonWriter)
#include "tst_jsonwriter.moc"
