// Delivery to the Dokarta client program: the real spoolgrab converts a PostScript job with
// Ghostscript and posts it to the Dokarta stand-in, over the local connection of the user's session
// (the output path in the request path) or over TCP (the file as body). Every run starts at once in
// initTestCase; the test functions check them.

#include "jobrun.h"
#include "peers/peerprocess.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QHostInfo>
#include <QJsonArray>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using TestSupport::JobRun;
using TestSupport::ProgramRun;

namespace {

// Every local connection name starts with this prefix, followed by the user name in lower case
// with blanks as underscores, and optionally by "_" and the session id. For example, "Jan Novak"
// in session 7 gives kov_printer_local_connection_jan_novak_7.
const QString s_qsPrefix = QStringLiteral("kov_printer_local_connection_");
// The exact text that every failed delivery must write to standard error and to the log;
// failures() looks for the transport's reason on the line right after it.
const QString s_qsFailure = QStringLiteral(
        "Napaka pri povezovanju s programom Dokarta.\nPreverite ali imate zagnan program Dokarta.\n");

// A socket file that nothing listens on any more, as a crashed client leaves behind.
bool makeStaleSocket(const QString &p_qsPath)
{
    // Any failure before bind returns false without leaving a file, so the caller's QVERIFY stops
    // the whole test case.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(p_qsPath);
    // qstrncpy always terminates the string, so a path longer than sun_path is cut rather than
    // overrunning the buffer.
    qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
    // Both bind and listen must succeed; closing the descriptor afterwards leaves the socket file
    // on disk with no listener, so a later connect is refused.
    const bool bBound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    // The descriptor is closed on both outcomes; only the result of bind and listen decides the
    // return value.
    return bBound;
}

// Joins the header fields a peer recorded, each a [name, value] array, in arrival order. For
// example, [["connection","Close"],["filetype","pdf"]] becomes "connection=Close|filetype=pdf", so
// a test can compare the whole head as one string.
QString fieldsText(const QJsonObject &p_record)
{
    QStringList pairs;
    const QJsonArray fields = p_record.value("fields").toArray();
    for (const QJsonValue &field : fields)
        pairs << field.toArray().at(0).toString() + QLatin1Char('=') + field.toArray().at(1).toString();
    return pairs.join(QLatin1Char('|'));
}

} // namespace

// All jobs run in parallel from initTestCase; each test slot only waits for its own case by name
// and inspects the exit code, the output, the log and what the peers recorded.
class TestDelivery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void localSession();
    void localWithDebugKeepsOutput();
    void olderNameAfterProbe_data();
    void olderNameAfterProbe();
    void machineNameInOtherCase();
    void tcpCarriesTheFile();
    void anyStatusCountsAsDelivered_data();
    void anyStatusCountsAsDelivered();
    void documentNameCannotBreakTheHead();
    void peerOfThePrintingUser();
    void emptyJobPostsNothing();
    void failures_data();
    void failures();
    void winHttpNeverLoaded();

private:
    // Starts a job without waiting for it and stores it under p_qsCase; p_bEmptyJob sends no input
    // at all instead of the sample PostScript.
    void startJob(const QString &p_qsCase, const QStringList &p_qslVariables, const QStringList &p_qslArguments,
                  bool p_bEmptyJob = false);
    // Blocks until the named case has ended and returns its result.
    ProgramRun finished(const QString &p_qsCase);
    QString socketPath(const QString &p_qsName) const { return m_qsSocketDir + QLatin1Char('/') + p_qsName; }
    // p_qsListener is the form the peers write, "unix <socket path>" or "tcp <port>".
    QList<QJsonObject> recordsOf(const QString &p_qsListener) const;
    QString logOf(const QString &p_qsCase) const;

    // Holds the sample job's directories, the socket directory, the fake Ghostscript and the main
    // peer's records.
    QTemporaryDir m_dir;
    // Passed to every job as TMPDIR, so the program looks for local connections here.
    QString m_qsSocketDir;
    QByteArray m_qbaJob;
    // Runs as the test user and serves every listener the successful cases need, plus the three
    // TCP ports.
    Peers::DokartaPeer m_peer;
    // Runs as uid/gid 65534, so its sockets belong to another user.
    Peers::DokartaPeer m_otherUserPeer;
    // Keyed by the case name given to startJob; the later slots look runs up by these same
    // strings.
    QMap<QString, JobRun> m_runs;
    quint16 m_iOkPort = 0;
    quint16 m_i500Port = 0;
    // A peer that closes the connection without answering.
    quint16 m_iCloseEarlyPort = 0;
    // Nothing is bound to it, so a connection there is refused.
    quint16 m_iRefusedPort = 0;
};

void TestDelivery::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_qbaJob = TestSupport::readFile(QStringLiteral(TESTS_SOURCE_DIR "/../samples/job.ps"));
    // An empty sample would take the empty-job path in every case and break all the delivery
    // checks.
    QVERIFY(!m_qbaJob.isEmpty());

    // The local connections live in the temporary directory; a peer running as "nobody" must
    // create its sockets there too.
    m_qsSocketDir = m_dir.filePath(QStringLiteral("sockets"));
    QVERIFY(QDir().mkpath(m_qsSocketDir));
    // Other users may pass through the temporary directory but not list or write it; this lets the
    // peer running as 65534 reach the sockets directory.
    QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    // Qt's permission bits: 0x7777 is read, write and execute for owner, user, group and other, so
    // the 65534 peer can create sockets and its record file here.
    QFile::setPermissions(m_qsSocketDir, QFileDevice::Permissions(0x7777));

    // The session socket of "Stale User" in session 5 is dead, so the program must fall back to
    // the name without the session id, which m_peer serves as stale_user.
    QVERIFY(makeStaleSocket(socketPath(s_qsPrefix + "stale_user_5")));
    // Both names "Stale Only" may try exist, and both are dead, so that case must fail with a
    // refused socket rather than a missing one.
    QVERIFY(makeStaleSocket(socketPath(s_qsPrefix + "stale_only_1")));
    QVERIFY(makeStaleSocket(socketPath(s_qsPrefix + "stale_only")));
    QVERIFY(m_peer.start(m_dir.filePath(QStringLiteral("records.jsonl")),
                         { "unix:" + socketPath(s_qsPrefix + "jan_novak_7"),
                           "unix:" + socketPath(s_qsPrefix + "debug_user_7"),
                           "unix:" + socketPath(s_qsPrefix + "old_user"),
                           "unix:" + socketPath(s_qsPrefix + "stale_user"),
                           "unix:" + socketPath(s_qsPrefix + "case_user_2"),
                           "unix:" + socketPath(s_qsPrefix + "slow_user_1:slow"),
                           "unix:" + socketPath(s_qsPrefix + "chunk_user_1:chunked"),
                           "unix:" + socketPath(s_qsPrefix + "doc_user_1"),
                           "unix:" + socketPath(s_qsPrefix + "empty_user_1"), "tcp:0", "tcp:0:status500",
                           "tcp:0:close-early" },
                         {}, { "--slow-seconds", "2" }));
    // Each "tcp:0" lets the peer choose a free port; the three ports are read back by index in the
    // order they were listed.
    QCOMPARE(m_peer.tcpPorts().size(), 3);
    m_iOkPort = m_peer.tcpPorts().at(0);
    m_i500Port = m_peer.tcpPorts().at(1);
    m_iCloseEarlyPort = m_peer.tcpPorts().at(2);
    m_iRefusedPort = TestSupport::freePort();

    // Kept in the world-writable socket directory because the 65534 peer cannot write into m_dir.
    const QString otherRecords = m_qsSocketDir + QStringLiteral("/other-user.jsonl");
    QVERIFY(m_otherUserPeer.start(otherRecords,
                                  { "unix:" + socketPath(s_qsPrefix + "nobody_9"),
                                    "unix:" + socketPath(s_qsPrefix + "mallory_4") },
                                  { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" }));

    // A Ghostscript stand-in whose "output" is a directory, which cannot be opened as a file.
    const QString fakeGs = m_dir.filePath(QStringLiteral("gs-directory"));
    // For each -sOutputFile=path argument the script runs mkdir -p path, so the program finds a
    // directory where it expects its output file.
    TestSupport::writeFile(fakeGs, "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in -sOutputFile=*) mkdir -p "
                                   "\"${a#-sOutputFile=}\";; esac; done\n");
    // 0x7755 makes the script executable for everyone and writable only by its owner.
    QFile::setPermissions(fakeGs, QFileDevice::Permissions(0x7755));

    // A machine other than this one, so the program delivers over TCP and sends the file itself.
    const QString tcpMachine = QStringLiteral("REDMON_MACHINE=\\\\127.0.0.1");
    startJob("local", { "REDMON_USER=Jan Novak", "REDMON_SESSIONID=7", "REDMON_DOCNAME=Račun 5" }, { "-format", "pdf" });
    // An empty REDMON_MACHINE still counts as this machine. No -format is given, and the request
    // this case produces carries tiff.
    startJob("debug", { "REDMON_USER=Debug User", "REDMON_SESSIONID=7", "REDMON_MACHINE=" }, { "-debug" });
    startJob("older, no session connection", { "REDMON_USER=Old User", "REDMON_SESSIONID=3" }, { "-format", "pdf" });
    startJob("older, stale session connection", { "REDMON_USER=Stale User", "REDMON_SESSIONID=5" },
             { "-format", "pdf" });
    // The local host name in upper case must still count as this machine and use the local
    // connection.
    startJob("case", { "REDMON_USER=Case User", "REDMON_SESSIONID=2",
                       "REDMON_MACHINE=\\\\" + QHostInfo::localHostName().toUpper() },
             { "-format", "pdf" });
    startJob("tcp", { tcpMachine, "REDMON_USER=Jan Novak", "REDMON_DOCNAME=Remote doc" },
             { "-port", QString::number(m_iOkPort), "-debug" });
    startJob("status 500", { tcpMachine }, { "-port", QString::number(m_i500Port), "-format", "pdf" });
    startJob("slow answer", { "REDMON_USER=Slow User", "REDMON_SESSIONID=1" }, { "-format", "pdf" });
    startJob("chunked answer", { "REDMON_USER=Chunk User", "REDMON_SESSIONID=1" }, { "-format", "pdf" });
    // Carries CR, LF, a tab and DEL in the document name to test how the header field is built.
    startJob("docname", { "REDMON_USER=Doc User", "REDMON_SESSIONID=1", "REDMON_DOCNAME=Doc\r\nX-Evil: 1\tend\x7f" },
             { "-format", "pdf" });
    // The printing user "nobody" is uid 65534, the same user that serves nobody_9, so the peer's
    // ownership matches.
    startJob("printing user's peer", { "REDMON_USER=nobody", "REDMON_SESSIONID=9" }, { "-format", "pdf" });
    startJob("empty job", { "REDMON_USER=Empty User", "REDMON_SESSIONID=1" }, { "-format", "pdf" }, true);

    // No socket file for "Nobody Listens" exists in either form.
    startJob("no listener", { "REDMON_USER=Nobody Listens", "REDMON_SESSIONID=1" }, { "-format", "pdf" });
    startJob("stale socket files", { "REDMON_USER=Stale Only", "REDMON_SESSIONID=1" }, { "-format", "pdf" });
    startJob("connection refused", { tcpMachine }, { "-port", QString::number(m_iRefusedPort), "-format", "pdf" });
    startJob("output cannot be opened", { tcpMachine }, { "-port", QString::number(m_iOkPort), "-gspath", fakeGs });
    // mallory_4 exists but is served by uid 65534, which is not the printing user Mallory.
    startJob("peer of another user", { "REDMON_USER=Mallory", "REDMON_SESSIONID=4" }, { "-format", "pdf" });
    startJob("peer closes without answer", { tcpMachine }, { "-port", QString::number(m_iCloseEarlyPort) });
    // Out of range: not wrapped into another port (70000 would be 4464).
    startJob("port above 65535", { tcpMachine }, { "-port", "70000", "-format", "pdf" });
    // A negative port must be rejected rather than reinterpreted as unsigned.
    startJob("negative port", { tcpMachine }, { "-port", "-1", "-format", "pdf" });
}

void TestDelivery::startJob(const QString &p_qsCase, const QStringList &p_qslVariables,
                            const QStringList &p_qslArguments, bool p_bEmptyJob)
{
    JobRun job;
    // Each non-word character of the case name becomes '_': "status 500" gives job-status_500 and
    // "printing user's peer" gives job-printing_user_s_peer, so every case has a distinct
    // directory.
    job.tempDir = m_dir.filePath(QStringLiteral("job-") + QString(p_qsCase).replace(QRegularExpression("\\W"), "_"));
    QDir().mkpath(job.tempDir);
    QProcessEnvironment environment = TestSupport::jobEnvironment(p_qslVariables);
    // Points the program at the directory where the peers created their sockets.
    environment.insert(QStringLiteral("TMPDIR"), m_qsSocketDir);
    // Every job gets its own trace path, so winHttpNeverLoaded can tell for each case whether the
    // library was loaded.
    environment.insert(QStringLiteral("LIBWINHTTP_TRACE"), job.tempDir + QStringLiteral("/winhttp-trace.log"));
    QStringList arguments;
    // The real Ghostscript is the default; the "output cannot be opened" case brings its own
    // -gspath, and adding a second one is avoided.
    if (!p_qslArguments.contains(QLatin1String("-gspath")))
        arguments << "-gspath" << "/usr/bin/gs";
    arguments << p_qslArguments;
    // The empty case passes an empty QByteArray as input; the last argument is the time limit
    // handed to JobRun::start.
    job.start(arguments, environment, p_bEmptyJob ? QByteArray() : m_qbaJob, 60000);
    // insert replaces an earlier run with the same case name, so each name must be unique.
    m_runs.insert(p_qsCase, job);
}

ProgramRun TestDelivery::finished(const QString &p_qsCase)
{
    // QMap::value returns a default JobRun for a name that was never started.
    return m_runs.value(p_qsCase).run.get();
}

QList<QJsonObject> TestDelivery::recordsOf(const QString &p_qsListener) const
{
    QList<QJsonObject> result;
    // Records of both peers are searched, because the listener names of the 65534 peer are also
    // distinct.
    const QList<QJsonObject> all = m_peer.records() + m_otherUserPeer.records();
    for (const QJsonObject &record : all) {
        // Listener is compared exactly, so a socket path differing only by suffix never matches.
        if (record.value("listener").toString() == p_qsListener)
            result << record;
    }
    return result;
}

QString TestDelivery::logOf(const QString &p_qsCase) const
{
    return m_runs.value(p_qsCase).logUtf8();
}

// The path of the output travels in the request path; the output is removed after the job.
void TestDelivery::localSession()
{
    const ProgramRun run = finished("local");
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // A successful local delivery must not leave the process waiting on a notification.
    QVERIFY2(m_runs.value("local").quitAtOnce(), "a delivered job ends without waiting for a tray message");
    // "CONNECTING: " is only expected on the TCP path, as tcpCarriesTheFile checks.
    QVERIFY(!run.standardOutput.contains("CONNECTING: "));

    const QList<QJsonObject> records = recordsOf("unix " + socketPath(s_qsPrefix + "jan_novak_7"));
    QCOMPARE(records.size(), 1);
    const QJsonObject record = records.first();
    const QString tempDir = QDir::toNativeSeparators(m_runs.value("local").tempDir);
    // The file name is spoolgrab_, then 17 digits, then '_' and a number, then the user with
    // blanks as '_', for example spoolgrab_<17 digits>_<n>_Jan_Novak.pdf inside the job's
    // directory; the file name is captured to check its removal below.
    const QRegularExpression requestLine(
            QStringLiteral("^POST printer_document/pdf/%1/(spoolgrab_\\d{17}_\\d+_Jan_Novak\\.pdf) HTTP/1\\.1$")
                    .arg(QRegularExpression::escape(tempDir)));
    const QRegularExpressionMatch match = requestLine.match(record.value("request_line").toString());
    QVERIFY2(match.hasMatch(), qPrintable(record.value("request_line").toString()));
    // The head carries no body (content-length=0), and Host is the connection name, not a machine
    // name; the document name keeps its non-ASCII letter.
    QCOMPARE(fieldsText(record), QStringLiteral("connection=Close|filetype=pdf|docname=Račun 5|Host=%1jan_novak_7|"
                                                "content-length=0")
                                         .arg(s_qsPrefix));
    QCOMPARE(record.value("body_size").toInt(), 0);
    // The path from the request line must not exist any more once the job has finished.
    QVERIFY2(!QFile::exists(tempDir + QLatin1Char('/') + match.captured(1)), "the output is deleted after the job");
    // The log must report that sending succeeded, and not just that the exit code was 0.
    QVERIFY(logOf("local").contains(QLatin1String("Spoolgrab::sendToClient(): bRet= true")));
}

void TestDelivery::localWithDebugKeepsOutput()
{
    const ProgramRun run = finished("debug");
    QCOMPARE(run.exitCode, 0);
    const QList<QJsonObject> records = recordsOf("unix " + socketPath(s_qsPrefix + "debug_user_7"));
    QCOMPARE(records.size(), 1);
    const QString requestLine = records.first().value("request_line").toString();
    QVERIFY2(requestLine.startsWith(QLatin1String("POST printer_document/tiff/")), qPrintable(requestLine));
    // 27 is the length of "POST printer_document/tiff/", and the last blank comes before
    // "HTTP/1.1", so what lies between is the output path.
    const QString path = requestLine.mid(27, requestLine.lastIndexOf(' ') - 27);
    // "II*" is the little-endian TIFF signature; with -debug the file must still exist after the
    // job.
    QVERIFY2(TestSupport::readFile(path).startsWith("II*"), qPrintable(path));
}

void TestDelivery::olderNameAfterProbe_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("listener");
    // The first column is the startJob case name, the second the bare connection name the program
    // must fall back to.
    QTest::newRow("no session connection") << "older, no session connection" << "old_user";
    QTest::newRow("stale session connection") << "older, stale session connection" << "stale_user";
}

void TestDelivery::olderNameAfterProbe()
{
    QFETCH(QString, name);
    QFETCH(QString, listener);

    const ProgramRun run = finished(name);
    QCOMPARE(run.exitCode, 0);
    const QList<QJsonObject> records = recordsOf("unix " + socketPath(s_qsPrefix + listener));
    QCOMPARE(records.size(), 1);
    // The trailing '|' ensures the Host is exactly the name without a session suffix, not a longer
    // name that begins with it.
    QVERIFY(fieldsText(records.first()).contains(QStringLiteral("Host=") + s_qsPrefix + listener + QLatin1Char('|')));
    // Both the session-less and the stale-socket case must log the fallback with the name it
    // chose.
    QVERIFY(logOf(name).contains(QStringLiteral("looks like we have an old client, try named pipe= \"%1%2\"")
                                         .arg(s_qsPrefix, listener)));
}

void TestDelivery::machineNameInOtherCase()
{
    QCOMPARE(finished("case").exitCode, 0);
    // One record on the session socket proves that the upper-case host name was treated as local.
    QCOMPARE(recordsOf("unix " + socketPath(s_qsPrefix + "case_user_2")).size(), 1);
}

// Another machine gets the file itself as the body, and no path of this machine.
void TestDelivery::tcpCarriesTheFile()
{
    const ProgramRun run = finished("tcp");
    QCOMPARE(run.exitCode, 0);
    // TCP delivery announces the connection on standard output, unlike the local path.
    QVERIFY(run.standardOutput.contains("CONNECTING: "));
    const QList<QJsonObject> records = recordsOf(QStringLiteral("tcp %1").arg(m_iOkPort));
    QCOMPARE(records.size(), 1);
    const QJsonObject record = records.first();
    // The request path ends after the file type: no local path goes to the other machine.
    QCOMPARE(record.value("request_line").toString(), QStringLiteral("POST printer_document/tiff/ HTTP/1.1"));

    const JobRun job = m_runs.value("tcp");
    const QStringList outputs = job.files("*.pdf");
    QCOMPARE(outputs.size(), 1);
    // The body sent must be byte for byte the file the job left in its directory.
    const QByteArray output = TestSupport::readFile(job.path("*.pdf"));
    QVERIFY(output.startsWith("II*"));
    QCOMPARE(fieldsText(record), QStringLiteral("connection=Close|filetype=tiff|docname=Remote doc|Host=127.0.0.1|"
                                                "content-length=%1")
                                         .arg(output.size()));
    // Size and SHA-256 together confirm that the peer received the whole file unchanged.
    QCOMPARE(record.value("body_size").toInt(), output.size());
    QCOMPARE(record.value("body_sha256").toString(),
             QString::fromLatin1(QCryptographicHash::hash(output, QCryptographicHash::Sha256).toHex()));
}

void TestDelivery::anyStatusCountsAsDelivered_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("minimumMs");
    // The second column is a minimum run time in milliseconds; only the slow peer, started with
    // --slow-seconds 2, must take at least 2000.
    QTest::newRow("status 500") << "status 500" << 0;
    QTest::newRow("slow answer") << "slow answer" << 2000;
    QTest::newRow("chunked answer") << "chunked answer" << 0;
}

void TestDelivery::anyStatusCountsAsDelivered()
{
    QFETCH(QString, name);
    QFETCH(int, minimumMs);
    const ProgramRun run = finished(name);
    QCOMPARE(run.exitCode, 0);
    // A run shorter than the peer's delay would mean the program stopped before the answer came.
    QVERIFY(run.elapsedMs >= minimumMs);
    // A 500 status, a slow answer or a chunked answer all still end with exit code 0 and no
    // waiting.
    QVERIFY(m_runs.value(name).quitAtOnce());
}

// Control characters of the document name become blanks: the name cannot add header fields.
void TestDelivery::documentNameCannotBreakTheHead()
{
    QCOMPARE(finished("docname").exitCode, 0);
    const QList<QJsonObject> records = recordsOf("unix " + socketPath(s_qsPrefix + "doc_user_1"));
    QCOMPARE(records.size(), 1);
    // CR and LF each become a blank, hence the two blanks after "Doc", and the tab becomes one;
    // the field must end right after "end".
    QVERIFY2(fieldsText(records.first()).contains(QLatin1String("|docname=Doc  X-Evil: 1 end|")),
             qPrintable(fieldsText(records.first())));
    // The raw head must not contain a line break followed by the injected name.
    QVERIFY(!records.first().value("raw_head").toString().contains(QLatin1String("\r\nX-Evil")));
}

// A listener of another user is accepted when it is the printing user's.
void TestDelivery::peerOfThePrintingUser()
{
    const ProgramRun run = finished("printing user's peer");
    QCOMPARE(run.exitCode, 0);
    // Exactly one record on nobody_9 shows the other user's socket was written to.
    QCOMPARE(recordsOf("unix " + socketPath(s_qsPrefix + "nobody_9")).size(), 1);
}

// A job cancelled in the driver arrives empty: no document goes to the client's drafts.
void TestDelivery::emptyJobPostsNothing()
{
    const ProgramRun run = finished("empty job");
    QVERIFY(run.finished);
    // Exit code 3 and the error text on standard error distinguish an empty input from a failed
    // delivery, which exits with 1.
    QCOMPARE(run.exitCode, 3);
    QVERIFY(run.standardError.contains("Ni vhodne datoteke!\n"));
    QVERIFY(recordsOf("unix " + socketPath(s_qsPrefix + "empty_user_1")).isEmpty());
    // sendToClient is never even logged, so no connection is attempted.
    QVERIFY(!logOf("empty job").contains(QLatin1String("Spoolgrab::sendToClient()")));
}

void TestDelivery::failures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("reason");

    // Most transport failures log this same warning; only the open failure and the invalid ports
    // log their own.
    const QString failed = QStringLiteral("Spoolgrab::sendToClient(): failed to connect to Scanner extension server");
    // The reason names where the client program was looked for.
    const QString noListener = s_qsPrefix + QStringLiteral("nobody_listens");
    // The reason lists the session name first and then the bare name, each with its socket path in
    // TMPDIR.
    QTest::newRow("no listener") << "no listener" << failed
                                 << QStringLiteral("Nothing is listening: the socket file does not exist "
                                                   "(local connections tried: %1_1 at %2_1, %1 at %2)")
                                            .arg(noListener, socketPath(noListener));
    const QString staleOnly = s_qsPrefix + QStringLiteral("stale_only");
    QTest::newRow("stale socket files") << "stale socket files" << failed
                                        << QStringLiteral("Nothing is listening: the socket file refuses connections "
                                                          "(local connections tried: %1_1 at %2_1, %1 at %2)")
                                                   .arg(staleOnly, socketPath(staleOnly));
    QTest::newRow("connection refused") << "connection refused" << failed
                                        << QStringLiteral("refused (127.0.0.1:%1)").arg(m_iRefusedPort);
    // The fake Ghostscript made the output a directory, so the reason must mention a directory.
    QTest::newRow("output cannot be opened") << "output cannot be opened" << "Spoolgrab::sendToClient(): cannot open"
                                             << "directory";
    // Refused on ownership, with the uid of the 65534 peer named in the reason.
    QTest::newRow("peer of another user") << "peer of another user" << failed
                                          << "is served by another user (uid 65534); refused";
    QTest::newRow("peer closes without answer") << "peer closes without answer" << failed << "closed";
    // For the invalid ports the warning and the reason are the same text.
    QTest::newRow("port above 65535") << "port above 65535" << "Invalid port 70000" << "Invalid port 70000";
    QTest::newRow("negative port") << "negative port" << "Invalid port -1" << "Invalid port -1";
}

// Each failure ends with the one message and its reason and exit code 1; without a tray the message
// goes to standard error and the job ends at once.
void TestDelivery::failures()
{
    QFETCH(QString, name);
    QFETCH(QString, warning);
    QFETCH(QString, reason);

    const ProgramRun run = finished(name);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(m_runs.value(name).quitAtOnce(), "a message nobody can see kept the process");
    QVERIFY(QString::fromLocal8Bit(run.standardError).contains(s_qsFailure));
    const QString log = logOf(name);
    QVERIFY2(log.contains(warning), qPrintable(log.right(3000)));
    // The reason is matched case-insensitively and only on the line right after the message.
    const int at = log.indexOf(s_qsFailure);
    QVERIFY2(at >= 0, qPrintable(log.right(3000)));
    // s_qsFailure ends with '\n', so the part after it starts on the next line, and section keeps
    // only that one line.
    const QString detail = log.mid(at + s_qsFailure.size()).section(QLatin1Char('\n'), 0, 0);
    QVERIFY2(!detail.trimmed().isEmpty(), "the transport's reason follows the message");
    QVERIFY2(detail.contains(reason, Qt::CaseInsensitive), qPrintable(detail));
    // Qt's words for a socket that nobody serves would send the user after a name that is sound.
    QVERIFY2(!detail.contains(QLatin1String("Invalid name")), qPrintable(detail));

    // Nothing reached a peer: no refused listener was written to, and no path went to another machine.
    const QString jobDir = QDir::toNativeSeparators(m_runs.value(name).tempDir);
    // Checks every record of both peers, including the ones from successful cases running at the
    // same time.
    const QList<QJsonObject> records = m_peer.records() + m_otherUserPeer.records();
    for (const QJsonObject &record : records) {
        // No request line may carry this failed job's directory, since the job was not delivered
        // anywhere.
        QVERIFY(!record.value("request_line").toString().contains(jobDir));
        // The listener of another user must never have been written to in any case.
        QVERIFY(record.value("listener").toString() != QLatin1String("unix ") + socketPath(s_qsPrefix + "mallory_4"));
    }
}

// The job switches the native transport off: the WinHTTP library, which the program would find
// beside its other library, is never loaded (on loading it writes to its trace).
void TestDelivery::winHttpNeverLoaded()
{
    // Every run, successful or failed, is waited for and checked, so this slot also covers cases
    // that no other slot looks at.
    for (auto job = m_runs.cbegin(); job != m_runs.cend(); ++job) {
        QVERIFY(job.value().run.get().finished);
        // The key is printed on failure so the case that loaded the library is named.
        QVERIFY2(!QFile::exists(job.value().tempDir + QStringLiteral("/winhttp-trace.log")), qPrintable(job.key()));
    }
}

// Runs the slots in declaration order after initTestCase, without a GUI application object.
QTEST_GUILESS_MAIN(TestDelivery)
#include "tst_delivery.moc"
