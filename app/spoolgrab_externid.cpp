// Extern-id search: the document name, Ghostscript's text extraction, and the text of a PDF made
// from the job.

#include "spoolgrab.h"

#include "externidtext.h"
#include "jobfiles.h"
#include "outputsearch.h"
#include "pdfdocument.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <memory>

namespace {

// Milliseconds allowed for Ghostscript to start and, again, for the whole output scan.
const int s_iPs2AsciiTimeoutMs = 30000;

// Ghostscript finds the procedure file ps2ascii.ps, which lies beside the executable, through
// its library path.
QProcessEnvironment ps2AsciiEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The executable's directory comes first, so its ps2ascii.ps is found before one on an
    // inherited GS_LIB, which is kept after the list separator.
    QString libraryPath = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    const QString inherited = environment.value(QStringLiteral("GS_LIB"));
    if (!inherited.isEmpty())
        libraryPath += QDir::listSeparator() + inherited;
    environment.insert(QStringLiteral("GS_LIB"), libraryPath);
    return environment;
}

QString decodeNumbers(QString p_qsId)
{
    // Letters A to J become digits 0 to 9, e.g. BAC gives 102; lower case and other characters
    // stay.
    for (char letter = 'A'; letter <= 'J'; ++letter)
        p_qsId.replace(QLatin1Char(letter), QLatin1Char(char('0' + (letter - 'A'))));
    return p_qsId;
}

} // namespace

void Spoolgrab::findExternId(const QString &p_qsInFile, JobFiles &p_files)
{
    const QString &qsPattern = m_options.qsExternIdPattern;
    qDebug() << "Spoolgrab::findExternId(): begin, filename=" << p_qsInFile << "extern id pattern=" << qsPattern
             << "extern id required?" << m_options.bExternIdRequired;
    // When asked for, the document name is the id outright: each search below runs only while the
    // id is still empty and a pattern is set.
    if (m_options.bExternIdDocName)
        m_qsExternId = QString::fromLocal8Bit(qgetenv("REDMON_DOCNAME"));
    // The text extraction runs the same Ghostscript as the conversion.
    const QString qsProgram = ghostscriptProgram();
    if (!qsPattern.isEmpty() && m_qsExternId.isEmpty())
        findExternId(qsProgram, p_qsInFile, qsPattern, m_qsExternId);
    // Reached only when the text extraction found nothing; the PDF made here can become the output
    // later, when the format is pdf and convertps renames it.
    if (!qsPattern.isEmpty() && m_qsExternId.isEmpty())
        findExternIdPdf(qsProgram, p_qsInFile, p_files, qsPattern, m_qsExternId);
    // Decoding applies to any id found, the document name too.
    if (m_options.bExternIdEncodedNumbers)
        m_qsExternId = decodeNumbers(m_qsExternId);
    qDebug() << "Spoolgrab::findExternId(): end, extern id=" << m_qsExternId;
}

bool Spoolgrab::findExternId(const QString &p_qsGsPath, const QString &p_qsInFile, const QString &p_qsPattern,
                             QString &p_qsExternId)
{
    qDebug() << "Spoolgrab::findExternId(): begin";
    // A missing input fails at once, without starting Ghostscript.
    if (!QFile::exists(p_qsInFile)) {
        qWarning() << "Spoolgrab::findExternId(): input file does not exit" << p_qsInFile;
        return false;
    }

    const QStringList arguments { QStringLiteral("-q"),          QStringLiteral("-dNODISPLAY"),
                                  QStringLiteral("-dSAFER"),     QStringLiteral("-dDELAYBIND"),
                                  QStringLiteral("-dWRITESYSTEMDICT"), QStringLiteral("-dSIMPLE"),
                                  QStringLiteral("ps2ascii.ps"), p_qsInFile,
                                  QStringLiteral("-c"),          QStringLiteral("quit") };
    QProcess process;
    process.setProcessEnvironment(ps2AsciiEnvironment());
    process.start(p_qsGsPath, arguments);
    bool bResult = false;
    // The pattern is matched as Latin-1 bytes against the raw output.
    ExternIdTextScan scan(p_qsPattern.toLatin1());
    if (!process.waitForStarted(s_iPs2AsciiTimeoutMs)) {
        qWarning() << "Spoolgrab::findExternId(): failed to launch" << p_qsGsPath;
    } else {
        // Standard input is closed so Ghostscript sees end of input at once rather than an open
        // pipe.
        process.closeWriteChannel();
        bResult = scanProcessOutput(process, scan, s_iPs2AsciiTimeoutMs);
    }
    qDebug() << "Spoolgrab::findExternId():" << p_qsGsPath << arguments;

    // Only a scan that ended before the time-out yields an id; it is appended, and the caller
    // above passes the string in empty.
    if (bResult) {
        qDebug() << "Spoolgrab::findExternId(): qbaText size" << scan.textSize();
        p_qsExternId += scan.externId();
    }
    qDebug() << "Spoolgrab::findExternId(): end" << bResult << "extern id=" << p_qsExternId;
    return bResult;
}

bool Spoolgrab::findExternIdPdf(const QString &p_qsGsPath, const QString &p_qsInFile, JobFiles &p_files,
                                const QString &p_qsPattern, QString &p_qsExternId)
{
    qDebug() << "Spoolgrab::findExternIdPdf(): begin gsPath=" << p_qsGsPath << "qsInFile=" << p_qsInFile
             << "qsPattern=" << p_qsPattern;
    if (m_qsPdfFilePath.isEmpty()) {
        // A failed conversion leaves no PDF, so none is searched or later taken as the output.
        const QString qsSearchPdf = p_files.searchPdfFile();
        convertps(p_qsInFile, QStringLiteral("pdf"), qsSearchPdf);
        // Kept even when the conversion failed, so a later call does not convert again.
        m_qsPdfFilePath = qsSearchPdf;
    }
    qDebug() << "Spoolgrab::findExternIdPdf(): existing m_qsPdfFilePath=" << m_qsPdfFilePath;

    bool bResult = false;
    // The unique_ptr deletes the loaded document on every return path.
    const std::unique_ptr<Mu::PdfDocument> document(Mu::PdfDocument::loadFromFileS(m_qsPdfFilePath));
    if (!document) {
        qWarning() << "Spoolgrab::findExternIdPdf(): failed to load from pdf file=" << m_qsPdfFilePath;
    } else {
        // Pages go in order, and the first trimmed item holding the pattern ends the search; the
        // id starts right after it, e.g. pattern ID: in ID:123 starts at 3.
        for (int page = 0; page < document->pageCount() && !bResult; ++page) {
            const Mu::PdfTextItemList items = document->textList(page, Mu::TextSplitWhiteSpace, false);
            for (const Mu::PdfTextItem &item : items) {
                const QString text = item.text().trimmed();
                const int position = text.indexOf(p_qsPattern);
                if (position >= 0) {
                    p_qsExternId += externIdFrom(text, position + p_qsPattern.size());
                    bResult = true;
                    break;
                }
            }
        }
    }
    qDebug() << "Spoolgrab::findExternIdPdf(): end" << bResult << "extern id=" << p_qsExternId;
    return bResult;
}
