#ifndef SPOOLGRAB_SPOOLGRAB_H
#define SPOOLGRAB_SPOOLGRAB_H

#include "httpclient.h"
#include "joboutcome.h"
#include "options.h"

#include <QString>
#include <QSystemTrayIcon>

class IniSettings;
class JobFiles;
class QFile;

// The job object of one print job: its options, tray icon, settings, output format and extern id.
class Spoolgrab
{
public:
    explicit Spoolgrab(const JobOptions &p_options);
    ~Spoolgrab();
    Spoolgrab(const Spoolgrab &) = delete;
    Spoolgrab &operator=(const Spoolgrab &) = delete;

    // Tray
    void setStatus(const QString &p_qsStatus);
    // Without a system tray the text goes to standard error instead, and the job ends at once.
    void showMessage(const QString &p_qsText);
    void runApp();
    // The end of every run: the failure's tray message, the event loop; returns the exit code.
    int finish(const JobOutcome &p_outcome);

    // Job intake
    int dumpStdin(const QString &p_qsOutFile, const QString &p_qsPattern);
    bool readInputFile(const QString &p_qsInFile, bool p_bClearIn, const QString &p_qsOutFile,
                       const QString &p_qsPattern);

    // Extern-id search; a PDF it makes is the search PDF of p_files.
    void findExternId(const QString &p_qsInFile, JobFiles &p_files);
    bool findExternId(const QString &p_qsGsPath, const QString &p_qsInFile, const QString &p_qsPattern,
                      QString &p_qsExternId);
    bool findExternIdPdf(const QString &p_qsGsPath, const QString &p_qsInFile, JobFiles &p_files,
                         const QString &p_qsPattern, QString &p_qsExternId);

    // Conversion: true when the output was made. A failed run leaves no output behind.
    bool convertps(const QString &p_qsInFile, const QString &p_qsFormat, const QString &p_qsOutFile);

    // Deliveries
    bool readIni();
    void saveToDatabase(const QString &p_qsOutFile);
    void sendToClient(const QString &p_qsOutFile);
    bool httpSend(const QString &p_qsHost, HttpClient::ConnectionMode p_mode, int p_iPort, QFile &p_file,
                  QString *p_pqsError);

    QString externId() const { return m_qsExternId; }
    QString format() const { return m_qsFormat; }

private:
    // Option gspath, else the program ini's gsPath: the one choice of every Ghostscript run.
    QString ghostscriptProgram() const;
    void scanChunk(const char *p_pData, int p_iSize, const QByteArray &p_qbaPattern, bool &p_bFound, bool &p_bComplete);
    // Settings: the process-wide store is only borrowed; a store made here is owned and deleted.
    void holdOwnSettings();
    void releaseSettings();

    const JobOptions m_options;
    int millisecondsTimeoutHint = 0;
    QSystemTrayIcon m_trayIcon;
    IniSettings *m_pSettings = nullptr;
    bool m_bOwnsSettings = false;
    QString m_qsExternId;
    QString m_qsFormat;
    QString m_qsPdfFilePath;
};

// Opens the output with the desktop's default program, after a save dialog when asked. Where no
// window can be shown the dialog cannot be asked: that raises a SimpleException.
void openDocument(const QString &p_qsOutFile, bool p_bPrompt);

// REDMON_USER made fit for file names.
QString userTag();

#endif
