// The table-driven command-line parser and its usage texts.

#include "commandline.h"

#include <QGuiApplication>
#include <QMetaType>
#include <QTemporaryFile>
#include <QTextDocument>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

namespace {

// Runs p_function with standard output redirected into a file and returns what it wrote.
template <typename Function>
QByteArray captureStdout(Function p_function)
{
    // The temporary file is removed when capture goes out of scope, which happens only after its
    // contents have been read back.
    QTemporaryFile capture;
    capture.open();
    // Flushing first keeps output that was buffered before the call out of the capture.
    std::fflush(stdout);
    // The duplicate keeps the original stdout open so that dup2 can put it back afterwards.
    const int saved = dup(fileno(stdout));
    dup2(capture.handle(), fileno(stdout));
    p_function();
    // Flushed again before restoring, so everything the function printed through stdio reaches the
    // file.
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    capture.seek(0);
    return capture.readAll();
}

// One field per value type the parser handles, each bound by makeOptions to one option.
struct Targets
{
    QString format;
    int port = 0;
    bool debug = false;
    qint64 big = 0;
    double ratio = 0;
    QStringList list;
    quint16 small = 0;
};

CommandLineOptionList makeOptions(Targets &p_targets)
{
    // The entry without names separates groups in the usage, which consoleLayout shows as a blank
    // line; help has no target variable.
    return {
        { { "format" }, "output format", QMetaType::QString, &p_targets.format },
        { { "port" }, "port to connect to", QMetaType::Int, &p_targets.port },
        { {}, QString(), QMetaType::UnknownType, nullptr },
        { { "debug", "d" }, "debug mode", QMetaType::Bool, &p_targets.debug },
        { { "big" }, "64-bit value", QMetaType::LongLong, &p_targets.big },
        { { "ratio" }, "a double", QMetaType::Double, &p_targets.ratio },
        { { "item" }, "list of items", QMetaType::QStringList, &p_targets.list },
        { { "small" }, "16-bit value", QMetaType::UShort, &p_targets.small },
        { { "help", "h" }, "shows this help", QMetaType::UnknownType, nullptr },
    };
}

struct Parse
{
    bool ok = false;
    QByteArray usage;
    Targets targets;
    QVariantMap parsed;
};

Parse parse(const QStringList &p_qslArguments, int p_iFlags, const QVariantMap &p_defaults = QVariantMap(),
            const QStringList &p_qslAccepted = QStringList())
{
    Parse result;
    const CommandLineOptionList options = makeOptions(result.targets);
    // storage owns the bytes that argv points into, so it must outlive the parse; argv[0] is
    // 'prog', the name the usage prints.
    QList<QByteArray> storage { "prog" };
    for (const QString &argument : p_qslArguments)
        storage << argument.toLocal8Bit();
    QVector<char *> argv;
    for (QByteArray &argument : storage)
        argv << argument.data();
    // Everything the parser prints, errors and usage alike, ends up in result.usage.
    result.usage = captureStdout([&] {
        result.ok = parseCommandLineOptions(argv.size(), argv.data(), options, p_qslAccepted, p_defaults,
                                            Qt::CaseSensitive, nullptr, p_iFlags, &result.parsed);
    });
    return result;
}

// All three report flags: stray arguments, unknown options and missing values each produce a
// message before the usage.
const int s_iReportAll = CommandLineFlagReportStray | CommandLineFlagReportUnknown | CommandLineFlagReportMissing;

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void rejected_data();
    void rejected();
    void values();
    void defaultsAndAcceptedNames();
    void continueFlags();
    void richTextShowsEveryCharacter();
    void consoleLayout();
};

void TestCommandLine::rejected_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    // An empty message marks help requests, which print the usage alone.
    QTest::newRow("missing value") << QStringList { "-format" } << "Missing parameter for option -format";
    QTest::newRow("missing value, slash") << QStringList { "-debug", "/port" } << "Missing parameter for option /port";
    QTest::newRow("help") << QStringList { "-help" } << QString();
    QTest::newRow("--help") << QStringList { "--help" } << QString();
    QTest::newRow("/help") << QStringList { "/help" } << QString();
    QTest::newRow("-h") << QStringList { "-h" } << QString();
    QTest::newRow("--h") << QStringList { "--h" } << QString();
    QTest::newRow("/h") << QStringList { "/h" } << QString();
    QTest::newRow("help after valid") << QStringList { "-debug", "-help", "-format", "pdf" } << QString();
    // Names match case-sensitively, and only after one of the prefixes -, -- or /; an argument
    // starting with / that is no option name is unknown, while one without any prefix is stray.
    QTest::newRow("capital name") << QStringList { "-Help" } << "Unknown option '-Help'";
    QTest::newRow("hyphen alone") << QStringList { "-" } << "Unknown option '-'";
    QTest::newRow("three hyphens") << QStringList { "---format", "pdf" } << "Unknown option '---format'";
    QTest::newRow("absolute path") << QStringList { "/tmp/job.ps" } << "Unknown option '/tmp/job.ps'";
    QTest::newRow("stray") << QStringList { "job.ps" } << "Unknown option job.ps (options start with prefix -, -- or /)";
    QTest::newRow("stray after value") << QStringList { "-format", "pdf", "a b.ps" }
                                       << "Unknown option a b.ps (options start with prefix -, -- or /)";
}

void TestCommandLine::rejected()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    // With reporting on, an error prints the message, a blank line and then the usage; help prints
    // only the usage.
    const Parse result = parse(arguments, s_iReportAll);
    QVERIFY(!result.ok);
    const QString usage = QString::fromLocal8Bit(result.usage);
    if (message.isEmpty())
        QVERIFY2(usage.startsWith(QLatin1String("Usage: prog <options>\n")), qPrintable(usage));
    else
        QVERIFY2(usage.startsWith(message + QStringLiteral("\n\nUsage: prog <options>\n")), qPrintable(usage));

    // Without the report flags the parse fails just the same, silently (help is always shown).
    const Parse silent = parse(arguments, 0);
    QVERIFY(!silent.ok);
    // Without reporting, only the help rows, those with an empty message, print anything.
    QCOMPARE(silent.usage.isEmpty(), !message.isEmpty());
}

void TestCommandLine::values()
{
    // -port takes the next argument, -debug, as its value whatever it looks like, so debug is
    // never set; format is given twice and the last value wins, and each -item appends, even the
    // dash value -b.
    const Parse result = parse({ "-port", "-debug", "--format", "pdf", "/format", "tiff", "-big", "12345678901",
                                 "-ratio", "2.5", "-item", "a", "-item", "-b", "-small", "70000" },
                               s_iReportAll);
    QVERIFY(result.ok);
    QVERIFY(result.usage.isEmpty());
    QCOMPARE(result.targets.port, 0);       // "-debug" was taken as the port's value
    QCOMPARE(result.targets.debug, false);
    QCOMPARE(result.targets.format, QStringLiteral("tiff"));
    QCOMPARE(result.targets.big, Q_INT64_C(12345678901));
    QCOMPARE(result.targets.ratio, 2.5);
    QCOMPARE(result.targets.list, QStringList({ "a", "-b" }));
    QCOMPARE(result.targets.small, quint16(0));   // out of range
    QCOMPARE(result.parsed.value("item").toStringList(), QStringList({ "a", "-b" }));

    // A non-numeric ratio leaves 0.0 without failing the parse; 65535 is the largest value that
    // fits the quint16.
    const Parse flags = parse({ "-d", "-port", "9045", "-small", "65535", "-ratio", "x" }, s_iReportAll);
    QVERIFY(flags.ok);
    QVERIFY(flags.targets.debug);
    QCOMPARE(flags.targets.port, 9045);
    QCOMPARE(flags.targets.small, quint16(65535));
    QCOMPARE(flags.targets.ratio, 0.0);
    // The parsed map holds an entry under every name of an option, and its values are the strings
    // as given rather than converted.
    QCOMPARE(flags.parsed.value("debug"), QVariant(true));
    QCOMPARE(flags.parsed.value("d"), QVariant(true));
    QCOMPARE(flags.parsed.value("port"), QVariant(QStringLiteral("9045")));
}

void TestCommandLine::defaultsAndAcceptedNames()
{
    const QVariantMap defaults { { "format", "pdf" }, { "port", "80" } };
    // 'unknown' is in the accepted list, so -unknown is not reported; a missing value is filled
    // from the defaults map, which gives values as strings.
    const Parse result = parse({ "-format", "-debug", "-unknown", "-port" }, s_iReportAll, defaults, { "unknown" });
    QVERIFY(result.ok);
    QCOMPARE(result.targets.format, QStringLiteral("pdf"));   // next argument is an option: default
    QVERIFY(result.targets.debug);
    QCOMPARE(result.targets.port, 80);                        // last argument: default

    const Parse value = parse({ "-format", "tiff" }, s_iReportAll, defaults);
    QCOMPARE(value.targets.format, QStringLiteral("tiff"));
}

void TestCommandLine::continueFlags()
{
    // With ContinueAfterError, both the stray job.ps and the unknown -nope print a message and the
    // usage, giving two usages, and parsing goes on to set format.
    const Parse afterError = parse({ "job.ps", "-nope", "-format", "pdf" },
                                   s_iReportAll | CommandLineFlagContinueAfterError);
    QVERIFY(afterError.ok);
    QCOMPARE(afterError.targets.format, QStringLiteral("pdf"));
    QCOMPARE(afterError.usage.count("Usage: prog"), 2);

    // ContinueAfterHelp prints the usage and keeps parsing, so later options still take effect and
    // the parse succeeds.
    const Parse afterHelp = parse({ "-h", "-debug" }, s_iReportAll | CommandLineFlagContinueAfterHelp);
    QVERIFY(afterHelp.ok);
    QVERIFY(afterHelp.targets.debug);

    // A missing value fails even when errors may be passed over.
    QVERIFY(!parse({ "-port" }, s_iReportAll | CommandLineFlagContinueAfterError).ok);
}

void TestCommandLine::richTextShowsEveryCharacter()
{
    int value = 0;
    const CommandLineOptionList options {
        { { "encoded" }, "numbers are encoded: 0<->A, 1<->B & so on", QMetaType::Bool, &value },
        { {}, QString(), QMetaType::UnknownType, nullptr },
        { { "help", "h" }, "shows this help", QMetaType::UnknownType, nullptr },
    };
    // g_qsArgv0 supplies the program name in the usage; the angle brackets in it test escaping as
    // well.
    g_qsArgv0 = QStringLiteral("spool<grab>");
    QTextDocument document;
    // Converting the HTML back to plain text shows whether <, > and & were escaped, since
    // unescaped ones would be taken as markup and vanish or change the text.
    document.setHtml(usageRichText(options, QStringLiteral("Unknown option '<x>'"), nullptr));
    const QString shown = document.toPlainText();
    QVERIFY2(shown.contains(QLatin1String("Unknown option '<x>'")), qPrintable(shown));
    QVERIFY2(shown.contains(QLatin1String("Usage: spool<grab> <options>")), qPrintable(shown));
    QVERIFY2(shown.contains(QLatin1String("numbers are encoded: 0<->A, 1<->B & so on")), qPrintable(shown));
    QVERIFY2(shown.contains(QLatin1String("-help, -h")), qPrintable(shown));
}

void TestCommandLine::consoleLayout()
{
    int value = 0;
    const CommandLineOptionList options {
        { { "format" }, "output format", QMetaType::QString, &value },
        { {}, QString(), QMetaType::UnknownType, nullptr },
        { { "help", "h" }, "shows %1 help", QMetaType::UnknownType, nullptr },
    };
    g_qsArgv0 = QStringLiteral("prog");
    // The provider's text fills %1 in an option's description, so 'shows %1 help' becomes 'shows
    // this help'.
    const UsageTextProvider provider = [](const CommandLineOption &p_option) {
        return p_option.names.first() == QLatin1String("help") ? QStringLiteral("this") : QString();
    };
    const QByteArray printed = captureStdout([&] { printUsage(options, QStringLiteral("Oops"), provider); });
    // Names are padded to the widest entry, '-help, -h', so the colons line up; the separator
    // prints an empty line.
    QCOMPARE(QString::fromLocal8Bit(printed), QStringLiteral("Oops\n\n"
                                                             "Usage: prog <options>\n"
                                                             "Options:\n"
                                                             " -format   : output format\n"
                                                             "\n"
                                                             " -help, -h : shows this help\n"));
}

// A GUI application without widgets: text documents work, and the usage goes to standard output.
int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    TestCommandLine test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_commandline.moc"
