// Delivery into the client database through the real program: print jobs converted by real
// Ghostscript land as rows in SQLite files and in a private PostgreSQL server; the rows are read
// back and their documents compared with the output files. Bad client inis, passwords, servers,
// tables and outputs end with exit code 1 and no row. Eight jobs at once into a table whose ids
// are mostly taken all store their documents. All jobs run at once.

#include "jobrun.h"
#include "kovsymetriccrypt.h"
#include "postgresserver.h"
#include "testsupport.h"

#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <map>

using TestSupport::ProgramRun;

namespace {

// The jobs start all at once: on a loaded machine, under the sanitizers, one may take a minute.
const int s_iJobTimeoutMs = 120000;

const QString s_qsTable = QStringLiteral("create table kov_drafts_buffer (id varchar(19) primary key, document %1 "
                                         "not null, mime_type varchar(10) not null, extern_id varchar(100) not null, "
                                         "added_ts timestamp not null)");
// Passwords with characters that a URL must encode and letters outside Latin-1.
const QString s_qsKovPassword = QStringLiteral("Gę@sl:o%2F/ x");
const QString s_qsEnvPassword = QStringLiteral("Čarobno-žgečkanje");

QByteArray printJob(const QString &p_qsExternId)
{
    return "%!PS-Adobe-3.0\n/Helvetica findfont 24 scalefont setfont\n"
           "72 720 moveto (Delivery test, page 1) show 72 680 moveto (DOCID("
            + p_qsExternId.toLatin1() + ")) show showpage\n72 720 moveto (Page 2) show showpage\n";
}

QString encryptedIniValue(const QString &p_qsText)
{
    return QString::fromLatin1(KOVSymetricCrypt::encrypt(p_qsText.toUtf8(), QByteArray()).toBase64());
}

struct Row
{
    QString qsId;
    QByteArray qbaDocument;
    QString qsMimeType;
    QString qsExternId;
    QDateTime addedTs;
};

QList<Row> readRows(QSqlDatabase p_db, const QString &p_qsExternId)
{
    QList<Row> rows;
    QSqlQuery query(p_db);
    query.prepare(QStringLiteral("select id, document, mime_type, extern_id, added_ts from kov_drafts_buffer "
                                 "where extern_id = ?"));
    query.addBindValue(p_qsExternId);
    if (!query.exec()) {
        qWarning() << "readRows:" << query.lastError().text();
        return rows;
    }
    while (query.next())
        rows << Row { query.value(0).toString(), query.value(1).toByteArray(), query.value(2).toString(),
                      query.value(3).toString(), query.value(4).toDateTime() };
    return rows;
}

struct Job : TestSupport::JobRun
{
    QString externId;

    // How the job ended and the warnings of its log, to explain a failed job.
    QString warnings() const
    {
        const ProgramRun result = run.get();
        const QString qsEnd = result.finished
                ? QStringLiteral("exit code %1 after %2 ms").arg(result.exitCode).arg(result.elapsedMs)
                : QStringLiteral("killed after %1 ms").arg(result.elapsedMs);
        const QStringList qslWarnings = logUtf8().split(QLatin1Char('\n')).filter(QStringLiteral("[Warning]"));
        return (QStringList { qsEnd } + qslWarnings).join(QLatin1Char('\n'));
    }
};

} // namespace

class TestDbDelivery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void deliveries_data();
    void deliveries();
    void sqliteJobsAtOnceWithTakenIds();
    void failures_data();
    void failures();
    void emptyJobInsertsNothing();

private:
    QString writeClientIni(const QString &p_qsName, const QStringList &p_qslLines);
    QString createSqlite(const QString &p_qsName, bool p_bWithTable);
    bool fillTakenIds(const QString &p_qsFile);
    Job start(const QString &p_qsExternId, const QStringList &p_qslArguments,
              const QStringList &p_qslEnvironment = QStringList(), const QString &p_qsGs = QString());
    QStringList postgresLines(const QString &p_qsUser, const QString &p_qsPasswordLine, const QString &p_qsDatabase,
                              int p_iPort) const;
    QSqlDatabase postgres(const QString &p_qsDatabase);
    QSqlDatabase sqlite(const QString &p_qsFile);
    // The rows of PostgreSQL's database "drafts", or of the SQLite file otherwise.
    QList<Row> storedRows(const QString &p_qsDatabase, const QString &p_qsExternId);
    void checkDocument(const Row &p_row, const QString &p_qsOutputFile, bool p_bCompressed);
    void checkId(const Row &p_row);

    QTemporaryDir m_dir;
    QString m_qsGs;
    TestSupport::PostgresServer m_server;
    QString m_qsSqlitePdf;
    QString m_qsSqliteTiff;
    QString m_qsSqliteNoTable;
    QString m_qsSqliteBadOutput;
    QString m_qsSqliteEmptyJob;
    QDateTime m_started;

    std::map<QString, Job> m_deliveries;
    std::map<QString, Job> m_failures;
    Job m_emptyJob;
    QString m_qsSqliteTaken;
    QList<Job> m_atOnce;
};

QString TestDbDelivery::writeClientIni(const QString &p_qsName, const QStringList &p_qslLines)
{
    const QString qsPath = m_dir.filePath(p_qsName);
    TestSupport::writeFile(qsPath, p_qslLines.join(QLatin1Char('\n')).toUtf8() + '\n');
    return qsPath;
}

QString TestDbDelivery::createSqlite(const QString &p_qsName, bool p_bWithTable)
{
    const QString qsPath = m_dir.filePath(p_qsName);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("create"));
        db.setDatabaseName(qsPath);
        db.open();
        if (p_bWithTable)
            QSqlQuery(db).exec(s_qsTable.arg(QStringLiteral("blob")));
        else
            QSqlQuery(db).exec(QStringLiteral("create table other (x integer)"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("create"));
    return qsPath;
}

// Takes two of every three ids (by millisecond) of the next minutes, so that a job's first id is
// most likely taken, and the next one may be taken too.
bool TestDbDelivery::fillTakenIds(const QString &p_qsFile)
{
    QSqlDatabase db = sqlite(p_qsFile);
    if (!db.transaction())
        return false;
    QSqlQuery query(db);
    query.prepare(QStringLiteral("insert into kov_drafts_buffer values (?, x'00', 'tiff', 'taken', ?)"));
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime from = now.addMSecs(-2000 - now.time().msec() % 3);
    for (int ms = 0; ms < 180000; ms += 3) {
        for (int taken = 0; taken < 2; ++taken) {
            const QDateTime time = from.addMSecs(ms + taken);
            query.bindValue(0, time.toString(QStringLiteral("yyyyMMddhhhmmsszzz")));
            query.bindValue(1, time);
            if (!query.exec())
                return false;
        }
    }
    return db.commit();
}

Job TestDbDelivery::start(const QString &p_qsExternId, const QStringList &p_qslArguments,
                          const QStringList &p_qslEnvironment, const QString &p_qsGs)
{
    Job job;
    job.makeTempDir();
    job.externId = p_qsExternId;
    const QStringList arguments = QStringList { "-gspath", p_qsGs.isEmpty() ? m_qsGs : p_qsGs, "-extern_id_pattern",
                                                "DOCID(", "-debug", "-import_to_db" }
            + p_qslArguments;
    job.start(arguments,
              TestSupport::jobEnvironment(QStringList { "REDMON_USER=Ana Kos", "REDMON_DOCNAME=Test" } + p_qslEnvironment),
              printJob(p_qsExternId), s_iJobTimeoutMs);
    return job;
}

QStringList TestDbDelivery::postgresLines(const QString &p_qsUser, const QString &p_qsPasswordLine,
                                          const QString &p_qsDatabase, int p_iPort) const
{
    QStringList lines { "dbType=postgresql", "dbName=" + p_qsDatabase, "username=" + p_qsUser,
                        "host=" + m_server.host() };
    if (!p_qsPasswordLine.isEmpty())
        lines << p_qsPasswordLine;
    if (p_iPort)
        lines << "port=" + QString::number(p_iPort);
    return lines;
}

QSqlDatabase TestDbDelivery::postgres(const QString &p_qsDatabase)
{
    const QString qsName = QStringLiteral("pg-") + p_qsDatabase;
    if (QSqlDatabase::contains(qsName))
        return QSqlDatabase::database(qsName);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), qsName);
    db.setHostName(m_server.host());
    db.setPort(m_server.port());
    db.setDatabaseName(p_qsDatabase);
    db.setUserName(QStringLiteral("kov"));
    db.setPassword(s_qsKovPassword);
    if (!db.open())
        qWarning() << "postgres:" << db.lastError().text();
    return db;
}

QSqlDatabase TestDbDelivery::sqlite(const QString &p_qsFile)
{
    if (QSqlDatabase::contains(p_qsFile))
        return QSqlDatabase::database(p_qsFile);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), p_qsFile);
    db.setDatabaseName(p_qsFile);
    db.open();
    return db;
}

QList<Row> TestDbDelivery::storedRows(const QString &p_qsDatabase, const QString &p_qsExternId)
{
    return readRows(p_qsDatabase == QLatin1String("drafts") ? postgres(p_qsDatabase) : sqlite(p_qsDatabase),
                    p_qsExternId);
}

void TestDbDelivery::checkDocument(const Row &p_row, const QString &p_qsOutputFile, bool p_bCompressed)
{
    const QByteArray qbaOutput = TestSupport::readFile(p_qsOutputFile);
    QVERIFY(qbaOutput.size() > 100);
    if (!p_bCompressed) {
        QCOMPARE(p_row.qbaDocument, qbaOutput);
        return;
    }
    const QByteArray qbaLength = p_row.qbaDocument.left(4);
    QCOMPARE(qbaLength, QByteArray::fromHex(QByteArray::number(quint32(qbaOutput.size()), 16).rightJustified(8, '0')));
    QVERIFY(p_row.qbaDocument.size() < qbaOutput.size() + 64);
    QCOMPARE(qUncompress(p_row.qbaDocument), qbaOutput);
}

// "yyyyMMddhhhmmsszzz": the hour twice, once with and once without its leading zero.
void TestDbDelivery::checkId(const Row &p_row)
{
    const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("^(\\d{8})(\\d\\d)(\\d{1,2})(\\d\\d)(\\d\\d)(\\d{3})$")).match(p_row.qsId);
    QVERIFY2(match.hasMatch(), qPrintable(p_row.qsId));
    QCOMPARE(match.captured(3), QString::number(match.captured(2).toInt()));
    const QDateTime idTime = QDateTime::fromString(match.captured(1) + match.captured(2) + match.captured(4)
                                                           + match.captured(5) + match.captured(6),
                                                   QStringLiteral("yyyyMMddhhmmsszzz"));
    QVERIFY(idTime.isValid());
    QVERIFY(idTime >= m_started.addSecs(-1));
    QVERIFY(idTime <= QDateTime::currentDateTime());
    QVERIFY(qAbs(p_row.addedTs.msecsTo(idTime)) < 5000);
}

void TestDbDelivery::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_qsGs = QStandardPaths::findExecutable(QStringLiteral("gs"));
    QVERIFY2(!m_qsGs.isEmpty(), "Ghostscript is not installed");
    m_started = QDateTime::currentDateTime();

    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    const QStringList qslSetup { QStringLiteral("create role kov login password '%1'").arg(s_qsKovPassword),
                                 QStringLiteral("create role envuser login password '%1'").arg(s_qsEnvPassword),
                                 QStringLiteral("create database drafts owner kov"),
                                 QStringLiteral("create database empty owner kov") };
    for (const QString &qsSql : qslSetup)
        QVERIFY2(m_server.psql(QStringLiteral("postgres"), qsSql), qPrintable(m_server.errorString()));
    QVERIFY2(m_server.psql(QStringLiteral("drafts"), s_qsTable.arg(QStringLiteral("bytea"))
                                   + QStringLiteral("; alter table kov_drafts_buffer owner to kov; "
                                                    "grant insert, select on kov_drafts_buffer to envuser;")),
             qPrintable(m_server.errorString()));

    m_qsSqlitePdf = createSqlite(QStringLiteral("drafts pdf.db"), true);
    m_qsSqliteTiff = createSqlite(QStringLiteral("drafts-tiff.db"), true);
    m_qsSqliteNoTable = createSqlite(QStringLiteral("no-table.db"), false);
    m_qsSqliteBadOutput = createSqlite(QStringLiteral("bad-output.db"), true);
    const int iPort = m_server.port();

    const QString qsPdfIni = writeClientIni(
            "sqlite-pdf.ini",
            { "dbType=sqlite", "dbName=" + m_qsSqlitePdf, "port=0", "envCount=3",
              "env1=KOV_TEST_A=[%KOV_TEST_SRC%|%KOV_UNSET_VARIABLE%]=dropped", "env2=KOV_LOOP=%KOV_LOOP%",
              "env3=KOV_TEST_B=%KOV_TEST_A%/%KOV_TEST_SRC%" });
    m_deliveries["sqlite pdf compressed"] = start("SQL-PDF-1", { "-format", "pdf", "-client_ini", qsPdfIni },
                                                  { "KOV_TEST_SRC=source", "KOV_LOOP=x%KOV_LOOP%" });
    m_deliveries["sqlite tiff uncompressed"] = start(
            "SQL-TIFF-1", { "-db_skip_compress", "-client_ini",
                            writeClientIni("sqlite-tiff.ini", { "dbType=sqlite", "dbName=" + m_qsSqliteTiff }) });
    const QString qsPgIni =
            writeClientIni("pg.ini", postgresLines("kov", "password=" + encryptedIniValue(s_qsKovPassword), "drafts", iPort));
    m_deliveries["postgresql encrypted password"] = start("PG-PDF-1", { "-format", "pdf", "-client_ini", qsPgIni });
    // No password and no port in the ini: libpq takes both from the environment lines.
    QStringList envLines = postgresLines("envuser", QString(), "drafts", 0);
    envLines << "envCount=2" << "env1=PGPASSWORD=%KOV_SECRET_SOURCE%" << "env2=PGPORT=" + QString::number(iPort);
    m_deliveries["postgresql password from environment"] =
            start("PG-ENV-1", { "-client_ini", writeClientIni("pg-env.ini", envLines) },
                  { "LC_ALL=C.UTF-8", "KOV_SECRET_SOURCE=" + s_qsEnvPassword });

    // Eight jobs at once into one file whose ids are mostly taken: every job stores its document.
    // Their Ghostscript copies a ready document, so that the jobs insert close together.
    const QString qsDocument = m_dir.filePath(QStringLiteral("ready.pdf"));
    QByteArray qbaDocument = "%PDF-1.4\n";
    for (int i = 0; qbaDocument.size() < 200000; ++i)
        qbaDocument += "% line " + QByteArray::number(i * 7919 % 100003) + "\n";
    QVERIFY(TestSupport::writeFile(qsDocument, qbaDocument));
    const QString qsCopyGs = m_dir.filePath(QStringLiteral("gs-copy"));
    QVERIFY(TestSupport::writeFile(qsCopyGs, "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in -sOutputFile=*) cp '"
                                                     + qsDocument.toLocal8Bit() + "' \"${a#-sOutputFile=}\";; esac; done\n"));
    QVERIFY(QFile::setPermissions(qsCopyGs, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_qsSqliteTaken = createSqlite(QStringLiteral("taken-ids.db"), true);
    QVERIFY(fillTakenIds(m_qsSqliteTaken));
    const QString qsTakenIni = writeClientIni("taken.ini", { "dbType=sqlite", "dbName=" + m_qsSqliteTaken });
    for (int i = 1; i <= 8; ++i)
        m_atOnce << start(QStringLiteral("AT-ONCE-%1").arg(i), { "-format", "pdf", "-client_ini", qsTakenIni }, {},
                          qsCopyGs);

    // A unique column besides the id: its failure is not taken for a collision of ids.
    const QString qsUniqueExternId = createSqlite(QStringLiteral("unique-extern-id.db"), false);
    {
        QSqlDatabase db = sqlite(qsUniqueExternId);
        QSqlQuery query(db);
        QVERIFY(query.exec(s_qsTable.arg(QStringLiteral("blob"))));
        QVERIFY(query.exec(QStringLiteral("create unique index extern_ids on kov_drafts_buffer (extern_id)")));
        QVERIFY(query.exec(QStringLiteral("insert into kov_drafts_buffer values ('1', x'00', 'pdf', 'FAIL-UNIQUE', "
                                          "'2020-01-01 00:00:00')")));
    }
    m_failures["unique extern id"] = start(
            "FAIL-UNIQUE",
            { "-client_ini", writeClientIni("unique.ini", { "dbType=sqlite", "dbName=" + qsUniqueExternId }) });

    const QString qsFakeGs = m_dir.filePath(QStringLiteral("gs-directory"));
    TestSupport::writeFile(qsFakeGs, "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in -sOutputFile=*) "
                                     "mkdir -p \"${a#-sOutputFile=}\";; esac; done\n");
    QFile::setPermissions(qsFakeGs, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    m_failures["missing client ini"] = start("FAIL-INI", { "-client_ini", m_dir.filePath("no-such.ini") });
    m_failures["wrong password"] = start(
            "FAIL-PASSWORD",
            { "-client_ini", writeClientIni("wrong.ini", postgresLines("kov", "password=wrong", "drafts", iPort)) });
    m_failures["unreachable server"] = start(
            "FAIL-SERVER", { "-client_ini", writeClientIni("unreachable.ini",
                                                           postgresLines("kov", "password=" + s_qsKovPassword, "drafts",
                                                                         TestSupport::freePort())) });
    m_failures["missing table postgresql"] = start(
            "FAIL-TABLE-PG", { "-client_ini", writeClientIni("no-table-pg.ini", postgresLines("kov", "password=" + s_qsKovPassword,
                                                                                              "empty", iPort)) });
    m_failures["missing table sqlite"] = start(
            "FAIL-TABLE-SQLITE",
            { "-client_ini", writeClientIni("no-table.ini", { "dbType=sqlite", "dbName=" + m_qsSqliteNoTable }) });
    m_failures["unreadable output"] = start(
            "FAIL-OUTPUT", { "-client_ini", writeClientIni("bad-output.ini", { "dbType=sqlite", "dbName=" + m_qsSqliteBadOutput }) },
            {}, qsFakeGs);
    m_failures["empty client ini option"] = start("FAIL-NO-INI", { "-client_ini", "" });
    m_failures["no connection keys"] = start("FAIL-EMPTY", { "-client_ini", writeClientIni("empty.ini", { "# nothing" }) });

    m_qsSqliteEmptyJob = createSqlite(QStringLiteral("empty-job.db"), true);
    QVERIFY(m_emptyJob.makeTempDir());
    m_emptyJob.start({ "-gspath", m_qsGs, "-format", "pdf", "-import_to_db", "-client_ini",
                       writeClientIni("empty-job.ini", { "dbType=sqlite", "dbName=" + m_qsSqliteEmptyJob }) },
                     TestSupport::jobEnvironment({ "REDMON_USER=Ana Kos" }), QByteArray(), s_iJobTimeoutMs);
}

void TestDbDelivery::cleanupTestCase()
{
    const QStringList names = QSqlDatabase::connectionNames();
    for (const QString &name : names)
        QSqlDatabase::removeDatabase(name);
    m_server.stop();
}

void TestDbDelivery::deliveries_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("database");   // "drafts" of the PostgreSQL server, else an SQLite file
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<bool>("compressed");
    QTest::addColumn<QStringList>("logTexts");
    QTest::addColumn<QStringList>("absentLogTexts");

    // Port 0 in the ini is left out of the URL. Environment lines: the value ends at a second "=",
    // unset variables give nothing, and references inside inserted values are followed.
    QTest::newRow("sqlite pdf compressed")
            << "sqlite pdf compressed" << m_qsSqlitePdf << "pdf" << true
            << QStringList { QStringLiteral("Database::open(): \"sqlite:///%1\"").arg(m_qsSqlitePdf),
                             "Spoolgrab::saveToDatabase(): url.isValid= true",
                             "Spoolgrab::saveToDatabase(): env count 3",
                             "next env \"KOV_TEST_A=[source|]\"",
                             "next env \"KOV_TEST_B=[source|]/source\"",
                             "[Warning] Spoolgrab::saveToDatabase(): env \"KOV_LOOP\" stopped after 100",
                             "found env= \"KOV_UNSET_VARIABLE\"",
                             "Spoolgrab::saveToDatabase(): dbType= \"sqlite\"" }
            << QStringList();
    QTest::newRow("sqlite tiff uncompressed") << "sqlite tiff uncompressed" << m_qsSqliteTiff << "tiff" << false
                                              << QStringList() << QStringList();
    QTest::newRow("postgresql encrypted password")
            << "postgresql encrypted password" << "drafts" << "pdf" << true
            << QStringList { QStringLiteral("Database::open(): \"postgresql://kov:******@127.0.0.1:%1/drafts\"")
                                     .arg(m_server.port()),
                             "::setConnectOptions(): (\"connect_timeout=5\")" }
            << QStringList { s_qsKovPassword, QString::fromLatin1(QUrl::toPercentEncoding(s_qsKovPassword)) };
    QTest::newRow("postgresql password from environment")
            << "postgresql password from environment" << "drafts" << "tiff" << true
            << QStringList { "Database::open(): \"postgresql://envuser@127.0.0.1/drafts\"",
                             "next env \"PGPASSWORD=******\"", "replace with= \"******\"" }
            << QStringList { s_qsEnvPassword };
}

// A delivered job quits at once and leaves one row: its id, the output's type, and the output
// itself, compressed or as it is.
void TestDbDelivery::deliveries()
{
    QFETCH(QString, job);
    QFETCH(QString, database);
    QFETCH(QString, mimeType);
    QFETCH(bool, compressed);
    QFETCH(QStringList, logTexts);
    QFETCH(QStringList, absentLogTexts);

    const Job &delivered = m_deliveries.at(job);
    const ProgramRun run = delivered.run.get();
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 0, qPrintable(delivered.warnings()));
    QVERIFY2(delivered.quitAtOnce(), "a successful job quits at once");
    const QList<Row> rows = storedRows(database, delivered.externId);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].qsMimeType, mimeType);
    checkId(rows[0]);
    const QString qsOutput = delivered.path("spoolgrab_*_Ana_Kos.pdf");
    const QByteArray qbaHeader = TestSupport::readFile(qsOutput).left(5);
    if (mimeType == QLatin1String("pdf"))
        QCOMPARE(qbaHeader, QByteArray("%PDF-"));
    else
        QVERIFY(qbaHeader.startsWith(QByteArray("II*\0", 4)) || qbaHeader.startsWith(QByteArray("MM\0*", 4)));
    checkDocument(rows[0], qsOutput, compressed);

    const QString qsLog = delivered.logUtf8();
    for (const QString &text : logTexts)
        QVERIFY2(qsLog.contains(text), qPrintable(text + QLatin1Char('\n') + qsLog));
    for (const QString &text : absentLogTexts)
        QVERIFY(!qsLog.contains(text));
}

// The ids are the table's key: a row that went in had an id of its own.
void TestDbDelivery::sqliteJobsAtOnceWithTakenIds()
{
    int iRetried = 0;
    for (Job &job : m_atOnce) {
        const ProgramRun run = job.run.get();
        QVERIFY(run.finished);
        QVERIFY2(run.exitCode == 0, qPrintable(job.externId + QLatin1Char('\n') + job.warnings()));
        const QList<Row> rows = readRows(sqlite(m_qsSqliteTaken), job.externId);
        QCOMPARE(rows.size(), 1);
        checkId(rows[0]);
        checkDocument(rows[0], job.path("spoolgrab_*_Ana_Kos.pdf"), true);
        if (job.logUtf8().contains(QLatin1String("is taken, trying")))
            ++iRetried;
    }
    QVERIFY2(iRetried > 0, "no job met a taken id");
}

void TestDbDelivery::failures_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("table");   // where a row must not be

    QTest::newRow("missing client ini") << "missing client ini" << "Ne morem prebrati nastavitvene datoteke:\n"
                                        << m_dir.filePath("no-such.ini") << QString();
    QTest::newRow("wrong password") << "wrong password" << "Napaka pri povezavi na bazo podatkov:\n"
                                    << "password authentication failed for user \"kov\"" << "drafts";
    QTest::newRow("unreachable server") << "unreachable server" << "Napaka pri povezavi na bazo podatkov:\n"
                                        << "Connection refused" << "drafts";
    QTest::newRow("missing table postgresql") << "missing table postgresql" << "Napaka pri dodajanju v bazo podatkov:\n"
                                              << "relation \"kov_drafts_buffer\" does not exist" << QString();
    QTest::newRow("missing table sqlite") << "missing table sqlite" << "Napaka pri dodajanju v bazo podatkov:\n"
                                          << "no such table: kov_drafts_buffer" << QString();
    QTest::newRow("unreadable output") << "unreadable output" << "Napaka pri dodajanju v bazo podatkov:\n"
                                       << "cannot read the document" << m_qsSqliteBadOutput;
    QTest::newRow("unique extern id") << "unique extern id" << "Napaka pri dodajanju v bazo podatkov:\n"
                                      << "UNIQUE constraint failed: kov_drafts_buffer.extern_id" << QString();
    QTest::newRow("empty client ini option") << "empty client ini option"
                                             << "Ne morem prebrati nastavitvene datoteke:\n" << QString() << QString();
    QTest::newRow("no connection keys") << "no connection keys" << "Napaka pri povezavi na bazo podatkov:\n"
                                        << "Driver not loaded" << QString();
}

void TestDbDelivery::failures()
{
    QFETCH(QString, job);
    QFETCH(QString, message);
    QFETCH(QString, detail);
    QFETCH(QString, table);
    Job &failing = m_failures[job];
    const ProgramRun run = failing.run.get();
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(failing.quitAtOnce(), "without a tray the failure ends the job at once");
    const QString qsLog = failing.logUtf8();
    const int iMessage = qsLog.indexOf(QStringLiteral("[Warning] ") + message);
    QVERIFY2(iMessage >= 0, qPrintable(qsLog));
    const int iDetail = iMessage + 10 + message.size();
    if (detail.isEmpty())   // nothing after the message: the next line follows at once
        QCOMPARE(qsLog.mid(iDetail, 1), QStringLiteral("\n"));
    else
        QVERIFY2(qsLog.indexOf(detail, iDetail) >= iDetail, qPrintable(qsLog.mid(iMessage, 400)));
    QVERIFY(!qsLog.contains(s_qsKovPassword));
    QVERIFY(!qsLog.contains(QLatin1String("is taken, trying")));
    if (!table.isEmpty())
        QVERIFY(storedRows(table, failing.externId).isEmpty());
    // Without -debug nothing would remain; with it the job's files stay for a look.
    QVERIFY(!failing.files("spoolgrab_*.ps").isEmpty());
}

// A job cancelled in the driver arrives empty: no blank document goes into the drafts.
void TestDbDelivery::emptyJobInsertsNothing()
{
    const ProgramRun run = m_emptyJob.run.get();
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 3, qPrintable(m_emptyJob.warnings()));
    QVERIFY(run.standardError.contains("Ni vhodne datoteke!\n"));
    QSqlQuery query(sqlite(m_qsSqliteEmptyJob));
    QVERIFY(query.exec(QStringLiteral("select count(*) from kov_drafts_buffer")) && query.next());
    QCOMPARE(query.value(0).toInt(), 0);
}

QTEST_GUILESS_MAIN(TestDbDelivery)
#include "tst_dbdelivery.moc"
