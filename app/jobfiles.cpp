/*
 * Names a job's temporary files from one clock reading taken at construction, plus the process id
 * and user tag. The job file and the output therefore share a base and differ only in suffix. The
 * search PDF takes its own reading on first request. The destructor removes each named file,
 * except a handed-over output, unless keeping was asked.
 */
#include "jobfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace {

QString timeStamp(const QDateTime &p_time)
{
    return p_time.toString(QStringLiteral("yyyyMMddhhmmsszzz"));
}

QString baseName(const QDateTime &p_time)
{
    return QStringLiteral("spoolgrab_") + timeStamp(p_time) + QLatin1Char('_')
            + QString::number(QCoreApplication::applicationPid());
}

} // namespace

JobFiles::JobFiles(const QString &p_qsTempDir, const QString &p_qsUserTag, bool p_bKeep)
    : m_qsTempDir(p_qsTempDir)
    , m_qsUserTag(p_qsUserTag)
    , m_bKeep(p_bKeep)
    , m_named(QDateTime::currentDateTime())
    , m_qsBaseFileName(baseName(m_named))
    , m_qsPostScriptFile(fileName(p_qsTempDir, m_named, p_qsUserTag, QStringLiteral(".ps")))
    , m_qsOutputFile(fileName(p_qsTempDir, m_named, p_qsUserTag, QStringLiteral(".pdf")))
{
}

JobFiles::~JobFiles()
{
    if (m_bKeep)
        return;
    QFile::remove(m_qsPostScriptFile);
    if (!m_bOutputHandedOver)
        QFile::remove(m_qsOutputFile);
    if (!m_qsSearchPdfFile.isEmpty())
        QFile::remove(m_qsSearchPdfFile);
}

QString JobFiles::searchPdfFile()
{
    if (m_qsSearchPdfFile.isEmpty()) {
        QDateTime now = QDateTime::currentDateTime();
        // Stamps go down to the millisecond, so a reading in the same millisecond would reproduce
        // the output's own name; one millisecond later is used instead.
        if (timeStamp(now) == timeStamp(m_named))
            now = m_named.addMSecs(1);
        m_qsSearchPdfFile = fileName(m_qsTempDir, now, m_qsUserTag, QStringLiteral(".pdf"));
    }
    return m_qsSearchPdfFile;
}

QString JobFiles::fileName(const QString &p_qsTempDir, const QDateTime &p_time, const QString &p_qsUserTag,
                           const QString &p_qsSuffix)
{
    return QDir::toNativeSeparators(p_qsTempDir + QLatin1Char('/') + baseName(p_time) + QLatin1Char('_') + p_qsUserTag
                                    + p_qsSuffix);
}
