// Conversion of the job with the Ghostscript console program.

#include "spoolgrab.h"

#include "inisettings.h"

#include <QDebug>
#include <QFile>
#include <QProcess>

bool Spoolgrab::convertps(const QString &p_qsInFile, const QString &p_qsFormat, const QString &p_qsOutFile)
{
    QString device = QStringLiteral("tiffpack");
    if (p_qsFormat == QLatin1String("pdf")) {
        qDebug() << "Spoolgrab::convertps(): m_qsPdfFilePath=" << m_qsPdfFilePath << "out_file=" << p_qsOutFile;
        // The search has made this PDF already.
        if (!m_qsPdfFilePath.isEmpty())
            return QFile::rename(m_qsPdfFilePath, p_qsOutFile);
        device = QStringLiteral("pdfwrite");
    }

    const QString program = ghostscriptProgram();
    qDebug() << "Spoolgrab::convertps(): program" << m_options.qsGsPath;
    qDebug() << "Spoolgrab::convertps(): convert from" << p_qsInFile << "to" << p_qsOutFile;

    const QStringList arguments { QStringLiteral("-dNOPAUSE"),
                                  QStringLiteral("-dBATCH"),
                                  QStringLiteral("-dSAFER"),
                                  QStringLiteral("-sDEVICE=") + device,
                                  QStringLiteral("-sOutputFile=") + p_qsOutFile,
                                  QStringLiteral("-r300"),
                                  QStringLiteral("-f"),
                                  p_qsInFile };
    // Waits without a time limit; Ghostscript's console output goes to ours.
    const int exitCode = QProcess::execute(program, arguments);
    qDebug() << "Spoolgrab::convertps():" << program << arguments << exitCode;
    if (exitCode == 0)
        return QFile::exists(p_qsOutFile);
    // A PostScript error on a later page or a full disk leaves the first pages: not a document.
    qWarning() << "Spoolgrab::convertps(): Ghostscript failed with exit code" << exitCode << p_qsOutFile;
    QFile::remove(p_qsOutFile);
    return false;
}

QString Spoolgrab::ghostscriptProgram() const
{
    if (!m_options.qsGsPath.isEmpty() || !m_pSettings)
        return m_options.qsGsPath;
    return m_pSettings->value(QStringLiteral("gsPath"));
}
