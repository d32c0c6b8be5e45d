// spoolgrab: takes one print job from the port monitor, converts it with Ghostscript and delivers it.

#include "commandline.h"
#include "inisettings.h"
#include "jobfiles.h"
#include "joboutcome.h"
#include "kovsymetriccrypt.h"
#include "log.h"
#include "options.h"
#include "simpleexception.h"
#include "spoolgrab.h"

#include <QApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QtPlugin>

#include <cstdio>
#include <memory>

Q_IMPORT_PLUGIN(QTiffPlugin)

namespace {

// A print spooler's backend starts us without any display: the framework's default platform would
// abort the process. There the job runs as under the offscreen platform; a desktop keeps its own.
void chooseHeadlessPlatform()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
}

// A temporary path is usable when it names an existing directory. The framework reports the
// system's as "" when TMPDIR names none, and "" would put every file into the root directory.
bool isUsableTempDir(const QString &p_qsPath)
{
    return !p_qsPath.isEmpty() && QFileInfo(p_qsPath).isDir();
}

// With XDG_RUNTIME_DIR unset, making the application object makes Qt's runtime folder in the
// system's temporary directory: from an unusable one, "/runtime-<user>". While the object is made,
// TMPDIR names a file, in which no folder can be made; afterwards it is as it was, and the job
// settles its temporary directory as always.
class RuntimeFolderGuard
{
public:
    RuntimeFolderGuard()
        : m_bActive(qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && !isUsableTempDir(QDir::tempPath()))
        , m_bWasSet(qEnvironmentVariableIsSet("TMPDIR"))
        , m_qbaTmpDir(qgetenv("TMPDIR"))
    {
        if (!m_bActive)
            return;
        qDebug() << "::main(): TMPDIR" << m_qbaTmpDir << "names no directory: Qt makes no runtime folder";
        qputenv("TMPDIR", "/dev/null");
    }
    ~RuntimeFolderGuard()
    {
        if (!m_bActive)
            return;
        if (m_bWasSet)
            qputenv("TMPDIR", m_qbaTmpDir);
        else
            qunsetenv("TMPDIR");
    }
    RuntimeFolderGuard(const RuntimeFolderGuard &) = delete;
    RuntimeFolderGuard &operator=(const RuntimeFolderGuard &) = delete;

private:
    const bool m_bActive;
    const bool m_bWasSet;
    const QByteArray m_qbaTmpDir;
};

// The application object, made without a runtime folder in the root directory.
std::unique_ptr<QApplication> makeApplication(int &p_iArgc, char **p_ppArgv)
{
    const RuntimeFolderGuard guard;
    return std::make_unique<QApplication>(p_iArgc, p_ppArgv);
}

void showAbout()
{
    const QString qsText = QObject::tr("Spool Grab, verzija %1").arg(g_qsVersion);
    if (windowsCanBeShown()) {
        QMessageBox::about(nullptr, QObject::tr("O programu"), qsText);
        return;
    }
    const QByteArray bytes = (qsText + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// The process environment with the values of secret-looking variables masked.
QStringList loggableEnvironment()
{
    static const QRegularExpression secretName(QStringLiteral("PASSWORD|PASSWD|SECRET|TOKEN"),
                                               QRegularExpression::CaseInsensitiveOption);
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QStringList entries;
    const QStringList names = environment.keys();
    for (const QString &name : names) {
        const bool bSecret = secretName.match(name).hasMatch();
        entries << name + QLatin1Char('=') + (bSecret ? QStringLiteral("******") : environment.value(name));
    }
    return entries;
}

JobOutcome checkTempDir(const JobOptions &p_options)
{
    qDebug() << "::main(): tempdir";
    if (isUsableTempDir(p_options.qsTempDir))
        return JobOutcome::success();
    qWarning() << "::main(): no temporary directory" << p_options.qsTempDir << "TMPDIR=" << qgetenv("TMPDIR");
    //: Temporary directory not set or does not exist!
    return JobOutcome::failure(ExitFailure, QObject::tr("Mapa za začasne datoteke ne obstaja ali ni nastavljena!"));
}

// From here on every message goes to the log file.
void openJobLog(const JobOptions &p_options, const QString &p_qsUserTag)
{
    // With -debug every job has a log of its own.
    const QString qsPath = p_options.bDebug ? JobFiles::fileName(p_options.qsTempDir, QDateTime::currentDateTime(),
                                                                 p_qsUserTag, QStringLiteral(".log"))
                                            : p_options.qsTempDir + QStringLiteral("/spoolgrab.log");
    openLogFile(qsPath, false);

    qDebug() << "::main():" << QCoreApplication::applicationFilePath();
    qDebug() << "::main(): g_qsTempDir" << p_options.qsTempDir;
    qDebug() << "::main(): env" << loggableEnvironment();
    qDebug() << "::main(): SystemTrayAvailable" << QSystemTrayIcon::isSystemTrayAvailable();
}

// Copies the job from standard input or the input file into the job file.
JobOutcome takeJob(Spoolgrab &p_spoolgrab, const JobOptions &p_options, const JobFiles &p_files)
{
    const QString qsJobFile = p_files.postScriptFile();
    //: reading document...
    p_spoolgrab.setStatus(QObject::tr("branje dokumenta..."));
    qDebug() << "::main(): extern id pattern" << p_options.qsExternIdPattern;
    qDebug() << "::main(): g_qsInFile=" << p_options.qsInFile;

    const bool bCopied = p_options.qsInFile.isEmpty()
            ? p_spoolgrab.dumpStdin(qsJobFile, p_options.qsExternIdPattern) == 0
            : p_spoolgrab.readInputFile(p_options.qsInFile, p_options.bClearIn, qsJobFile, p_options.qsExternIdPattern);
    qDebug() << "::main(): ok=" << bCopied;
    const QFileInfo job(qsJobFile);
    if (bCopied && job.exists() && job.size() > 0)
        return JobOutcome::success();
    // A failed copy has said why; a job cancelled in the driver arrives empty: nobody printed it.
    const bool bInputMissing = bCopied ? !job.exists()
                                       : !p_options.qsInFile.isEmpty() && !QFileInfo::exists(p_options.qsInFile);
    if (bInputMissing)
        qWarning() << "::main(): input file does not exist!!!" << p_options.qsInFile;
    else if (bCopied)
        qWarning() << "::main(): the print job is empty" << p_options.qsInFile;
    return JobOutcome::failure(ExitNoInput, QObject::tr("Ni vhodne datoteke!"));
}

JobOutcome checkJob(const QString &p_qsExternId, const QString &p_qsFormat, const JobOptions &p_options)
{
    if (p_options.bExternIdRequired && p_qsExternId.isEmpty())
        //: Document id not found!
        return JobOutcome::failure(ExitFailure, QObject::tr("Ne najdem id dokumenta!"));
    if (p_options.bExternIdTest)
        return JobOutcome::failure(ExitFailure, QStringLiteral("TEST: '%1'").arg(p_qsExternId));
    if (p_qsFormat != QLatin1String("tiff") && p_qsFormat != QLatin1String("pdf")) {
        qWarning() << ":main(): unknown format" << p_qsFormat;
        //: Unknown format %1!
        return JobOutcome::failure(ExitFailure, QObject::tr("Neznan format %1!").arg(p_qsFormat));
    }
    return JobOutcome::success();
}

JobOutcome convert(Spoolgrab &p_spoolgrab, const JobFiles &p_files)
{
    //: converting document...
    p_spoolgrab.setStatus(QObject::tr("pretvarjanje dokumenta..."));
    if (p_spoolgrab.convertps(p_files.postScriptFile(), p_spoolgrab.format(), p_files.outputFile()))
        return JobOutcome::success();
    qWarning() << ":main(): gs conversion failed!!";
    //: Conversion failed!
    return JobOutcome::failure(ExitFailure, QObject::tr("Napaka pri pretvorbi!"));
}

// The deliveries raise their failures; here they become the job's outcome.
JobOutcome deliver(Spoolgrab &p_spoolgrab, const JobOptions &p_options, JobFiles &p_files)
{
    qDebug() << ":main(): library paths" << QCoreApplication::libraryPaths();
    const QString qsOutputFile = p_files.outputFile();
    try {
        switch (p_options.delivery()) {
        case Delivery::Open:
            openDocument(qsOutputFile, p_options.bPromptFileName);
            // The viewer opens the document after we have ended; a chosen copy is opened instead.
            if (!p_options.bPromptFileName)
                p_files.handOverOutput();
            break;
        case Delivery::Database:
            p_spoolgrab.saveToDatabase(qsOutputFile);
            break;
        case Delivery::Client:
            p_spoolgrab.sendToClient(qsOutputFile);
            break;
        }
    } catch (const SimpleException &exception) {
        return JobOutcome::failureLogged(exception.message());
    }
    p_spoolgrab.setStatus(QString());
    return JobOutcome::success();
}

// The road of one print job. Its temporary files are gone when it returns, unless debug.
JobOutcome runJob(Spoolgrab &p_spoolgrab, const JobOptions &p_options)
{
    JobOutcome outcome = checkTempDir(p_options);
    if (!outcome.succeeded())
        return outcome;
    const QString qsUserTag = userTag();
    openJobLog(p_options, qsUserTag);
    p_spoolgrab.readIni();

    JobFiles files(p_options.qsTempDir, qsUserTag, p_options.bDebug);
    qDebug() << "::main(): qsBaseFileName=" << files.baseFileName();
    qDebug() << "::main(): qsPostScriptFile=" << files.postScriptFile();
    outcome = takeJob(p_spoolgrab, p_options, files);
    if (!outcome.succeeded())
        return outcome;
    p_spoolgrab.findExternId(files.postScriptFile(), files);
    outcome = checkJob(p_spoolgrab.externId(), p_spoolgrab.format(), p_options);
    if (outcome.succeeded())
        outcome = convert(p_spoolgrab, files);
    if (outcome.succeeded())
        outcome = deliver(p_spoolgrab, p_options, files);
    return outcome;
}

} // namespace

int main(int argc, char *argv[])
{
    qDebug() << "::main(): begin";
    g_qsProgram = QStringLiteral("spoolgrab");
    g_qsVersion = QStringLiteral("2.4.0");

    qDebug() << "::main(): app";
    chooseHeadlessPlatform();
    const std::unique_ptr<QApplication> app = makeApplication(argc, argv);

    qDebug() << "::main(): args";
    JobOptions options;
    if (!parseJobOptions(argc, argv, &options))
        return ExitFailure;

    qDebug() << "::main(): version";
    if (options.bVersion) {
        showAbout();
        return ExitSuccess;
    }

    qDebug() << "::main(): crypt";
    IniSettings::setCryptFunctions(KOVSymetricCrypt::encrypt, KOVSymetricCrypt::decrypt);

    Spoolgrab spoolgrab(options);
    return spoolgrab.finish(runJob(spoolgrab, options));
}
