// Conversion of the job with the Ghostscript console program.

#include "spoolgrab.h"

#include "inisettings.h"
#include "options.h"

#include <QDebug>
#include <QFile>
#include <QProcess>

void Spoolgrab::convertps(const QString &p_qsInFile, const QString &p_qsFormat, const QString &p_qsOutFile)
{
    QString device = QStringLiteral("tiffpack");
    if (p_qsFormat == QLatin1String("pdf")) {
        qDebug() << "Spoolgrab::convertps(): m_qsPdfFilePath=" << m_qsPdfFilePath << "out_file=" << p_qsOutFile;
        if (!m_qsPdfFilePath.isEmpty()) {
            QFile::rename(m_qsPdfFilePath, p_qsOutFile);
            return;
        }
        device = QStringLiteral("pdfwrite");
    }

    const QString program = ghostscriptProgram();
    qDebug() << "Spoolgrab::convertps(): program" << g_qsGsPath;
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
}

// Option gspath, else the program ini's gsPath.
QString Spoolgrab::ghostscriptProgram() const
{
    if (!g_qsGsPath.isEmpty() || !m_pSettings)
        return g_qsGsPath;
    return m_pSettings->value(QStringLiteral("gsPath"));
}
