// Delivery by opening: the desktop's default program shows the document.

#include "spoolgrab.h"

#include "commandline.h"
#include "simpleexception.h"

#include <QDebug>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QUrl>

namespace {

void openWithDesktop(const QString &p_qsPath)
{
    const bool bHandedOver = QDesktopServices::openUrl(QUrl::fromLocalFile(p_qsPath));
    qDebug() << "openDocument(): open" << p_qsPath << bHandedOver;
}

} // namespace

void openDocument(const QString &p_qsOutFile, bool p_bPrompt)
{
    if (!p_bPrompt) {
        openWithDesktop(p_qsOutFile);
        return;
    }
    // A dialog nobody can see would hold the job, and its files, until the spooler kills it.
    if (!windowsCanBeShown())
        throwSimpleException(QStringLiteral("The file name cannot be asked for without a display (-promptfilename)"));
    const QString chosen = QFileDialog::getSaveFileName(nullptr, QStringLiteral("KOV Printer"),
                                                        QFileInfo(p_qsOutFile).fileName());
    if (chosen.isEmpty())
        return;
    // The dialog has asked before replacing an existing file: the new document replaces it.
    if (QFileInfo(chosen).absoluteFilePath() != QFileInfo(p_qsOutFile).absoluteFilePath()) {
        if (QFile::exists(chosen))
            QFile::remove(chosen);
        if (!QFile::copy(p_qsOutFile, chosen))
            qWarning() << "openDocument(): copy failed" << p_qsOutFile << chosen;
    }
    openWithDesktop(chosen);
}
