#ifndef SPOOLGRAB_OPTIONS_H
#define SPOOLGRAB_OPTIONS_H

#include "commandline.h"

#include <QString>

// The program's command-line options; the variables the parser fills live in this file's source,
// which alone reads them, to build a JobOptions.
extern CommandLineOptionList g_options;

// How the converted document leaves the program: the first of -open, -import_to_db, else the
// client program.
enum class Delivery { Open, Database, Client };

// The options of one run, read once from the command line, with the defaults filled in.
struct JobOptions
{
    QString qsFormat = QStringLiteral("tiff");  // as given: the job rejects any other than tiff and pdf
    QString qsTempDir;                          // the option, else the system's temporary directory
    QString qsIniFile;                          // program ini, absolute: a relative name lies beside the executable
    QString qsInFile;                           // empty: the job comes on standard input
    bool bClearIn = false;
    QString qsGsPath;
    int iPort = 0;                              // as given; 0 means the client program's default
    bool bOpen = false;
    bool bPromptFileName = false;
    bool bImportToDb = false;
    bool bDbSkipCompress = false;
    QString qsClientIni;
    QString qsExternIdPattern;
    bool bExternIdRequired = false;
    bool bExternIdTest = false;
    bool bExternIdDocName = false;
    bool bExternIdEncodedNumbers = false;
    int iConnectTimeout = 0;                    // seconds; 0 or less: the transport's own
    bool bDebug = false;
    bool bVersion = false;

    Delivery delivery() const;
};

// Parses the command line against g_options into p_pOptions. False when the usage box was shown
// (help, or an error in the command line). Needs the application object (for the executable's
// directory and the usage box).
bool parseJobOptions(int p_iArgc, char **p_ppArgv, JobOptions *p_pOptions);

#endif
