// The ini settings store: line syntax, includes and include cycles, variables, enciphered files
// and values (checked against openssl's command line), and the store's flags.

#include "inisettings.h"
#include "kovsymetriccrypt.h"

#include "messagelog.h"
#include "settingssupport.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::MessageLog;

using FileMap = QMap<QString, QString>;
// Registers the map type with Qt's meta-type system so that QTest::addColumn and QFETCH can carry
// whole file sets and expected key/value sets as data columns; the alias is needed because the
// comma in QMap<QString, QString> would split the macro argument.
Q_DECLARE_METATYPE(FileMap)

namespace {

// Ignores both inputs and yields an empty array, so that any encipher or decipher through the
// store's hooks produces nothing; the failure test uses it to check what the store does with empty
// cipher output.
QByteArray failingCipher(const QByteArray &, const QByteArray &)
{
    return QByteArray();
}

// Keys are paths relative to the directory and may contain subdirectories, as "sub/b.ini" does;
// mkpath creates the missing parent directories before each file is written as UTF-8.
void writeFiles(const QString &p_qsDirectory, const FileMap &p_files)
{
    for (auto it = p_files.constBegin(); it != p_files.constEnd(); ++it) {
        const QString qsPath = p_qsDirectory + QLatin1Char('/') + it.key();
        QDir().mkpath(QFileInfo(qsPath).absolutePath());
        QVERIFY(TestSupport::writeFile(qsPath, it.value().toUtf8()));
    }
}

// Each of these anchored patterns is counted against the captured warning texts, and each test row
// states how many of each it expects.
const QString s_qsOpenWarning = QStringLiteral("^IniSettings::readFile\\(\\): file \".*\" could not be opened! 5$");
const QString s_qsCycleWarning = QStringLiteral("^IniSettings::parse\\(\\): include cycle, skipped \".*\"$");
// Only chain65.ini is named because it is the first file past the depth of 64; since it is never
// read, its own include of chain66.ini never produces a second warning.
const QString s_qsDepthWarning =
        QStringLiteral("^IniSettings::parse\\(\\): includes nested deeper than 64, skipped \".*/chain65\\.ini\"$");

// main.ini includes chain1.ini, which includes chain2.ini, and so on up to chainN.ini; each sets its own key.
FileMap includeChain(int p_iLength)
{
    // For example, includeChain(2) gives main.ini "k0=0" plus an include of chain1.ini, chain1.ini
    // "k1=1" plus an include of chain2.ini, and chain2.ini only "k2=2".
    FileMap files { { "main.ini", "k0=0\n#include(chain1.ini)\n" } };
    for (int i = 1; i <= p_iLength; ++i) {
        // The last file of the chain gets no include line, so the chain ends there.
        const QString qsInclude = i < p_iLength ? QStringLiteral("#include(chain%1.ini)\n").arg(i + 1) : QString();
        files.insert(QStringLiteral("chain%1.ini").arg(i), QStringLiteral("k%1=%1\n").arg(i) + qsInclude);
    }
    return files;
}

} // namespace

class TestIniSettings : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test function and clears the crypt hooks, which are set through the class
    // and not through an instance, so that hooks installed by one test never reach the next.
    void init();
    void lines_data();
    void lines();
    void instance();
    void plainFileWithDecryptHook();
    void encipheredFile();
    void encipheredValue();
    void setEncryptedValueFailures();
    void setValueAndFlags();
};

void TestIniSettings::init()
{
    IniSettings::setCryptFunctions(nullptr, nullptr);
}

void TestIniSettings::lines_data()
{
    QTest::addColumn<FileMap>("files");        // under a temporary directory; main.ini is read
    QTest::addColumn<bool>("skipIncludes");
    QTest::addColumn<FileMap>("expected");     // @KOVDIR@ and @TMPDIR@ stand for the variables' values
    QTest::addColumn<QStringList>("absent");
    QTest::addColumn<QString>("fileName");     // the store's file name afterwards, relative
    QTest::addColumn<int>("openWarnings");
    QTest::addColumn<int>("cycleWarnings");
    QTest::addColumn<int>("depthWarnings");

    // Defaults let most rows give only their name, files and expected values: nothing absent,
    // includes followed, main.ini as the final file name, and no warnings.
    const auto row = [](const char *p_pName, const FileMap &p_files, const FileMap &p_expected,
                        const QStringList &p_absent = QStringList(), bool p_bSkip = false,
                        const QString &p_qsFileName = QStringLiteral("main.ini"), int p_iOpen = 0, int p_iCycle = 0,
                        int p_iDepth = 0) {
        QTest::newRow(p_pName) << p_files << p_bSkip << p_expected << p_absent << p_qsFileName << p_iOpen << p_iCycle
                               << p_iDepth;
    };

    // "a # b" loses everything from the '#' on, and the remainder is trimmed, so the stored value
    // is "a".
    row("comment cut before the split", { { "main.ini", "key = a # b\n# whole line\n" } }, { { "key", "a" } });
    // Only the exact lower-case "#include(" at column zero counts as an include, so x.ini is never
    // read and "fromx" stays absent.
    row("indented and upper-case include are comments",
        { { "main.ini", "  #include(x.ini)\n#INCLUDE(x.ini)\nk=1\n" }, { "x.ini", "fromx=1\n" } }, { { "k", "1" } },
        { "fromx" });
    // A line starting with '=' stores nothing, unlike a blank before the '=', which the next row
    // stores under an empty key.
    row("equals first stores nothing", { { "main.ini", "=value\n" } }, {}, { "" });
    row("blank before equals: empty key", { { "main.ini", " =value\n" } }, { { "", "value" } });
    // "e=" creates no key because an empty value does not create one, while "k=" empties the
    // existing "k"; a line without '=' is dropped.
    row("empty value", { { "main.ini", "e=\nk=text\nk=\nno equals here\n" } }, { { "k", "" } },
        { "e", "no equals here" });
    row("later line wins", { { "main.ini", "k=1\nk=2\n" } }, { { "k", "2" } });
    // The first line is trimmed before the backslash, the lines are joined with '\n', and the
    // final line keeps its spaces, giving "1\n  2  ".
    row("last continuation line untrimmed", { { "main.ini", "a=1 \\\n  2  \n" } }, { { "a", "1\n  2  " } });
    row("middle continuation lines trimmed", { { "main.ini", "a=1\\\n 2 \\\n3\nb=4\n" } },
        { { "a", "1\n2\n3" }, { "b", "4" } });
    // The comment is cut first, and the remaining "2 " keeps its trailing blank because it is the
    // final continuation line.
    row("comment cut in a continuation line", { { "main.ini", "a=1\\\n2 # note\n" } }, { { "a", "1\n2 " } });
    // A backslash on the last line leaves "b" unfinished, so it is never stored.
    row("open continuation at the end is dropped", { { "main.ini", "a=1\nb=2\\\n" } }, { { "a", "1" } }, { "b" });
    row("CR LF line ends", { { "main.ini", "a=1\r\nb=x \\\r\ny\r\n" } }, { { "a", "1" }, { "b", "x\ny" } });
    row("UTF-8", { { "main.ini", "ime = Žužemberk čšž\n" } }, { { "ime", "Žužemberk čšž" } });
    // Only the upper-case $KOVDIR and $TMPDIR are replaced; the test's own values for them are
    // worked out in lines().
    row("variables", { { "main.ini", "k=$KOVDIR/bin;$TMPDIR;$kovdir\n" } }, { { "k", "@KOVDIR@/bin;@TMPDIR@;$kovdir" } });
    // Variables are replaced only in the first line of a continued value, so "y$TMPDIR" is kept as
    // written.
    row("continuation line keeps variables as written", { { "main.ini", "dir=$TMPDIR/x\\\ny$TMPDIR\n" } },
        { { "dir", "@TMPDIR@/x\ny$TMPDIR" } });
    // The included keys land at the include's position: "a" is overwritten by inc.ini, while
    // "b=main" comes after the include and wins again; text after the closing parenthesis is
    // ignored.
    row("include stored where it stands",
        { { "main.ini", "a=main\n#include(inc.ini) (shared)\nb=main\n" }, { "inc.ini", "a=inc\nb=inc\nc=inc\n" } },
        { { "a", "inc" }, { "b", "main" }, { "c", "inc" } }, {}, false, "inc.ini");
    // After sub/b.ini has been read, "c.ini" resolves beside it to sub/c.ini, so "c" is "sub" and
    // the top-level c.ini is never read.
    row("relative include beside the file read last",
        { { "main.ini", "#include(sub/b.ini)\n#include(c.ini)\n" }, { "sub/b.ini", "b=1\n" },
          { "sub/c.ini", "c=sub\n" }, { "c.ini", "c=top\n" } },
        { { "b", "1" }, { "c", "sub" } }, {}, false, "sub/c.ini");
    // A missing include is skipped with an open warning, and reading goes on to "b=2".
    row("missing include", { { "main.ini", "a=1\n#include(missing.ini)\nb=2\n" } }, { { "a", "1" }, { "b", "2" } },
        {}, false, "main.ini", 1);
    row("malformed include lines", { { "main.ini", "#include x.ini\n#include(x.ini\nk=1\n" }, { "x.ini", "x=1\n" } },
        { { "k", "1" } }, { "x", "#include x.ini", "#include(x.ini" });
    row("skip includes", { { "main.ini", "#include(x.ini)\nk=1\n" }, { "x.ini", "x=1\n" } }, { { "k", "1" } },
        { "x", "#include(x.ini)" }, true);
    // The include line interrupts the continuation without becoming part of it, so "a" is "1\n2"
    // and x.ini is still read.
    row("include inside a continuation", { { "main.ini", "a=1\\\n#include(x.ini)\n2\n" }, { "x.ini", "x=1\n" } },
        { { "a", "1\n2" }, { "x", "1" } }, {}, false, "x.ini");
    // "main.ini" and "./main.ini" both name the file being read, so each gives one cycle warning.
    row("file includes itself", { { "main.ini", "a=1\n#include(main.ini)\n#include(./main.ini)\nb=2\n" } },
        { { "a", "1" }, { "b", "2" } }, {}, false, "main.ini", 0, 2);
    // y.ini includes both main.ini and x.ini, which are still open further up, hence two cycle
    // warnings.
    row("cycle through other files",
        { { "main.ini", "m=1\n#include(x.ini)\n" }, { "x.ini", "x=1\n#include(y.ini)\n" },
          { "y.ini", "y=1\n#include(main.ini)\n#include(x.ini)\n" } },
        { { "m", "1" }, { "x", "1" }, { "y", "1" } }, {}, false, "y.ini", 0, 2);
    // d.ini is read once under x.ini and once under y.ini, but never inside itself, so there is no
    // warning.
    row("same file twice is no cycle",
        { { "main.ini", "#include(x.ini)\n#include(y.ini)\n" }, { "x.ini", "#include(d.ini)\nx=1\n" },
          { "y.ini", "#include(d.ini)\ny=1\n" }, { "d.ini", "d=1\n" } },
        { { "x", "1" }, { "y", "1" }, { "d", "1" } }, {}, false, "d.ini");
    row("include chain 64 deep", includeChain(64), { { "k1", "1" }, { "k64", "64" } }, {}, false, "chain64.ini");
    // With 70 files, chain65.ini to chain70.ini go unread and the last file read is chain64.ini.
    row("include chain deeper than 64", includeChain(70), { { "k0", "0" }, { "k64", "64" } }, { "k65", "k66", "k70" },
        false, "chain64.ini", 0, 0, 1);
}

void TestIniSettings::lines()
{
    QFETCH(FileMap, files);
    QFETCH(bool, skipIncludes);
    QFETCH(FileMap, expected);
    QFETCH(QStringList, absent);
    QFETCH(QString, fileName);
    QFETCH(int, openWarnings);
    QFETCH(int, cycleWarnings);
    QFETCH(int, depthWarnings);

    QTemporaryDir directory;
    writeFiles(directory.path(), files);
    // The expected $KOVDIR is the parent of the test binary's directory, and the expected $TMPDIR
    // is the system temporary path plus "/tempkovclient".
    const QString qsKovDir = QFileInfo(QCoreApplication::applicationDirPath()).absolutePath();
    const QString qsTmpDir = QDir::tempPath() + QStringLiteral("/tempkovclient");

    IniSettings settings;
    // The capture starts after the store is built, so it holds only the warnings from the read.
    MessageLog capture;
    QVERIFY(settings.readFromFile(directory.filePath(QStringLiteral("main.ini")), skipIncludes));
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        bool bFound = false;
        const QString qsValue = settings.value(it.key(), &bFound);
        QVERIFY2(bFound, qPrintable(it.key()));
        QCOMPARE(qsValue, QString(it.value()).replace("@KOVDIR@", qsKovDir).replace("@TMPDIR@", qsTmpDir));
    }
    for (const QString &key : absent) {
        // bFound is preset to true so that the check proves value() sets it to false for a missing
        // key.
        bool bFound = true;
        QVERIFY(settings.value(key, &bFound).isEmpty());
        QVERIFY2(!bFound, qPrintable(key));
    }
    // Canonical paths compare the real files, whatever spelling the store kept, such as
    // "sub/./c.ini" or a temporary directory reached through a symbolic link.
    QCOMPARE(QFileInfo(settings.fileName()).canonicalFilePath(), QFileInfo(directory.filePath(fileName)).canonicalFilePath());
    QCOMPARE(capture.countMatching(QtWarningMsg, s_qsOpenWarning), openWarnings);
    // Every failed open also produces one readFromFile failure warning, which is why the total
    // counts two warnings per open failure.
    QCOMPARE(capture.countMatching(QtWarningMsg, QStringLiteral("^IniSettings::readFromFile\\(\\): failed to read from ")),
             openWarnings);
    QCOMPARE(capture.countMatching(QtWarningMsg, s_qsCycleWarning), cycleWarnings);
    QCOMPARE(capture.countMatching(QtWarningMsg, s_qsDepthWarning), depthWarnings);
    QCOMPARE(capture.texts(QtWarningMsg).size(), 2 * openWarnings + cycleWarnings + depthWarnings);
    QVERIFY(settings.isLoaded());
    // A fresh read leaves the store loaded but unmodified, whatever warnings came along the way.
    QVERIFY(!settings.isModified());
}

void TestIniSettings::instance()
{
    IniSettings *pInstance = IniSettings::instance();
    QVERIFY(pInstance);
    // A second call yields the same pointer as the first.
    QCOMPARE(IniSettings::instance(), pInstance);
}

// A file that cannot be read changes nothing; a plain file passes the decrypt hook as it stands.
void TestIniSettings::plainFileWithDecryptHook()
{
    QTemporaryDir directory;
    writeFiles(directory.path(), { { "plain.ini", "password = plain text\n" } });
    IniSettings::setCryptFunctions(KOVSymetricCrypt::encrypt, KOVSymetricCrypt::decrypt);

    IniSettings settings;
    {
        MessageLog capture;
        QVERIFY(!settings.readFromFile(directory.filePath(QStringLiteral("missing.ini")), false));
        // A directory fails just as a missing file does, with the same open warning, and neither
        // failure sets a file name or the loaded flag.
        QVERIFY(!settings.readFromFile(directory.path(), false));
        QCOMPARE(capture.countMatching(QtWarningMsg, s_qsOpenWarning), 2);
        QVERIFY(settings.fileName().isEmpty());
        QVERIFY(!settings.isLoaded());
    }
    QVERIFY(settings.readFromFile(directory.filePath(QStringLiteral("plain.ini")), false));
    QCOMPARE(settings.value(QStringLiteral("password")), QStringLiteral("plain text"));
    // With the decrypt hook installed, plain stored text still comes back as it stands.
    QCOMPARE(settings.encryptedValue(QStringLiteral("password")), QStringLiteral("plain text"));
    bool bFound = true;
    QVERIFY(settings.encryptedValue(QStringLiteral("nothing"), &bFound).isEmpty());
    QVERIFY(!bFound);
}

// A whole file enciphered by openssl reads like the plain one, includes and all.
void TestIniSettings::encipheredFile()
{
    QTemporaryDir directory;
    const QByteArray qbaPlain = QStringLiteral("# program settings\ngsPath = /usr/bin/gs\nnote=Čuk \\\n  na palici\n"
                                               "#include(more.ini)\n")
                                        .toUtf8();
    // With false as the third argument, openssl enciphers the text with the program's default key;
    // the later call with true deciphers.
    const QByteArray qbaCipher = TestSupport::opensslBlowfish(qbaPlain, KOVSymetricCrypt::defaultKey(), false);
    QVERIFY(!qbaCipher.isEmpty());
    // The program's own hooks must match openssl byte for byte in both directions.
    QCOMPARE(KOVSymetricCrypt::encrypt(qbaPlain), qbaCipher);
    QCOMPARE(KOVSymetricCrypt::decrypt(qbaCipher), qbaPlain);
    QVERIFY(TestSupport::writeFile(directory.filePath(QStringLiteral("main.ini")), qbaCipher));
    // The included file stays plain while main.ini is enciphered, and both must read.
    writeFiles(directory.path(), { { "more.ini", "more=yes\n" } });

    IniSettings::setCryptFunctions(KOVSymetricCrypt::encrypt, KOVSymetricCrypt::decrypt);
    IniSettings settings;
    QVERIFY(settings.readFromFile(directory.filePath(QStringLiteral("main.ini")), false));
    QCOMPARE(settings.value(QStringLiteral("gsPath")), QStringLiteral("/usr/bin/gs"));
    QCOMPARE(settings.value(QStringLiteral("note")), QStringLiteral("Čuk\n  na palici"));
    QCOMPARE(settings.value(QStringLiteral("more")), QStringLiteral("yes"));
}

// A single value: Base64 of the cipher output, as openssl writes it.
void TestIniSettings::encipheredValue()
{
    const QString qsSecret = QStringLiteral("tajno geslo Žan=42");
    const QByteArray qbaBase64 =
            TestSupport::opensslBlowfish(qsSecret.toUtf8(), KOVSymetricCrypt::defaultKey(), false, true).trimmed();
    QVERIFY(!qbaBase64.isEmpty());
    QTemporaryDir directory;
    writeFiles(directory.path(), { { "client.ini", "password=" + QString::fromLatin1(qbaBase64) + "\n" } });

    IniSettings settings;
    QVERIFY(settings.readFromFile(directory.filePath(QStringLiteral("client.ini")), false));
    // With no hooks installed, because init() cleared them, encryptedValue returns the stored
    // Base64 text unchanged.
    QCOMPARE(settings.encryptedValue(QStringLiteral("password")), QString::fromLatin1(qbaBase64));

    IniSettings::setCryptFunctions(KOVSymetricCrypt::encrypt, KOVSymetricCrypt::decrypt);
    bool bFound = false;
    QCOMPARE(settings.encryptedValue(QStringLiteral("password"), &bFound), qsSecret);
    QVERIFY(bFound);
    QVERIFY(settings.setEncryptedValue(QStringLiteral("again"), qsSecret));
    // Enciphering the same secret again must give exactly openssl's Base64, so the stored text
    // matches on every run.
    QCOMPARE(settings.value(QStringLiteral("again")).toLatin1(), qbaBase64);
    // The trimmed line end is put back before openssl decodes the Base64 and deciphers it.
    QCOMPARE(TestSupport::opensslBlowfish(qbaBase64 + '\n', KOVSymetricCrypt::defaultKey(), true, true), qsSecret.toUtf8());
}

void TestIniSettings::setEncryptedValueFailures()
{
    IniSettings settings;
    settings.setValue(QStringLiteral("password"), QStringLiteral("old"));
    {
        MessageLog capture;
        // Without an encrypt hook, both calls fail with the same warning, the existing value is
        // kept and no new key is created.
        QVERIFY(!settings.setEncryptedValue(QStringLiteral("password"), QStringLiteral("new")));
        QVERIFY(!settings.setEncryptedValue(QStringLiteral("other"), QStringLiteral("new")));
        QCOMPARE(capture.countMatching(QtWarningMsg,
                                       QStringLiteral("^IniSettings::setEncryptedValue: no encryp function!!!$")),
                 2);
    }
    QCOMPARE(settings.value(QStringLiteral("password")), QStringLiteral("old"));
    bool bFound = true;
    settings.value(QStringLiteral("other"), &bFound);
    QVERIFY(!bFound);

    // A cipher that yields nothing for a real value is a failure, not an empty value.
    IniSettings::setCryptFunctions(failingCipher, failingCipher);
    {
        MessageLog capture;
        QVERIFY(!settings.setEncryptedValue(QStringLiteral("password"), QStringLiteral("new")));
        QCOMPARE(capture.countMatching(QtWarningMsg, QStringLiteral("^IniSettings::setEncryptedValue: encryption failed")),
                 1);
    }
    QCOMPARE(settings.value(QStringLiteral("password")), QStringLiteral("old"));
    // The test expects the stored text back unchanged when the decrypt hook yields nothing.
    QCOMPARE(settings.encryptedValue(QStringLiteral("password")), QStringLiteral("old"));
    // An empty plain value succeeds even with the failing cipher and stores an empty value under
    // the existing key.
    QVERIFY(settings.setEncryptedValue(QStringLiteral("password"), QString()));
    QCOMPARE(settings.value(QStringLiteral("password"), &bFound), QString());
    QVERIFY(bFound);
}

void TestIniSettings::setValueAndFlags()
{
    IniSettings settings;
    QVERIFY(!settings.isLoaded());
    QVERIFY(!settings.isModified());

    // An empty value for a key that does not exist creates no key and does not set the modified
    // flag.
    settings.setValue(QStringLiteral("absent"), QString());
    bool bFound = true;
    settings.value(QStringLiteral("absent"), &bFound);
    QVERIFY(!bFound);
    QVERIFY(!settings.isModified());

    settings.setValue(QStringLiteral("n"), 42);
    settings.setValue(QStringLiteral("yes"), true);
    settings.setValue(QStringLiteral("no"), false);
    QCOMPARE(settings.value(QStringLiteral("n")), QStringLiteral("42"));
    QCOMPARE(settings.value(QStringLiteral("yes")), QStringLiteral("true"));
    QCOMPARE(settings.value(QStringLiteral("no")), QStringLiteral("false"));
    QVERIFY(settings.isModified());

    // parse() sets the loaded flag and clears the modified flag, but keeps the keys already set,
    // since "n" is still "42" afterwards.
    QVERIFY(settings.parse("k=1\n", false));
    QVERIFY(settings.isLoaded());
    QVERIFY(!settings.isModified());
    // Storing the text "1" that the key already holds is not counted as a change.
    settings.setValue(QStringLiteral("k"), 1);
    QVERIFY(!settings.isModified());
    settings.setValue(QStringLiteral("K"), 1);
    QVERIFY(settings.isModified());
    QCOMPARE(settings.value(QStringLiteral("n")), QStringLiteral("42"));
    // Keys compare with regard to case and come in key order; the absent one was never created.
    QCOMPARE(settings.keys(), QStringList({ "K", "k", "n", "no", "yes" }));
}

// Provides main() with a QCoreApplication and no GUI, which applicationDirPath() needs in lines().
QTEST_GUILESS_MAIN(TestIniSettings)
#include "tst_inisettings.moc"
