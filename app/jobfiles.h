#ifndef SPOOLGRAB_JOBFILES_H
#define SPOOLGRAB_JOBFILES_H

#include <QDateTime>
#include <QString>

// The temporary files of one job in the temporary directory: the job file (PostScript), the
// output and the PDF made for the extern-id search. It names them and removes them when it goes,
// on every path, unless they are kept (option debug); an output handed to the desktop's viewer
// stays, since the viewer opens it after the program has ended.
class JobFiles
{
public:
    JobFiles(const QString &p_qsTempDir, const QString &p_qsUserTag, bool p_bKeep);
    ~JobFiles();
    JobFiles(const JobFiles &) = delete;
    JobFiles &operator=(const JobFiles &) = delete;

    // "spoolgrab_" + time stamp + "_" + process id
    QString baseFileName() const { return m_qsBaseFileName; }
    QString postScriptFile() const { return m_qsPostScriptFile; }
    QString outputFile() const { return m_qsOutputFile; }
    // Named on first use from a clock reading of its own, and never the output's name, even when
    // the clock has not moved since the job was named.
    QString searchPdfFile();

    void handOverOutput() { m_bOutputHandedOver = true; }

    // The name every file of a job has: the directory, "spoolgrab_" + the time stamp + "_" +
    // process id + "_" + user tag, and the suffix; in native separators.
    static QString fileName(const QString &p_qsTempDir, const QDateTime &p_time, const QString &p_qsUserTag,
                            const QString &p_qsSuffix);

private:

    const QString m_qsTempDir;
    const QString m_qsUserTag;
    const bool m_bKeep;
    const QDateTime m_named;
    const QString m_qsBaseFileName;
    const QString m_qsPostScriptFile;
    const QString m_qsOutputFile;
    QString m_qsSearchPdfFile;
    bool m_bOutputHandedOver = false;
};

#endif
