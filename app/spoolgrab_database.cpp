// Delivery into the client's database: the client ini names the connection and the environment
// the driver needs; the document lands as one row of the drafts buffer.

#include "spoolgrab.h"

#include "database.h"
#include "draftinsert.h"
#include "inisettings.h"
#include "simpleexception.h"
#include "streamcompress.h"
#include "sysutils.h"

#include <QDateTime>
#include <QDebug>
#include <QObject>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

namespace {

// A variable whose value refers to itself would be replaced without end.
const int s_iMaxReplacementsPerLine = 100;

const QString s_qsInsert = QStringLiteral(
        "insert into kov_drafts_buffer (id, document, mime_type, extern_id, added_ts) values (?,?,?,?,?)");

bool isSecretName(const QString &p_qsName)
{
    static const QRegularExpression s_secretName(QStringLiteral("PASSWORD|PASSWD|SECRET|TOKEN"),
                                                 QRegularExpression::CaseInsensitiveOption);
    return s_secretName.match(p_qsName).hasMatch();
}

QString loggable(bool p_bSecret, const QString &p_qsValue)
{
    return p_bSecret ? QStringLiteral("******") : p_qsValue;
}

struct EnvironmentLine
{
    QString qsName;
    QString qsValue;
};

// "NAME=value": the value ends at a second "=".
EnvironmentLine splitEnvironmentLine(const QString &p_qsLine)
{
    return { p_qsLine.section(QLatin1Char('='), 0, 0), p_qsLine.section(QLatin1Char('='), 1, 1) };
}

// Replaces every %NAME% by the variable's value, also inside inserted values.
QString expandReferences(const EnvironmentLine &p_line)
{
    static const QRegularExpression s_reference(QStringLiteral("(%([^%]+)%)"));
    const bool bSecretLine = isSecretName(p_line.qsName);
    QString qsValue = p_line.qsValue;
    int iPosition = 0;
    int iReplacements = 0;
    QRegularExpressionMatch match;
    while ((match = s_reference.match(qsValue, iPosition)).hasMatch()) {
        if (iReplacements == s_iMaxReplacementsPerLine) {
            qWarning() << "Spoolgrab::saveToDatabase(): env" << p_line.qsName << "stopped after"
                       << s_iMaxReplacementsPerLine << "replacements, the variables refer to each other";
            break;
        }
        const QString qsName = match.captured(2);
        qDebug() << "Spoolgrab::saveToDatabase(): found env=" << qsName;
        const QString qsReplacement = QString::fromLocal8Bit(qgetenv(qsName.toLocal8Bit().constData()));
        qDebug() << "Spoolgrab::saveToDatabase(): replace with="
                 << loggable(bSecretLine || isSecretName(qsName), qsReplacement);
        iPosition = match.capturedStart(1);
        qsValue.replace(match.captured(1), qsReplacement);
        ++iReplacements;
    }
    return qsValue;
}

void setEnvironmentLines(const IniSettings &p_settings)
{
    const int iCount = p_settings.value(QStringLiteral("envCount")).toInt();
    qDebug() << "Spoolgrab::saveToDatabase(): env count" << iCount;
    for (int i = 1; i <= iCount; ++i) {
        EnvironmentLine line = splitEnvironmentLine(p_settings.value(QStringLiteral("env") + QString::number(i)));
        const bool bSecret = isSecretName(line.qsName);
        qDebug() << "Spoolgrab::saveToDatabase(): next env" << line.qsName + QLatin1Char('=') + loggable(bSecret, line.qsValue);
        line.qsValue = expandReferences(line);
        qDebug() << "Spoolgrab::saveToDatabase(): next env" << line.qsName + QLatin1Char('=') + loggable(bSecret, line.qsValue);
        // The values were read in the local 8-bit encoding and go back in it.
        if (!qputenv(line.qsName.toLocal8Bit().constData(), line.qsValue.toLocal8Bit()))
            qWarning() << "CApplicationBase::setEnvironment(): _putenv failed";
    }
}

// The connection URL from the client ini's parts, each set decoded.
QUrl connectionUrl(const IniSettings &p_settings)
{
    const QString qsType = p_settings.value(QStringLiteral("dbType"));
    const QString qsName = p_settings.value(QStringLiteral("dbName"));
    qDebug() << "Spoolgrab::saveToDatabase(): dbType=" << qsType << ", qsName=" << qsName;
    QUrl url;
    url.setScheme(qsType);
    url.setPath(QLatin1Char('/') + qsName, QUrl::DecodedMode);
    url.setUserName(p_settings.value(QStringLiteral("username")), QUrl::DecodedMode);
    url.setPassword(p_settings.encryptedValue(QStringLiteral("password")), QUrl::DecodedMode);
    // An empty host still writes the authority, so that an absolute file name stays the path.
    const QString qsHost = p_settings.value(QStringLiteral("host"));
    url.setHost(qsHost.isNull() ? QStringLiteral("") : qsHost, QUrl::DecodedMode);
    // A missing port stays unset: drivers reject port 0.
    const int iPort = p_settings.value(QStringLiteral("port")).toInt();
    if (iPort != 0)
        url.setPort(iPort);
    qDebug() << "Spoolgrab::saveToDatabase(): url.isValid=" << url.isValid();
    return url;
}

// A failed open drops the connection's name, and with it the handle's driver and its error: the
// driver's text is kept as the last error.
QString connectionError(const QSqlDatabase &p_db)
{
    const QString qsError = Database::lastError();
    return qsError.isEmpty() ? p_db.lastError().text() : qsError;
}

QByteArray documentData(const QString &p_qsOutFile, bool p_bCompress)
{
    QByteArray qbaDocument;
    bool bRead = false;
    QString qsError = QStringLiteral("cannot read the document %1").arg(p_qsOutFile);
    if (p_bCompress)
        bRead = compressFileLikeQCompress(p_qsOutFile, qbaDocument, &qsError);
    else
        qbaDocument = fileReadAll(p_qsOutFile, &bRead);
    if (!bRead)
        //: Failed to insert to database:\n%1
        throwSimpleException(QObject::tr("Napaka pri dodajanju v bazo podatkov:\n%1").arg(qsError));
    return qbaDocument;
}

} // namespace

void Spoolgrab::saveToDatabase(const QString &p_qsOutFile)
{
    if (!m_pSettings)
        holdOwnSettings();
    if (!m_pSettings->readFromFile(m_options.qsClientIni, false))
        //: Failed to read client ini file:%1
        throwSimpleException(QObject::tr("Ne morem prebrati nastavitvene datoteke:\n%1").arg(m_options.qsClientIni));

    setEnvironmentLines(*m_pSettings);
    const QUrl url = connectionUrl(*m_pSettings);

    //: connecting to database...
    setStatus(QObject::tr("povezovanje z bazo podatkov..."));
    bool bOpen = false;
    QSqlDatabase db = Database::openByUrl(url.toString(), &bOpen);
    if (!bOpen)
        //: Failed to connect to database:\n%1
        throwSimpleException(QObject::tr("Napaka pri povezavi na bazo podatkov:\n%1").arg(connectionError(db)));

    const QDateTime idTime = QDateTime::currentDateTime();
    const QByteArray qbaDocument = documentData(p_qsOutFile, !m_options.bDbSkipCompress);

    //: inserting document to database...
    setStatus(QObject::tr("dodajanje dokumenta v bazo podatkov..."));
    QSqlQuery query(db);
    const bool bPrepared = query.prepare(s_qsInsert);
    if (bPrepared) {
        query.addBindValue(draftId(idTime));
        query.addBindValue(qbaDocument);
        query.addBindValue(m_qsFormat);
        query.addBindValue(m_qsExternId.isNull() ? QStringLiteral("") : m_qsExternId);
        query.addBindValue(QDateTime::currentDateTime());
    }
    if (!bPrepared || !insertDraftWithFreshIds(query, db, idTime))
        //: Failed to insert to database:\n%1
        throwSimpleException(QObject::tr("Napaka pri dodajanju v bazo podatkov:\n%1").arg(query.lastError().text()));
}
