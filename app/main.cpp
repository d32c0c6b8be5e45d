// spoolgrab: takes one print job from the port monitor, converts it with Ghostscript and delivers it.

#include "inisettings.h"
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
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QtPlugin>

Q_IMPORT_PLUGIN(QTiffPlugin)

namespace {

QString timeStamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmsszzz"));
}

QString processId()
{
    return QString::number(QCoreApplication::applicationPid());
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

QString logFilePath(const QString &p_qsUserTag)
{
    if (g_bDebug)
        return g_qsTempDir + QStringLiteral("/spoolgrab_") + timeStamp() + QLatin1Char('_') + processId()
                + QLatin1Char('_') + p_qsUserTag + QStringLiteral(".log");
    return g_qsTempDir + QStringLiteral("/spoolgrab.log");
}

void checkJob(const Spoolgrab &p_spoolgrab)
{
    if (g_bExternIdRequired && p_spoolgrab.externId().isEmpty())
        //: Document id not found!
        throwSimpleException(QObject::tr("Ne najdem id dokumenta!"));
    if (g_bExternIdTest)
        throwSimpleException(QStringLiteral("TEST: '%1'").arg(p_spoolgrab.externId()));
    const QString format = p_spoolgrab.format();
    if (format != QLatin1String("tiff") && format != QLatin1String("pdf")) {
        qWarning() << ":main(): unknown format" << format;
        //: Unknown format %1!
        throwSimpleException(QObject::tr("Neznan format %1!").arg(format));
    }
}

void deliver(Spoolgrab &p_spoolgrab, const QString &p_qsOutputFile)
{
    qDebug() << ":main(): library paths" << QCoreApplication::libraryPaths();
    if (g_bOpen)
        openDocument(p_qsOutputFile, g_bPromptFileName);
    else if (g_bImportToDb)
        p_spoolgrab.saveToDatabase(p_qsOutputFile);
    else
        p_spoolgrab.sendToClient(p_qsOutputFile);
}

// Steps of the job after the copy; every failure arrives as a SimpleException.
int runJob(Spoolgrab &p_spoolgrab, const QString &p_qsPostScriptFile, const QString &p_qsOutputFile)
{
    try {
        checkJob(p_spoolgrab);
        //: converting document...
        p_spoolgrab.setStatus(QObject::tr("pretvarjanje dokumenta..."));
        p_spoolgrab.convertps(p_qsPostScriptFile, p_spoolgrab.format(), p_qsOutputFile);
        if (!QFile::exists(p_qsOutputFile)) {
            qWarning() << ":main(): gs conversion failed!!";
            //: Conversion failed!
            throwSimpleException(QObject::tr("Napaka pri pretvorbi!"));
        }
        deliver(p_spoolgrab, p_qsOutputFile);
        p_spoolgrab.setStatus(QString());
        return 0;
    } catch (const SimpleException &exception) {
        p_spoolgrab.showMessage(exception.message());
        return 1;
    }
}

void removeTemporaryFiles(const QString &p_qsPostScriptFile, const QString &p_qsOutputFile)
{
    if (g_bDebug)
        return;
    QFile::remove(p_qsPostScriptFile);
    // A document handed to the desktop's viewer must outlive this process.
    if (!(g_bOpen && !g_bPromptFileName))
        QFile::remove(p_qsOutputFile);
}

} // namespace

int main(int argc, char *argv[])
{
    qDebug() << "::main(): begin";
    g_qsProgram = QStringLiteral("spoolgrab");
    g_qsVersion = QStringLiteral("2.4.0");

    qDebug() << "::main(): app";
    QApplication app(argc, argv);

    qDebug() << "::main(): args";
    if (!parseCommandLine(argc, argv, g_options, Qt::CaseSensitive, nullptr,
                          CommandLineFlagReportStray | CommandLineFlagReportUnknown | CommandLineFlagReportMissing,
                          nullptr))
        return 1;

    qDebug() << "::main(): version";
    if (g_bVersion) {
        QMessageBox::about(nullptr, QObject::tr("O programu"), QObject::tr("Spool Grab, verzija %1").arg(g_qsVersion));
        return 0;
    }

    qDebug() << "::main(): crypt";
    IniSettings::setCryptFunctions(KOVSymetricCrypt::encrypt, KOVSymetricCrypt::decrypt);

    Spoolgrab spoolgrab;

    qDebug() << "::main(): tempdir";
    if (!g_qsTempDir.isEmpty() && !QDir(g_qsTempDir).exists()) {
        //: Temporary directory not set or does not exist!
        spoolgrab.showMessage(QObject::tr("Mapa za začasne datoteke ne obstaja ali ni nastavljena!"));
        spoolgrab.runApp();
        return 1;
    }
    if (g_qsTempDir.isEmpty())
        g_qsTempDir = QDir::tempPath();

    const QString qsUserTag = userTag();
    openLogFile(logFilePath(qsUserTag), false);

    qDebug() << "::main():" << QCoreApplication::applicationFilePath();
    qDebug() << "::main(): g_qsTempDir" << g_qsTempDir;
    qDebug() << "::main(): env" << loggableEnvironment();
    qDebug() << "::main(): SystemTrayAvailable" << QSystemTrayIcon::isSystemTrayAvailable();

    spoolgrab.readIni();

    const QString qsBaseFileName = QStringLiteral("spoolgrab_") + timeStamp() + QLatin1Char('_') + processId();
    qDebug() << "::main(): qsBaseFileName=" << qsBaseFileName;
    const QString qsFileStem = g_qsTempDir + QLatin1Char('/') + qsBaseFileName + QLatin1Char('_') + qsUserTag;
    const QString qsPostScriptFile = QDir::toNativeSeparators(qsFileStem + QStringLiteral(".ps"));
    qDebug() << "::main(): qsPostScriptFile=" << qsPostScriptFile;

    //: reading document...
    spoolgrab.setStatus(QObject::tr("branje dokumenta..."));
    qDebug() << "::main(): extern id pattern" << g_qsExternIdPattern;
    qDebug() << "::main(): g_qsInFile=" << g_qsInFile;

    const bool bCopied = g_qsInFile.isEmpty() ? spoolgrab.dumpStdin(qsPostScriptFile, g_qsExternIdPattern) == 0
                                              : spoolgrab.readInputFile(qsPostScriptFile, g_qsExternIdPattern);
    qDebug() << "::main(): ok=" << bCopied;
    if (!bCopied || !QFile::exists(qsPostScriptFile)) {
        qWarning() << "::main(): input file does not exist!!!" << g_qsInFile;
        spoolgrab.showMessage(QObject::tr("Ni vhodne datoteke!"));
        spoolgrab.runApp();
        return 3;
    }

    const QString qsOutputFile = QDir::toNativeSeparators(qsFileStem + QStringLiteral(".pdf"));
    spoolgrab.findExternId(qsPostScriptFile);

    const int result = runJob(spoolgrab, qsPostScriptFile, qsOutputFile);
    removeTemporaryFiles(qsPostScriptFile, qsOutputFile);
    spoolgrab.runApp();
    return result;
}
