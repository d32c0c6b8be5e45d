#ifndef SPOOLGRAB_OPTIONS_H
#define SPOOLGRAB_OPTIONS_H

#include "commandline.h"

#include <QString>

// The program's command-line options and the variables they fill.
extern CommandLineOptionList g_options;

extern QString g_qsFormat;
extern QString g_qsTempDir;
extern QString g_qsIniFile;
extern QString g_qsInFile;
extern bool g_bOwnInFile;
extern QString g_qsGsPath;
extern int g_iPort;
extern bool g_bOpen;
extern bool g_bPromptFileName;
extern bool g_bImportToDb;
extern bool g_bDbSkipCompress;
extern QString g_qsClientIni;
extern QString g_qsExternIdPattern;
extern bool g_bExternIdRequired;
extern bool g_bExternIdTest;
extern bool g_bExternIdDocName;
extern bool g_bExternIdEncodedNumbers;
extern int g_iConnectTimeout;
extern bool g_bLaunchKov;
extern bool g_bDebug;
extern bool g_bVersion;

#endif
