// Header value lists over one head: splitting, trimming, case-blind matching and ownership.

#include "httpheader.h"
#include "qhttpheader.h"

#include <QtTest>

// Data-driven cases for HttpHeader over a parsed head: values() splits on every comma, quotes
// included, trims each piece and drops empty ones, while value() gives the field's text as it
// stands.
class TestHttpHeader : public QObject
{
    Q_OBJECT

private slots:
    void values_data();
    void values();
    void hasValue_data();
    void hasValue();
    void ownership();
};

void TestHttpHeader::values_data()
{
    QTest::addColumn<QStringList>("fields");   // "key: value" lines of the head
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("value");

    QTest::newRow("list") << QStringList { "Connection: keep-alive, Upgrade" } << "connection"
                          << QStringList { "keep-alive", "Upgrade" } << "keep-alive, Upgrade";
    // values() joins both fields in order, but value() gives only the first field's text. The
    // space before the comma in "x=1 ,c" is trimmed, while the one inside "b; x=1" stays.
    QTest::newRow("two fields, trimmed at the ends only")
            << QStringList { "Sec-WebSocket-Extensions: a", "Sec-WebSocket-Extensions: b; x=1 ,c" }
            << "Sec-WebSocket-Extensions" << QStringList { "a", "b; x=1", "c" } << "a";
    // Pieces that are empty or only white space are dropped, so five pieces leave one.
    QTest::newRow("empty pieces dropped") << QStringList { "X: , ,a,," } << "X" << QStringList { "a" } << ", ,a,,";
    // An empty field gives an empty but non-null string; a missing field gives a null one, and
    // values() checks that difference with isNull.
    QTest::newRow("empty value") << QStringList { "X:" } << "X" << QStringList() << "";
    QTest::newRow("quotes do not protect commas") << QStringList { "X: \"a,b\"" } << "X"
                                                  << QStringList { "\"a", "b\"" } << "\"a,b\"";
    QTest::newRow("missing field") << QStringList { "Y: 1" } << "X" << QStringList() << QString();
}

void TestHttpHeader::values()
{
    QFETCH(QStringList, fields);
    QFETCH(QString, key);
    QFETCH(QStringList, values);
    QFETCH(QString, value);

    // The status line is there only so the head parses. The fields are joined with CR LF and ended
    // by the empty line.
    QHttpResponseHeader response(QStringLiteral("HTTP/1.1 101 x\r\n") + fields.join(QStringLiteral("\r\n")) + "\r\n\r\n");
    // With false the wrapper does not take over the response, which this stack frame still owns.
    const HttpHeader head(&response, false);
    QCOMPARE(head.values(key), values);
    QCOMPARE(head.value(key), value);
    QCOMPARE(head.value(key).isNull(), value.isNull());
}

void TestHttpHeader::hasValue_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<bool>("found");

    // Matching ignores case but compares whole list elements. The argument is not trimmed, and a
    // prefix of a longer element does not count.
    QTest::newRow("other case") << "Connection: keep-alive, Upgrade" << "upgrade" << true;
    QTest::newRow("argument not trimmed") << "Connection: Upgrade" << " Upgrade" << false;
    QTest::newRow("no part of a longer element") << "Connection: Upgrade2" << "Upgrade" << false;
    QTest::newRow("missing") << "Other: Upgrade" << "Upgrade" << false;
}

void TestHttpHeader::hasValue()
{
    QFETCH(QString, field);
    QFETCH(QString, wanted);
    QFETCH(bool, found);

    QHttpRequestHeader request(QStringLiteral("GET / HTTP/1.1\r\n") + field + "\r\n\r\n");
    // Built from the request by value, so the wrapper reads its own copy, as ownership() checks.
    const HttpHeader head(request);
    QCOMPARE(head.hasValue(QStringLiteral("Connection"), wanted), found);
}

void TestHttpHeader::ownership()
{
    // A wrapper of a head it does not own reads the head's later changes and leaves it usable.
    QHttpRequestHeader request(QStringLiteral("GET"), QStringLiteral("/"), 1, 0);
    {
        const HttpHeader head(&request, false);
        QCOMPARE(head.values(QStringLiteral("Upgrade")), QStringList());
        // The value is added after the wrapper was built. The next values() call sees it, so the
        // wrapper reads through the pointer and holds no snapshot.
        request.addValue(QStringLiteral("Upgrade"), QStringLiteral("websocket"));
        QCOMPARE(head.values(QStringLiteral("Upgrade")), QStringList { "websocket" });
        QCOMPARE(head.majorVersion(), 1);
        QCOMPARE(head.minorVersion(), 0);
    }
    // Once the non-owning wrapper's scope has ended, the request is still usable and keeps its
    // value.
    QCOMPARE(request.value(QStringLiteral("Upgrade")), QStringLiteral("websocket"));

    // A wrapper of a request head reads its own copy.
    const HttpHeader copy(request);
    // A change to the original after the copy was taken must not reach the copy.
    request.setValue(QStringLiteral("Upgrade"), QStringLiteral("h2c"));
    QCOMPARE(copy.value(QStringLiteral("Upgrade")), QStringLiteral("websocket"));
    QCOMPARE(copy.minorVersion(), 0);
}

QTEST_GUILESS_MAIN(TestHttpHeader)
#include "tst_httpheader.moc"
