/*
 * Describes the program's command-line options as a table. Each entry gives the names, a help
 * text, a meta-type id and the address of a file-scope variable of that type. parseJobOptions
 * hands the table to parseCommandLine and, only on success, copies the variables into a
 * JobOptions. Defaults are applied during that copy, and the ini path is resolved against the
 * executable's directory. delivery() then derives from the copied flags where the finished
 * document goes.
 */
#include "options.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaType>

namespace {

// The variables the option table fills, and their copy into the options of the run.
QString g_qsFormat;
// Unset options keep these initial values until copyParsedValues reads them.
QString g_qsTempDir;
QString g_qsIniFile;
QString g_qsInFile;
bool g_bOwnInFile = false;
QString g_qsGsPath;
int g_iPort = 0;
bool g_bOpen = false;
bool g_bPromptFileName = false;
bool g_bImportToDb = false;
bool g_bDbSkipCompress = false;
QString g_qsClientIni;
QString g_qsExternIdPattern;
bool g_bExternIdRequired = false;
bool g_bExternIdTest = false;
bool g_bExternIdDocName = false;
bool g_bExternIdEncodedNumbers = false;
int g_iConnectTimeout = 0;
bool g_bLaunchKov = false;
bool g_bDebug = false;
bool g_bVersion = false;

void copyParsedValues(JobOptions &p_options)
{
    // Without -format, the JobOptions default for the format stays.
    if (!g_qsFormat.isEmpty())
        p_options.qsFormat = g_qsFormat;
    // An absent or empty -tempdir falls back to the system's temporary path.
    p_options.qsTempDir = g_qsTempDir.isEmpty() ? QDir::tempPath() : g_qsTempDir;
    // The port monitor may start us anywhere: a relative name lies beside the executable.
    const QString qsIniFile = g_qsIniFile.isEmpty() ? QStringLiteral("spoolgrab.ini") : g_qsIniFile;
    // absoluteFilePath leaves an absolute name unchanged. With the executable in /opt/sg, "-ini
    // conf/a.ini" gives /opt/sg/conf/a.ini, and no -ini gives /opt/sg/spoolgrab.ini.
    // applicationDirPath needs the application object to exist already.
    p_options.qsIniFile = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(qsIniFile);
    p_options.qsInFile = g_qsInFile;
    p_options.bClearIn = g_bOwnInFile;
    p_options.qsGsPath = g_qsGsPath;
    p_options.iPort = g_iPort;
    p_options.bOpen = g_bOpen;
    p_options.bPromptFileName = g_bPromptFileName;
    p_options.bImportToDb = g_bImportToDb;
    p_options.bDbSkipCompress = g_bDbSkipCompress;
    p_options.qsClientIni = g_qsClientIni;
    p_options.qsExternIdPattern = g_qsExternIdPattern;
    p_options.bExternIdRequired = g_bExternIdRequired;
    p_options.bExternIdTest = g_bExternIdTest;
    p_options.bExternIdDocName = g_bExternIdDocName;
    p_options.bExternIdEncodedNumbers = g_bExternIdEncodedNumbers;
    p_options.iConnectTimeout = g_iConnectTimeout;
    p_options.bDebug = g_bDebug;
    p_options.bVersion = g_bVersion;
}

// Builds one table row; p_iType is the meta-type id matching the variable at p_pTarget: QString
// for Text, bool for Flag, int for Integer.
CommandLineOption option(const QStringList &p_qslNames, const char *p_pDescription, int p_iType, void *p_pTarget)
{
    CommandLineOption record;
    record.names = p_qslNames;
    record.description = QString::fromLatin1(p_pDescription);
    record.type = p_iType;
    record.target = p_pTarget;
    return record;
}

const int Text = QMetaType::QString;
const int Flag = QMetaType::Bool;
const int Integer = QMetaType::Int;

} // namespace

// The help entry alone has no variable and an unknown type; every other entry pairs its name with
// the variable of the matching type.
CommandLineOptionList g_options = {
    option({ "format" }, "output format (tiff [default], pdf)", Text, &g_qsFormat),
    option({ "tempdir" }, "temporary directory", Text, &g_qsTempDir),
    option({ "ini" }, "path to ini file", Text, &g_qsIniFile),
    option({ "in" }, "ps data is provided in file", Text, &g_qsInFile),
    option({ "clearin" }, "in file must be deleted after processing", Flag, &g_bOwnInFile),
    option({ "gspath" }, "path to ghostscipt program", Text, &g_qsGsPath),
    option({ "port" }, "port to connect to", Integer, &g_iPort),
    option({ "open" }, "open created pdf document with default program", Flag, &g_bOpen),
    option({ "promptfilename" }, "prompt for filename before opening pdf", Flag, &g_bPromptFileName),
    option({ "import_to_db" }, "import file directly to client database", Flag, &g_bImportToDb),
    option({ "db_skip_compress" }, "don's compress pdf documents in database", Flag, &g_bDbSkipCompress),
    option({ "client_ini" }, "ini file with connection to db", Text, &g_qsClientIni),
    option({ "extern_id_pattern" }, "pattern for finding extern id in file", Text, &g_qsExternIdPattern),
    option({ "extern_id_required" }, "if extern id is not found throw error", Flag, &g_bExternIdRequired),
    option({ "extern_id_test" }, "this options is used for pattern match testing", Flag, &g_bExternIdTest),
    option({ "extern_id_docname" }, "extern id is defined in printed document name", Flag, &g_bExternIdDocName),
    option({ "extern_id_encodednumbers" },
           "numbers in extern id are encoded: 0<->A, 1<->B, 2<->C, 3<->D, 4<->E, 5<->F, 6<->G, 7<->H, 8<->I, 9<->J",
           Flag, &g_bExternIdEncodedNumbers),
    option({ "connect_timeout" }, "http connect timeout in seconds", Integer, &g_iConnectTimeout),
    option({ "launchkov" }, "unused (for backward compatibility)", Flag, &g_bLaunchKov),
    option({ "debug" }, "debug mode; leaves temporary documents on disk", Flag, &g_bDebug),
    option({ "version" }, "displays program version", Flag, &g_bVersion),
    option({ "help", "h" }, "shows this help", QMetaType::UnknownType, nullptr),
};

// -open wins over -import_to_db, so with both set the document is opened; with neither, it goes to
// the client.
Delivery JobOptions::delivery() const
{
    if (bOpen)
        return Delivery::Open;
    if (bImportToDb)
        return Delivery::Database;
    return Delivery::Client;
}

bool parseJobOptions(int p_iArgc, char **p_ppArgv, JobOptions *p_pOptions)
{
    if (!parseCommandLine(p_iArgc, p_ppArgv, g_options, Qt::CaseSensitive, nullptr,
                          CommandLineFlagReportStray | CommandLineFlagReportUnknown | CommandLineFlagReportMissing,
                          nullptr))
        return false;

    // The copy happens only after a successful parse, so on failure p_pOptions is left as it was.
    copyParsedValues(*p_pOptions);
    return true;
}
