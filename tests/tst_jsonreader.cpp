// JsonReader: values, dates, duplicates, errors with their texts and positions, nesting limits.

#include "jsonreader.h"
#include "jsonreader_p.h"
#include "messagelog.h"

#include <QtTest>

#include <cmath>
#include <memory>

// Registers JsonPosition with the meta-type system, so positions_data can use it as a column type
// and positions can read it with QFETCH.
Q_DECLARE_METATYPE(JsonPosition)

namespace {

// The outcome of failureOf, value-initialized with an empty kind when neither exception escapes.
struct Failure {
    QString kind;   // "parse", "scan" or empty when the text was accepted
    QString message;
    JsonPosition start;
    JsonPosition end;
};

// Runs the scanner and the parser directly instead of JsonReader::parse, so the exception kind,
// message and positions can be checked; scanner.scan() covers the whole text before the parser
// starts, so a scan error later in the text wins over an earlier parse error.
Failure failureOf(const QString &p_qsText, bool p_bAllowDuplicates = false)
{
    try {
        JsonScanner scanner(p_qsText);
        JsonParser parser(scanner.scan(), p_bAllowDuplicates);
        parser.parseDocument();
    } catch (const JsonParseException &exception) {
        return { QStringLiteral("parse"), exception.message(), exception.startPosition(), exception.endPosition() };
    } catch (const JsonScanException &exception) {
        // A scan exception carries one position, so it fills both start and end.
        return { QStringLiteral("scan"), exception.message(), exception.position(), exception.position() };
    }
    return {};
}

// Lines and columns in the rows count from 0, e.g. at(0, 7, 7) is the eighth character of the
// first line.
JsonPosition at(int p_iLine, int p_iColumn, int p_iOffset)
{
    JsonPosition position;
    position.line = p_iLine;
    position.column = p_iColumn;
    position.offset = p_iOffset;
    return position;
}

// Joins line, column and offset as line:column:offset, so one QCOMPARE covers all three fields and
// prints readable values when they differ.
QByteArray describe(const JsonPosition &p_position)
{
    return QByteArray::number(p_position.line) + ':' + QByteArray::number(p_position.column) + ':'
            + QByteArray::number(p_position.offset);
}

// For example, nested(2, "[", "7", "]") gives [[7]].
QString nested(int p_iDepth, const QString &p_qsOpen, const QString &p_qsInner, const QString &p_qsClose)
{
    return p_qsOpen.repeated(p_iDepth) + p_qsInner + p_qsClose.repeated(p_iDepth);
}

} // namespace

class TestJsonReader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void values_data();
    void values();
    void dates_data();
    void dates();
    void errors_data();
    void errors();
    void errorIsLoggedAndOkFalse();
    void emptyTextSetsOkFalse();
    void duplicates();
    void positions_data();
    void positions();
    void nestingLimit();
    void deepNestingFailsCleanly_data();
    void deepNestingFailsCleanly();

private:
    // Only the debug-level messages that m_log has kept since init().
    QStringList debugLines() const { return m_log->texts(QtDebugMsg); }

    // Created in init() and reset in cleanup(), so each test reads only the lines logged while it
    // ran.
    std::unique_ptr<TestSupport::MessageLog> m_log;
};

void TestJsonReader::init()
{
    // Debug lines are kept; every other message goes on to the test framework.
    m_log = std::make_unique<TestSupport::MessageLog>(TestSupport::MessageLog::PassOn::AllButDebug);
}

void TestJsonReader::cleanup()
{
    // Dropping the log here keeps one test's debug lines out of the next.
    m_log.reset();
}

void TestJsonReader::values_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("int") << "42" << QVariant(42);
    QTest::newRow("negative int") << "-7" << QVariant(-7);
    // A whole number beyond 32 bits is expected as a double, while one that fits is an int.
    QTest::newRow("above 32 bits") << "4294967296" << QVariant(4294967296.0);
    QTest::newRow("fraction") << "1.5" << QVariant(1.5);
    QTest::newRow("exponent") << "1e3" << QVariant(1000.0);
    QTest::newRow("true") << "true" << QVariant(true);
    QTest::newRow("false") << " false " << QVariant(false);
    QTest::newRow("null") << "null" << QVariant();
    QTest::newRow("string") << "\"abc\"" << QVariant(QStringLiteral("abc"));
    QTest::newRow("empty string") << "\"\"" << QVariant(QString(""));
    QTest::newRow("escapes") << "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\""
                             << QVariant(QStringLiteral("a\"b\\c/d\b\f\n\r\t"));
    QTest::newRow("u escape") << "\"\\u00e9\"" << QVariant(QString(QChar(0xe9)));
    QTest::newRow("u escape not hex") << "\"\\uzzzzX\"" << QVariant(QStringLiteral("X"));
    // Control characters and line feeds are accepted raw inside strings.
    QTest::newRow("raw control characters") << QString::fromUtf16(u"\"a\u0001\nb\"")
                                            << QVariant(QString::fromUtf16(u"a\u0001\nb"));
    QTest::newRow("characters above latin-1 in a string") << QString::fromUtf16(u"\"\u20ac\U0001F600\"")
                                                          << QVariant(QString::fromUtf16(u"\u20ac\U0001F600"));
    // Non-ASCII white space such as U+00A0, U+2003 and U+3000 is skipped between tokens.
    QTest::newRow("unicode white space") << QString::fromUtf16(u"\u00a0[\u2003 1 ]\u3000")
                                         << QVariant(QVariantList { 1 });
    QTest::newRow("empty array") << "[]" << QVariant(QVariantList());
    QTest::newRow("empty object") << "{ }" << QVariant(QVariantMap());
    QTest::newRow("array") << "[1, \"a\", true, null, [2]]"
                           << QVariant(QVariantList { 1, QStringLiteral("a"), true, QVariant(), QVariantList { 2 } });
    // Members land in a QVariantMap, whose keys are sorted, so the written order b, a, c does not
    // matter.
    QTest::newRow("object") << "{\"b\": 1, \"a\": [true, null], \"c\": {\"d\": 0.25}}"
                            << QVariant(QVariantMap { { "a", QVariantList { true, QVariant() } },
                                                      { "b", 1 },
                                                      { "c", QVariantMap { { "d", 0.25 } } } });
}

void TestJsonReader::values()
{
    QFETCH(QString, text);
    QFETCH(QVariant, expected);
    bool bOk = false;
    const QVariant value = JsonReader::parse(text, &bOk);
    QVERIFY(bOk);
    // The type is checked before equality because QVariant's == compares numbers across types;
    // 1000 and 1000.0 would otherwise pass.
    QCOMPARE(value.userType(), expected.userType());
    QCOMPARE(value, expected);
    // A successful parse logs nothing.
    QVERIFY(debugLines().isEmpty());
}

void TestJsonReader::dates_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariant>("expected");

    // Of these forms, only a quoted string with milliseconds and a Z becomes a UTC QDateTime; the
    // others below stay strings.
    QTest::newRow("iso with milliseconds") << "\"2014-04-05T10:20:30.400Z\""
                                           << QVariant(QDateTime(QDate(2014, 4, 5), QTime(10, 20, 30, 400), Qt::UTC));
    QTest::newRow("without milliseconds") << "\"2014-04-05T10:20:30Z\"" << QVariant(QStringLiteral("2014-04-05T10:20:30Z"));
    QTest::newRow("with an offset") << "\"2014-04-05T10:20:30.400+01:00\""
                                    << QVariant(QStringLiteral("2014-04-05T10:20:30.400+01:00"));
    QTest::newRow("other character for the dot") << "\"2014-04-05T10:20:30x400Z\""
                                                 << QVariant(QStringLiteral("2014-04-05T10:20:30x400Z"));
    // Invalid calendar dates and times also fall back to the string.
    QTest::newRow("not a valid date") << "\"2014-02-30T10:20:30.400Z\""
                                      << QVariant(QStringLiteral("2014-02-30T10:20:30.400Z"));
    QTest::newRow("not a valid time") << "\"2014-04-05T25:61:30.400Z\""
                                      << QVariant(QStringLiteral("2014-04-05T25:61:30.400Z"));
    // The date token keeps the month as written, so 3 gives March, and it yields local time, not
    // UTC.
    QTest::newRow("date token") << "new Date(Date.UTC(2014,3,5,10,20,30,400))"
                                << QVariant(QDateTime(QDate(2014, 3, 5), QTime(10, 20, 30, 400), Qt::LocalTime));
    // Milliseconds written as 007 give 7, and month 12 is taken as December.
    QTest::newRow("date token in an array")
            << "[new Date(Date.UTC(2000,12,31,23,59,58,007)), 1]"
            << QVariant(QVariantList { QDateTime(QDate(2000, 12, 31), QTime(23, 59, 58, 7), Qt::LocalTime), 1 });
    // A token that does not fit still parses successfully, as an invalid QDateTime.
    QTest::newRow("date token that does not fit") << "new Date(Date.UTC(x))" << QVariant(QDateTime());
    // Member names are never converted, even when they have the date form.
    QTest::newRow("member name is never a date") << "{\"2014-04-05T10:20:30.400Z\": 1}"
                                                 << QVariant(QVariantMap { { "2014-04-05T10:20:30.400Z", 1 } });
}

void TestJsonReader::dates()
{
    QFETCH(QString, text);
    QFETCH(QVariant, expected);
    bool bOk = false;
    const QVariant value = JsonReader::parse(text, &bOk);
    QVERIFY(bOk);
    QCOMPARE(value.userType(), expected.userType());
    QCOMPARE(value, expected);
    // QDateTime's == compares moments, so the time spec is checked on its own; a UTC value and a
    // local value for the same moment would otherwise pass.
    if (value.userType() == QMetaType::QDateTime)
        QCOMPARE(value.toDateTime().timeSpec(), expected.toDateTime().timeSpec());
}

void TestJsonReader::errors_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");

    // Messages are compared exactly: unclosed arrays say End, while white space only and a member
    // without a value say end.
    QTest::newRow("white space only") << " \n\t " << "parse" << "Unexpected end of token stream";
    QTest::newRow("lone minus") << "-" << "parse" << "Unexpected character in NUMBER token";
    QTest::newRow("two minus signs") << "1-2" << "parse" << "Unexpected character in NUMBER token";
    QTest::newRow("duplicate member") << "{\"a\":1,\"a\":2}" << "parse" << "Duplicate object member token: a";
    // Punctuation tokens print as empty text after "Unexpected token:", while string tokens print
    // without quotes, as the b row shows.
    QTest::newRow("trailing comma in object") << "{\"a\":1,}" << "parse" << "Unexpected token: ";
    QTest::newRow("trailing comma in array") << "[1,]" << "parse" << "Unexpected token: ";
    QTest::newRow("missing comma") << "{\"a\":1 \"b\":2}" << "parse" << "Unexpected token: b";
    QTest::newRow("number as member name") << "{1:2}" << "parse" << "Unexpected token: 1";
    QTest::newRow("colon as value") << ":" << "parse" << "Unexpected token: ";
    QTest::newRow("unclosed array") << "[1" << "parse" << "Unexpected End of token stream";
    QTest::newRow("lone bracket") << "[" << "parse" << "Unexpected End of token stream";
    QTest::newRow("member without value") << "{\"a\":" << "parse" << "Unexpected end of token stream";
    QTest::newRow("second object") << "{} {}" << "parse" << "Expected End of token stream; found ";
    QTest::newRow("trailing number") << "[] 12" << "parse" << "Expected End of token stream; found 12";
    // Comments are scanned as tokens and not skipped; their text, with its leading blank, shows up
    // in the message.
    QTest::newRow("comment before a value") << "// note\n1" << "parse" << "Expected End of token stream; found  note";
    QTest::newRow("comment in an array") << "[1 // note\n]" << "parse" << "Unexpected token:  note";
    QTest::newRow("bad escape") << "\"a\\xb\"" << "scan" << "Unrecognized escape sequence found in string: \\x";
    QTest::newRow("unterminated string") << "\"abc" << "scan" << "Expected string: \"";
    QTest::newRow("backslash at the end") << "\"abc\\" << "scan" << "Expected string: \"";
    QTest::newRow("short u escape at the end") << "\"\\u41" << "scan" << "Expected string: \"";
    // Misspelled literals are scan errors that name the word expected.
    QTest::newRow("bad true") << "[tru]" << "scan" << "Expected string: true";
    QTest::newRow("bad false") << "fals" << "scan" << "Expected string: false";
    QTest::newRow("bad null") << "nul" << "scan" << "Expected string: null";
    QTest::newRow("single slash") << "/x" << "scan" << "Expected string: //";
    QTest::newRow("unexpected character") << "[@]" << "scan" << "Unexpected character in stream: @";
    // Outside strings, a character above Latin-1 is a scan error, unlike inside them.
    QTest::newRow("character above latin-1") << QString::fromUtf16(u"\u0100") << "scan"
                                             << QString::fromUtf16(u"Unexpected character in stream: \u0100");
    // The parse error at the first ] is never reached, because scanning the whole text fails at @
    // before parsing starts.
    QTest::newRow("scan error wins over parse error") << "]]] @" << "scan" << "Unexpected character in stream: @";
}

void TestJsonReader::errors()
{
    QFETCH(QString, text);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    // The exception path must agree with the public call, which returns an invalid QVariant and
    // clears bOk.
    const Failure failure = failureOf(text);
    QCOMPARE(failure.kind, kind);
    QCOMPARE(failure.message, message);
    bool bOk = true;
    QVERIFY(!JsonReader::parse(text, &bOk).isValid());
    QVERIFY(!bOk);
}

void TestJsonReader::errorIsLoggedAndOkFalse()
{
    bool bOk = true;
    QVERIFY(!JsonReader::parse(QStringLiteral("[1,]"), &bOk).isValid());
    QVERIFY(!bOk);
    // The logged line names the exception class and quotes its message.
    QCOMPARE(debugLines(), QStringList { QStringLiteral("JsonReader::JsonParseException: \"Unexpected token: \"") });
    m_log->clear();
    // The three-argument form takes the duplicates flag second; a scan error is logged the same
    // way.
    QVERIFY(!JsonReader::parse(QStringLiteral("[@]"), true, &bOk).isValid());
    QCOMPARE(debugLines(),
             QStringList { QStringLiteral("JsonReader::JsonScanException: \"Unexpected character in stream: @\"") });
    // bOk is set false first, so the check shows that parse sets it true on success.
    bOk = false;
    QCOMPARE(JsonReader::parse(QStringLiteral("[7]"), &bOk), QVariant(QVariantList { 7 }));
    QVERIFY(bOk);
    // The pointer can be left out.
    QCOMPARE(JsonReader::parse(QStringLiteral("[7]")), QVariant(QVariantList { 7 }));
}

void TestJsonReader::emptyTextSetsOkFalse()
{
    bool bOk = true;
    // Null and empty text both fail without logging an exception, unlike white space only, which
    // raises a parse error.
    QVERIFY(!JsonReader::parse(QString(), &bOk).isValid());
    QVERIFY(!bOk);
    bOk = true;
    QVERIFY(!JsonReader::parse(QString(""), true, &bOk).isValid());
    QVERIFY(!bOk);
    QVERIFY(debugLines().isEmpty());
}

void TestJsonReader::duplicates()
{
    const QString text = QStringLiteral("{\"a\": 1, \"b\": 2, \"a\": [3]}");
    bool bOk = true;
    // By default, a repeated name fails the whole parse.
    QVERIFY(!JsonReader::parse(text, &bOk).isValid());
    QVERIFY(!bOk);

    const QVariant value = JsonReader::parse(text, true, &bOk);
    QVERIFY(bOk);
    // With duplicates allowed, both values of a are kept; their order is not relied on, so they
    // are checked with contains.
    const QMultiMap<QString, QVariant> map(value.toMap());
    QCOMPARE(map.size(), 3);
    QCOMPARE(map.count(QStringLiteral("a")), 2);
    const QVariantList values = map.values(QStringLiteral("a"));
    QVERIFY(values.contains(QVariant(1)));
    QVERIFY(values.contains(QVariant(QVariantList { 3 })));
    QCOMPARE(map.value(QStringLiteral("b")), QVariant(2));
}

void TestJsonReader::positions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<JsonPosition>("start");
    QTest::addColumn<JsonPosition>("end");

    // The duplicate name's token: {"a":1,"a":2} has it at columns 7 to 10.
    QTest::newRow("duplicate name") << "{\"a\":1,\"a\":2}" << at(0, 7, 7) << at(0, 10, 10);
    // White space between tokens is not counted, line breaks there included.
    QTest::newRow("line breaks between tokens") << "[1\n\n   2]" << at(0, 2, 2) << at(0, 3, 3);
    // A line break inside a string moves to the next line.
    QTest::newRow("line break inside a string") << "[\"a\nb\" 2]" << at(1, 2, 6) << at(1, 3, 7);
    // When the tokens run out, the positions stay at 0:0:0.
    QTest::newRow("tokens ran out") << "[1, 2" << at(0, 0, 0) << at(0, 0, 0);
    // A scan error is at the scanner's position: the bad character is not read.
    QTest::newRow("scan error") << "[1,\n @]" << at(0, 3, 3) << at(0, 3, 3);
    QTest::newRow("scan error after a differing character") << "[\"x\ny\", trap]" << at(1, 6, 10) << at(1, 6, 10);
}

void TestJsonReader::positions()
{
    QFETCH(QString, text);
    QFETCH(JsonPosition, start);
    QFETCH(JsonPosition, end);
    const Failure failure = failureOf(text);
    // A non-empty kind shows that one of the two exceptions was thrown.
    QVERIFY(!failure.kind.isEmpty());
    QCOMPARE(describe(failure.start), describe(start));
    QCOMPARE(describe(failure.end), describe(end));
}

void TestJsonReader::nestingLimit()
{
    const int limit = JsonParser::s_iMaxDepth;
    // The limit comes from the private header and is pinned at 512, so the expected message below
    // stays in step with it.
    QCOMPARE(limit, 512);
    bool bOk = false;
    const QVariant deepest = JsonReader::parse(nested(limit, "[", "7", "]"), &bOk);
    QVERIFY(bOk);
    QVariant inner = deepest;
    // Each step goes one array deeper; after 512 steps, the 7 at the centre must remain.
    for (int i = 0; i < limit; ++i)
        inner = inner.toList().value(0);
    QCOMPARE(inner, QVariant(7));
    QVERIFY(JsonReader::parse(nested(limit, "{\"a\":", "1", "}"), &bOk).isValid());
    QVERIFY(bOk);

    const Failure failure = failureOf(nested(limit + 1, "[", "7", "]"));
    QCOMPARE(failure.kind, QStringLiteral("parse"));
    QCOMPARE(failure.message, QStringLiteral("Nesting deeper than 512 levels"));
    QCOMPARE(describe(failure.start), describe(at(0, limit, limit)));
}

void TestJsonReader::deepNestingFailsCleanly_data()
{
    QTest::addColumn<QString>("text");
    // 100000 levels, far past 512, in four shapes; the mixed row uses 50000 pairs of [ and { to
    // reach the same depth.
    const int depth = 100000;
    QTest::newRow("arrays") << nested(depth, "[", "", "]");
    QTest::newRow("objects") << nested(depth, "{\"a\":", "1", "}");
    // Unclosed arrays must also report the depth error and not the end of the token stream, since
    // the limit is reached first.
    QTest::newRow("unclosed arrays") << QString(depth, QLatin1Char('['));
    QTest::newRow("mixed") << nested(depth / 2, "[{\"k\":", "null", "}]");
}

void TestJsonReader::deepNestingFailsCleanly()
{
    QFETCH(QString, text);
    bool bOk = true;
    QVERIFY(!JsonReader::parse(text, &bOk).isValid());
    QVERIFY(!bOk);
    // Exactly one debug line is expected: the depth error and nothing else.
    QCOMPARE(debugLines(),
             QStringList { QStringLiteral("JsonReader::JsonParseException: \"Nesting deeper than 512 levels\"") });
}

// A main() with a QCoreApplication and no GUI; the .moc include supplies the metadata for this
// file's Q_OBJECT class.
QTEST_GUILESS_MAIN(TestJsonReader)
#include "tst_jsonreader.moc"
