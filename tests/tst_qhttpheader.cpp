// HTTP heads: parsing, lookups and writing back as text.

#include "qhttpheader.h"

#include <QtTest>

using Pairs = QList<QPair<QString, QString>>;
// Registers the list type with Qt's meta-type system, which QTest::addColumn<Pairs> and QFETCH
// need in order to store and read rows of it.
Q_DECLARE_METATYPE(Pairs)

class TestQHttpHeader : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs each private slot as a test. A slot whose name ends in _data fills a table, and
    // the slot with the same name without that suffix runs once for each row of the table.
    void parseResponse_data();
    void parseResponse();
    void unsafeHeads_data();
    void unsafeHeads();
    void parseRequest_data();
    void parseRequest();
    void lookups();
    void contentLength_data();
    void contentLength();
    void write_data();
    void write();
    void copies();
};

void TestQHttpHeader::parseResponse_data()
{
    // A code or major of -1 in a row tells parseResponse to skip those checks. The invalid rows
    // use it where the head leaves status or version unspecified.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<Pairs>("pairs");

    QTest::newRow("ok with length") << "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" << true << 200 << "OK" << 1 << 1
                                    << Pairs { { "Content-Length", "5" } };
    QTest::newRow("no reason") << "HTTP/1.1 204" << true << 204 << "" << 1 << 1 << Pairs {};
    // A status code that is not a number is expected to read as 0 while the head stays valid.
    // Contrast this with the letters-only row two lines down, which the test expects to be
    // invalid.
    QTest::newRow("code not a number") << "HTTP/1.1 2xx OK" << true << 0 << "OK" << 1 << 1 << Pairs {};
    // A two-digit major version is expected to make the whole head invalid.
    QTest::newRow("two-digit major") << "HTTP/10.1 200 OK" << false << -1 << "" << -1 << -1 << Pairs {};
    QTest::newRow("letters for code") << "HTTP/1.1 abc" << false << -1 << "" << -1 << -1 << Pairs {};
    QTest::newRow("too short") << "HTTP/1.1" << false << -1 << "" << -1 << -1 << Pairs {};
    // Two spaces inside the reason are expected to come back as one, so "Not  Found" reads as "Not
    // Found".
    QTest::newRow("version 1.0, long reason") << "HTTP/1.0 404 Not  Found\r\n\r\n" << true << 404 << "Not Found" << 1
                                              << 0 << Pairs {};
    // A line starting with white space continues the line before it. Here it joins the status
    // line, so the reason becomes "OK more" with a single space.
    QTest::newRow("folded reason") << "HTTP/1.1 200 OK\r\n  more\r\n" << true << 200 << "OK more" << 1 << 1 << Pairs {};
    QTest::newRow("folded value") << "HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\n" << true << 200 << "OK" << 1 << 1
                                  << Pairs { { "X-A", "one two" } };
    // Parsing stops at the line without a colon. A is kept and B after it is not, and the status
    // line parsed earlier stays readable even though the head is invalid.
    QTest::newRow("field without colon keeps earlier pairs")
            << "HTTP/1.1 200 OK\r\nA: 1\r\nbroken\r\nB: 2\r\n" << false << 200 << "OK" << 1 << 1 << Pairs { { "A", "1" } };
    QTest::newRow("empty lines skipped") << "HTTP/1.1 200 OK\r\n\r\nA: 1\r\n\r\n" << true << 200 << "OK" << 1 << 1
                                         << Pairs { { "A", "1" } };
    // When the start line ends in a bare LF, later lines may mix both endings. After a CR LF start
    // line, a bare LF is an error instead (see unsafeHeads_data).
    QTest::newRow("LF start line, CR LF after it")
            << "HTTP/1.1 200 OK\nA: b\r\nC: d\r\n" << true << 200 << "OK" << 1 << 1 << Pairs { { "A", "b" }, { "C", "d" } };
    QTest::newRow("LF start line, CR LF lines folded")
            << "HTTP/1.1 200\nX-A: one\r\n two\r\n\r\n" << true << 200 << "" << 1 << 1 << Pairs { { "X-A", "one two" } };
    QTest::newRow("LF lines") << "HTTP/1.1 200 OK\nA: b\nC: d\n" << true << 200 << "OK" << 1 << 1
                              << Pairs { { "A", "b" }, { "C", "d" } };
    // An empty name with an empty value still makes a pair, and the head stays valid.
    QTest::newRow("empty key and value") << "HTTP/1.1 200 OK\r\n: \r\n" << true << 200 << "OK" << 1 << 1
                                         << Pairs { { "", "" } };
    // Repeated names are kept as separate pairs in arrival order, each with its own spelling.
    QTest::newRow("duplicate keys") << "HTTP/1.1 200 OK\r\nSet: a\r\nset: b\r\n" << true << 200 << "OK" << 1 << 1
                                    << Pairs { { "Set", "a" }, { "set", "b" } };
}

void TestQHttpHeader::parseResponse()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, code);
    QFETCH(QString, reason);
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(Pairs, pairs);

    // values() is compared even for invalid heads, because the pairs read before a failure are
    // part of the expected result.
    const QHttpResponseHeader head(text);
    QCOMPARE(head.isValid(), valid);
    QCOMPARE(head.values(), pairs);
    if (code >= 0) {
        QCOMPARE(head.statusCode(), code);
        QCOMPARE(head.reasonPhrase(), reason);
    }
    if (major >= 0) {
        QCOMPARE(head.majorVersion(), major);
        QCOMPARE(head.minorVersion(), minor);
    }
}

// Heads that another reader of the same bytes could read otherwise (a line end inside a line, a
// field name with white space that one trims and another keeps) are invalid, and say why.
void TestQHttpHeader::unsafeHeads_data()
{
    QTest::addColumn<bool>("request");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");

    // Both prefixes are well-formed start lines, so each row's error comes only from the bytes
    // appended to them.
    const QByteArray post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QString nul = QStringLiteral("forbidden byte 0x00");
    const QString lineFeed = QStringLiteral("forbidden byte 0x0a");
    const QString carriageReturn = QStringLiteral("forbidden byte 0x0d");
    const QString colon = QStringLiteral("white space before the colon");
    // The NUL is appended as a char to a QByteArray. Inside a string literal it would end the
    // literal at that point and never reach the text.
    QTest::newRow("NUL as a field value") << true << post + "X-Nul: " + '\0' + "\r\nContent-Length: 35\r\n\r\n" << nul;
    QTest::newRow("NUL inside a value") << true << post + "X-Nul: a" + '\0' + "b\r\nX-B: 2\r\n\r\n" << nul;
    QTest::newRow("NUL inside a length") << true << post + "Content-Length: 5" + '\0' + "0\r\n\r\n" << nul;
    QTest::newRow("NUL in a response") << false << ok + "X-A: " + '\0' + "\r\nContent-Length: 5\r\n\r\n" << nul;
    QTest::newRow("escape byte") << false << ok + "X-A: \x1b[31m\r\n\r\n" << QStringLiteral("forbidden byte 0x1b");
    QTest::newRow("DEL") << false << ok + "X-A: a\x7f\r\n\r\n" << QStringLiteral("forbidden byte 0x7f");
    QTest::newRow("form feed at the end") << false << ok + "X-A: a\r\n\x0c" << QStringLiteral("forbidden byte 0x0c");
    // The start line ends in CR LF, so a later LF without a CR is refused, even though an LF start
    // line would allow a mix (see parseResponse_data).
    QTest::newRow("LF alone after a CR LF start line")
            << true << post + "Host: x\nContent-Length: 35\r\n\r\n" << lineFeed;
    QTest::newRow("CR alone inside a line") << false << ok + "X-A: a\rContent-Length: 1\r\n\r\n" << carriageReturn;
    // A reader that ends lines at a lone CR would see "GET /x" as the start line, while one that
    // does not would see a single line. The head is expected to be refused either way.
    QTest::newRow("CR alone inside the start line") << true << QByteArray("GET /x\rHTTP/1.1 HTTP/1.1\r\n\r\n")
                                                    << carriageReturn;
    QTest::newRow("CR alone at the end") << false << ok + "X-A: a\r" << carriageReturn;
    QTest::newRow("space before the colon") << true << post + "Content-Length : 5\r\n\r\n" << colon;
    QTest::newRow("tab before the colon") << false << ok + "Content-Length\t: 5\r\n\r\n" << colon;
    // White space before the colon is refused whichever line ending the head uses.
    QTest::newRow("space before the colon, LF lines") << false << QByteArray("HTTP/1.1 200 OK\nX-A : 1\n\n") << colon;
    // Rows whose error does not start with "forbidden" fail during line parsing, so unsafeHeads
    // does not require their field list to be empty.
    QTest::newRow("field line without a colon") << false << ok + "broken\r\n\r\n"
                                                << QStringLiteral("malformed field line");
    QTest::newRow("bad status line") << false << QByteArray("HTTP/1.1 abc\r\n\r\n")
                                     << QStringLiteral("malformed start line");
}

void TestQHttpHeader::unsafeHeads()
{
    QFETCH(bool, request);
    QFETCH(QByteArray, text);
    QFETCH(QString, error);

    // fromLatin1 with an explicit size maps each byte to the code point of the same value and
    // keeps NULs. Without the size it would stop at the first NUL.
    const QString qsText = QString::fromLatin1(text.constData(), text.size());
    // Both classes parse the same text; the request column only picks which of the two is checked.
    const QHttpRequestHeader requestHead(qsText);
    const QHttpResponseHeader responseHead(qsText);
    // The cast gives both branches of the conditional the common type const QHttpHeader &. The two
    // different classes would not have a common type on their own.
    const QHttpHeader &head = request ? static_cast<const QHttpHeader &>(requestHead) : responseHead;
    QVERIFY(!head.isValid());
    QCOMPARE(head.errorString(), error);
    // The characters are looked at before any line: no field of such a head is taken.
    if (error.startsWith(QLatin1String("forbidden")))
        QVERIFY(head.values().isEmpty());
}

void TestQHttpHeader::parseRequest_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("minor");

    // Runs of spaces between start-line tokens are expected to be skipped.
    QTest::newRow("two spaces") << "GET  /index  HTTP/1.1" << true << "GET" << "/index" << 1;
    // Method and path stay readable even when the missing version makes the head invalid.
    QTest::newRow("no version") << "GET /" << false << "GET" << "/" << -1;
    QTest::newRow("extra token") << "GET / HTTP/1.1 extra" << true << "GET" << "/" << 1;
    // Only one digit of the minor version is read: "1.12" yields minor 1, and the head stays
    // valid.
    QTest::newRow("long version reads one digit") << "GET / HTTP/1.12" << true << "GET" << "/" << 1;
    QTest::newRow("bad version") << "GET / HTTP/x.1" << false << "GET" << "/" << -1;
    QTest::newRow("method only") << "GET" << false << "GET" << "" << -1;
    // An empty text is expected to give a valid head with an empty method and path; its version is
    // not checked.
    QTest::newRow("empty text") << "" << true << "" << "" << -1;
    QTest::newRow("version 1.0 with field") << "CONNECT h:1 HTTP/1.0\r\nX: y\r\n\r\n" << true << "CONNECT" << "h:1" << 0;
}

void TestQHttpHeader::parseRequest()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(int, minor);

    const QHttpRequestHeader head(text);
    QCOMPARE(head.isValid(), valid);
    QCOMPARE(head.method(), method);
    QCOMPARE(head.path(), path);
    // Only rows with a minor of 0 or more check the version, and every such row has major version
    // 1.
    if (minor >= 0) {
        QCOMPARE(head.majorVersion(), 1);
        QCOMPARE(head.minorVersion(), minor);
    }
}

void TestQHttpHeader::lookups()
{
    QHttpResponseHeader head(QStringLiteral("HTTP/1.1 200 OK\r\nContent-Type: y\r\nX-List: a\r\nx-list: b\r\n\r\n"));
    // Name lookups ignore case, so CONTENT-TYPE finds the stored Content-Type.
    QCOMPARE(head.value(QStringLiteral("CONTENT-TYPE")), QStringLiteral("y"));
    // An absent name gives a null string. This keeps it apart from a present empty value, such as
    // the one in the ": " row of parseResponse_data.
    QVERIFY(head.value(QStringLiteral("missing")).isNull());
    QCOMPARE(head.allValues(QStringLiteral("X-LIST")), QStringList({ "a", "b" }));
    QVERIFY(head.allValues(QStringLiteral("missing")).isEmpty());
    QVERIFY(head.hasKey(QStringLiteral("x-List")));
    // Names are not trimmed: a leading space is part of the name, so this one matches nothing.
    QVERIFY(!head.hasKey(QStringLiteral(" x-list")));

    // setValue replaces the value of the first matching pair and keeps that pair's stored
    // spelling. addValue appends a new pair with the spelling given, and setValue on an unknown
    // name appends it at the end, as the expected list shows.
    head.setValue(QStringLiteral("CONTENT-TYPE"), QStringLiteral("x"));
    head.addValue(QStringLiteral("x-list"), QStringLiteral("c"));
    head.setValue(QStringLiteral("New"), QStringLiteral("n"));
    QCOMPARE(head.values(), Pairs({ { "Content-Type", "x" }, { "X-List", "a" }, { "x-list", "b" }, { "x-list", "c" },
                                    { "New", "n" } }));
    // With several matches, value() returns the first one, here "a" from X-List.
    QCOMPARE(head.value(QStringLiteral("x-list")), QStringLiteral("a"));

    head.setContentType(QStringLiteral("text/plain"));
    QCOMPARE(head.value(QStringLiteral("Content-Type")), QStringLiteral("text/plain"));
    QVERIFY(!head.hasContentLength());
    // setContentLength appends its own lowercase content-length pair at the end of the list.
    head.setContentLength(42);
    QVERIFY(head.hasContentLength());
    QCOMPARE(head.values().last(), qMakePair(QStringLiteral("content-length"), QStringLiteral("42")));
}

void TestQHttpHeader::contentLength_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<uint>("length");

    QTest::newRow("five") << "5" << 5u;
    // 4294967295 is 2^32 - 1, the largest uint. One more, in the "too large" row, is expected to
    // give 0, as do the other unreadable values.
    QTest::newRow("largest") << "4294967295" << 4294967295u;
    QTest::newRow("negative") << "-1" << 0u;
    QTest::newRow("letters") << "abc" << 0u;
    QTest::newRow("too large") << "4294967296" << 0u;
    QTest::newRow("empty") << "" << 0u;
}

void TestQHttpHeader::contentLength()
{
    QFETCH(QString, value);
    QFETCH(uint, length);

    const QHttpResponseHeader head(QStringLiteral("HTTP/1.1 200 OK\r\nContent-Length: ") + value + "\r\n\r\n");
    // Every row, including those with unreadable lengths, leaves the head valid; only
    // contentLength() falls back to 0.
    QVERIFY(head.isValid());
    QCOMPARE(head.contentLength(), length);
}

void TestQHttpHeader::write_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");

    // An empty reason still leaves the space after the code in the written status line.
    QTest::newRow("response 101") << "response101" << "HTTP/1.1 101 \r\n\r\n";
    QTest::newRow("response with fields") << "response" << "HTTP/1.0 404 Not Found\r\nA: 1\r\nb: two\r\n\r\n";
    QTest::newRow("request") << "request" << "POST /p HTTP/1.1\r\nHost: h\r\ncontent-length: 5\r\n\r\n";
    // An invalid head writes only its start line. The field parsed before the broken line is left
    // out of the text even though values() still holds it.
    QTest::newRow("invalid request") << "invalidRequest" << "GET /x HTTP/1.1\r\n\r\n";
    // A default request head writes an empty method and an empty path, each still followed by a
    // space, and version 1.1.
    QTest::newRow("default request") << "defaultRequest" << "  HTTP/1.1\r\n\r\n";
}

void TestQHttpHeader::write()
{
    QFETCH(QString, kind);
    QFETCH(QString, expected);

    QString text;
    if (kind == QLatin1String("response101")) {
        QHttpResponseHeader head;
        // A default-constructed response head is invalid until setStatusLine gives it a status
        // line.
        QVERIFY(!head.isValid());
        head.setStatusLine(101, QString(), 1, 1);
        QVERIFY(head.isValid());
        text = head.toString();
    } else if (kind == QLatin1String("response")) {
        QHttpResponseHeader head(404, QStringLiteral("Not Found"), 1, 0);
        head.addValue(QStringLiteral("A"), QStringLiteral("1"));
        head.addValue(QStringLiteral("b"), QStringLiteral("two"));
        text = head.toString();
    } else if (kind == QLatin1String("request")) {
        // The two-argument constructor is expected to default to HTTP/1.1, as the expected text
        // shows.
        QHttpRequestHeader head(QStringLiteral("POST"), QStringLiteral("/p"));
        head.setValue(QStringLiteral("Host"), QStringLiteral("h"));
        // Fields are written in insertion order, so Host comes before the lowercase
        // content-length.
        head.setContentLength(5);
        text = head.toString();
    } else if (kind == QLatin1String("invalidRequest")) {
        const QHttpRequestHeader head(QStringLiteral("GET /x HTTP/1.1\r\nA: 1\r\nbroken\r\n"));
        QVERIFY(!head.isValid());
        // The pair before the line without a colon is kept, as in parseResponse_data.
        QCOMPARE(head.values().size(), 1);
        text = head.toString();
    } else {
        text = QHttpRequestHeader().toString();
    }
    QCOMPARE(text, expected);
}

// Copies own their records: changing one leaves the other as it was.
void TestQHttpHeader::copies()
{
    QHttpRequestHeader original(QStringLiteral("GET"), QStringLiteral("/a"));
    original.setValue(QStringLiteral("A"), QStringLiteral("1"));
    QHttpRequestHeader copy(original);
    copy.setValue(QStringLiteral("A"), QStringLiteral("2"));
    QCOMPARE(original.value(QStringLiteral("a")), QStringLiteral("1"));
    QCOMPARE(copy.value(QStringLiteral("a")), QStringLiteral("2"));

    QHttpResponseHeader invalid(QStringLiteral("garbage"));
    QVERIFY(!invalid.isValid());
    QHttpResponseHeader assigned(200, QStringLiteral("OK"));
    // Assigning from an invalid head carries its invalid state over, whatever the target held
    // before.
    assigned = invalid;
    QVERIFY(!assigned.isValid());
    // Changing the assigned head must not reach its source: invalid stays invalid afterwards.
    assigned.setStatusLine(500, QStringLiteral("Internal Server Error"), 1, 1);
    QVERIFY(!invalid.isValid());
    QCOMPARE(assigned.statusCode(), 500);
}

// No application object is created, since header parsing needs no event loop.
QTEST_APPLESS_MAIN(TestQHttpHeader)
#include "tst_qhttpheader.moc"
