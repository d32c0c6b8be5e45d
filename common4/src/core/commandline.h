#ifndef COMMON4_COMMANDLINE_H
#define COMMON4_COMMANDLINE_H

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// One record of an option table. The type is a framework type id: 0 none (help), 1 bool (flag),
// 2 int, 4 64-bit integer, 6 double, 10 QString, 11 QStringList, 36 unsigned 16-bit integer;
// the target is a variable of that type. A record without names is a separator.
struct CommandLineOption
{
    QStringList names;
    QString description;
    int type = 0;
    void *target = nullptr;

    bool store(const QString &p_qsText, QVariantMap *p_pParsed, const QVariantMap *p_pDefaults) const;
    bool hasDefault(const QVariantMap &p_defaults) const;
};

typedef QList<CommandLineOption> CommandLineOptionList;

// Returns the text that fills "%1" of a record's description, or an empty text to leave it alone.
typedef QString (*UsageTextProvider)(const CommandLineOption &p_option);

enum CommandLineFlag {
    CommandLineFlagReportStray = 0x01,
    CommandLineFlagReportUnknown = 0x02,
    CommandLineFlagReportMissing = 0x04,
    CommandLineFlagContinueAfterHelp = 0x20,
    CommandLineFlagContinueAfterError = 0x40
};

// The program path as it was started, kept for the usage box.
extern QString g_qsArgv0;

bool parseCommandLine(int p_iArgc, char **p_ppArgv, const CommandLineOptionList &p_options,
                      Qt::CaseSensitivity p_caseSensitivity, UsageTextProvider p_fpUsageText, int p_iFlags,
                      QVariantMap *p_pParsed);
bool parseCommandLineOptions(int p_iArgc, char **p_ppArgv, const CommandLineOptionList &p_options,
                             const QStringList &p_qslAcceptedUnknown, const QVariantMap &p_defaults,
                             Qt::CaseSensitivity p_caseSensitivity, UsageTextProvider p_fpUsageText, int p_iFlags,
                             QVariantMap *p_pParsed);

// False under a platform that shows no window to anyone (offscreen, minimal) and without a GUI
// application object: a box there would wait for a click that never comes.
bool windowsCanBeShown();

// Shows the usage: a message box where windows can be shown; under a GUI application without
// windows the box's text on standard error; without a GUI application text on standard output.
void printUsage(const CommandLineOptionList &p_options, const QString &p_qsMessage, UsageTextProvider p_fpUsageText);
// The two forms of the usage text.
QString usageRichText(const CommandLineOptionList &p_options, const QString &p_qsMessage,
                      UsageTextProvider p_fpUsageText);
QString usagePlainText(const CommandLineOptionList &p_options, const QString &p_qsMessage,
                       UsageTextProvider p_fpUsageText);

#endif
