/*
 * Loads key=value settings from a file into a sorted map and follows "#include(name)" lines
 * recursively; file contents may first pass through a decrypt function shared by the whole
 * process. readFromFile reads the file through readFile, pushes the file's identity on an
 * in-progress stack and calls parse. For each include line, parse calls readInclude, which
 * resolves relative names, rejects cycles and excessive depth, and then calls readFromFile again.
 * All values pass through setValue, which marks the settings modified only when a value really
 * changes; parse clears that flag when it finishes. Encrypted values are stored as base64 of the
 * cipher made by the static crypt functions.
 */
#include "inisettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStringList>
#include <QTextStream>

class IniSettingsPrivate
{
public:
    // QMap keeps the keys sorted, so keys() returns them in order. A later line for the same key
    // replaces the earlier value, and this includes lines read from included files.
    QMap<QString, QString> values;
    // Set by every readFile, so after includes it names the last file read, not the first one;
    // readInclude resolves relative names against it.
    QString qsFileName;
    bool bLoaded = false;
    bool bModified = false;
    // Files whose parse is under way, outermost first: an include of one of them is a cycle.
    QStringList qslFilesInProgress;
};

// Static members, shared by all instances, and null until setCryptFunctions is called.
IniSettings::CryptFunction IniSettings::m_fpEncrypt = nullptr;
IniSettings::CryptFunction IniSettings::m_fpDecrypt = nullptr;
// Created by the first instance() call, and nothing shown here deletes it.
IniSettings *IniSettings::s_pInstance = nullptr;

namespace {

// Each include is read inside the parse of the file that names it; a long chain would use up the stack.
const int s_iMaxIncludeDepth = 64;

// One spelling per file, so that "./a.ini" and "a.ini" are seen as the same file.
QString fileIdentity(const QString &p_qsFileName)
{
    // canonicalFilePath is empty for a file that does not exist. The cleaned absolute path then
    // serves instead, so even a missing include gets the same spelling on every comparison.
    const QFileInfo info(p_qsFileName);
    const QString qsCanonical = info.canonicalFilePath();
    return qsCanonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : qsCanonical;
}

// The name between the first "(" and the next ")"; empty (and not found) for a malformed line.
QString includeName(const QString &p_qsLine, bool *p_pbFound)
{
    const int iOpen = p_qsLine.indexOf(QLatin1Char('('));
    // Only a ")" after the "(" counts. "#include(common.ini)" gives "common.ini", while
    // "#include(a" gives not found.
    const int iClose = iOpen < 0 ? -1 : p_qsLine.indexOf(QLatin1Char(')'), iOpen + 1);
    *p_pbFound = iClose >= 0;
    return *p_pbFound ? p_qsLine.mid(iOpen + 1, iClose - iOpen - 1) : QString();
}

QString kovDirectory()
{
    // The parent of the directory that holds the executable.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
}

QString replaceVariables(QString p_qsValue, const QString &p_qsKovDir)
{
    // Plain text replacement wherever the token appears, with no escaping; $TMPDIR becomes the
    // system temp path followed by "/tempkovclient".
    p_qsValue.replace(QStringLiteral("$KOVDIR"), p_qsKovDir);
    p_qsValue.replace(QStringLiteral("$TMPDIR"), QDir::tempPath() + QStringLiteral("/tempkovclient"));
    return p_qsValue;
}

} // namespace

IniSettings::IniSettings()
    : d(new IniSettingsPrivate)
{
}

IniSettings::~IniSettings() = default;

IniSettings *IniSettings::instance()
{
    // Created on the first call; every later call returns the same object.
    if (!s_pInstance)
        s_pInstance = new IniSettings;
    return s_pInstance;
}

void IniSettings::setCryptFunctions(CryptFunction p_fpEncrypt, CryptFunction p_fpDecrypt)
{
    m_fpEncrypt = p_fpEncrypt;
    m_fpDecrypt = p_fpDecrypt;
}

bool IniSettings::readFromFile(const QString &p_qsFileName, bool p_bSkipIncludes)
{
    qDebug() << "IniSettings::readFromFile(): begin file=" << p_qsFileName << "skip includes?" << p_bSkipIncludes;
    QByteArray qbaContent;
    // A read failure returns before the in-progress stack is touched, so the stack stays balanced.
    if (!readFile(p_qsFileName, qbaContent)) {
        qWarning() << "IniSettings::readFromFile(): failed to read from" << p_qsFileName;
        return false;
    }
    // Pushed before parse and popped after it, so during nested includes the stack holds the chain
    // from the outermost file down to the current one.
    d->qslFilesInProgress.append(fileIdentity(p_qsFileName));
    const bool bResult = parse(qbaContent, p_bSkipIncludes);
    d->qslFilesInProgress.removeLast();
    qDebug() << "IniSettings::readFromFile(): end" << bResult;
    return bResult;
}

bool IniSettings::readFile(const QString &p_qsFileName, QByteArray &p_qbaContent)
{
    qDebug() << "IniSettings::readFile(): begin filename=" << p_qsFileName;
    QFile file(p_qsFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "IniSettings::readFile(): file" << p_qsFileName << "could not be opened!" << file.error();
        return false;
    }
    const QByteArray qbaRaw = file.readAll();
    file.close();
    qDebug() << "IniSettings::readFile(): m_fpDecrypt=" << reinterpret_cast<const void *>(m_fpDecrypt);
    // A plain file does not decipher and is taken as it stands.
    const QByteArray qbaPlain = m_fpDecrypt ? m_fpDecrypt(qbaRaw, QByteArray()) : QByteArray();
    // When there is no decrypt function, or it returns nothing, the raw bytes become the content.
    p_qbaContent = qbaPlain.isEmpty() ? qbaRaw : qbaPlain;
    d->qsFileName = p_qsFileName;
    qDebug() << "IniSettings::readFile(): end";
    return true;
}

bool IniSettings::parse(const QByteArray &p_qbaContent, bool p_bSkipIncludes)
{
    // Computed once per parse and passed to every replaceVariables call.
    const QString qsKovDir = kovDirectory();
    QTextStream stream(p_qbaContent);
    stream.setCodec("UTF-8");

    QString qsPendingKey;
    QString qsPendingValue;
    bool bContinued = false;
    while (!stream.atEnd()) {
        QString qsLine = stream.readLine();
        // An include line is recognised only at the very start of the line, with no leading
        // blanks. It is skipped entirely when p_bSkipIncludes is set or when the parentheses are
        // malformed.
        if (qsLine.startsWith(QLatin1String("#include"))) {
            bool bFound = false;
            const QString qsInclude = includeName(qsLine, &bFound);
            if (!p_bSkipIncludes && bFound)
                readInclude(qsInclude);
            continue;
        }

        // Everything from the first '#' onward is dropped, so no value can contain a '#'.
        const int iComment = qsLine.indexOf(QLatin1Char('#'));
        if (iComment >= 0)
            qsLine.truncate(iComment);

        QString qsLineKey;
        QString qsLineValue;
        const int iEquals = qsLine.indexOf(QLatin1Char('='));
        // iEquals > 0 requires some text before the '='. A line that starts with '=' or has no '='
        // at all yields an empty key and an empty value.
        if (iEquals > 0) {
            qsLineKey = qsLine.left(iEquals).trimmed();
            qsLineValue = replaceVariables(qsLine.mid(iEquals + 1).trimmed(), qsKovDir);
        }
        // A continuation line is taken whole, after comment removal: it is not split at '=' and
        // gets no variable replacement.
        if (bContinued)
            qsLineValue = qsLine;
        else
            qsPendingKey = qsLineKey;

        // The check is on the untrimmed line, so a space after the backslash ends continuation.
        // Example: "a = x \" followed by "y" stores "x\ny" under "a".
        if (qsLine.endsWith(QLatin1Char('\\'))) {
            qsLineValue.chop(1);
            qsPendingValue += qsLineValue.trimmed() + QLatin1Char('\n');
            bContinued = true;
            continue;
        }
        qsPendingValue += qsLineValue;
        // Blank and comment-only lines pass an empty value for an empty key here. setValue ignores
        // that, because value() of a missing key is also empty.
        setValue(qsPendingKey, qsPendingValue);
        qsPendingKey.clear();
        qsPendingValue.clear();
        bContinued = false;
    }
    // Also runs at the end of each nested include, but the outer parse resets both flags again
    // when it finishes.
    d->bLoaded = true;
    d->bModified = false;
    return true;
}

// A relative name is taken beside the file read last, which after a nested include is that
// included file rather than the one holding the line.
void IniSettings::readInclude(const QString &p_qsFileName)
{
    QString qsFileName = p_qsFileName;
    if (!d->qsFileName.isEmpty() && QFileInfo(qsFileName).isRelative())
        qsFileName = QFileInfo(d->qsFileName).absoluteDir().absoluteFilePath(qsFileName);
    // Compared by identity, so a.ini including "./a.ini" is caught as a cycle and skipped.
    if (d->qslFilesInProgress.contains(fileIdentity(qsFileName))) {
        qWarning() << "IniSettings::parse(): include cycle, skipped" << qsFileName;
        return;
    }
    // The stack holds the outermost file as well, so at most 65 files are open in one chain before
    // includes are refused.
    if (d->qslFilesInProgress.size() > s_iMaxIncludeDepth) {
        qWarning() << qPrintable(QStringLiteral("IniSettings::parse(): includes nested deeper than %1, skipped")
                                         .arg(s_iMaxIncludeDepth))
                   << qsFileName;
        return;
    }
    // The include's result is ignored: a failed include has already been logged by readFromFile,
    // and the parent parse goes on.
    readFromFile(qsFileName, false);
}

QString IniSettings::value(const QString &p_qsKey, bool *p_pbFound) const
{
    const auto it = d->values.constFind(p_qsKey);
    const bool bFound = it != d->values.constEnd();
    // p_pbFound is optional; pass null when only the value matters.
    if (p_pbFound)
        *p_pbFound = bFound;
    return bFound ? it.value() : QString();
}

QStringList IniSettings::keys() const
{
    return d->values.keys();
}

QString IniSettings::encryptedValue(const QString &p_qsKey, bool *p_pbFound) const
{
    const QString qsStored = value(p_qsKey, p_pbFound);
    // An empty stored value, or no decrypt function, returns the stored text unchanged.
    if (qsStored.isEmpty() || !m_fpDecrypt)
        return qsStored;
    const QByteArray qbaCipher = QByteArray::fromBase64(qsStored.toUtf8());
    // When base64 decoding yields nothing, the stored text is returned as it stands.
    if (qbaCipher.isEmpty())
        return qsStored;
    // A value written in plain text does not decipher and reads back as it stands.
    const QString qsPlain = QString::fromUtf8(m_fpDecrypt(qbaCipher, QByteArray()));
    return qsPlain.isEmpty() ? qsStored : qsPlain;
}

void IniSettings::setValue(const QString &p_qsKey, const QString &p_qsValue)
{
    // An equal value, including an empty value for a missing key, changes nothing and leaves the
    // modified flag alone. Setting an absent key to "" therefore stores nothing.
    if (p_qsValue == value(p_qsKey))
        return;
    d->values.insert(p_qsKey, p_qsValue);
    d->bModified = true;
}

void IniSettings::setValue(const QString &p_qsKey, int p_iValue)
{
    setValue(p_qsKey, QString::number(p_iValue));
}

void IniSettings::setValue(const QString &p_qsKey, bool p_bValue)
{
    // Booleans are stored as the words "true" and "false".
    setValue(p_qsKey, p_bValue ? QStringLiteral("true") : QStringLiteral("false"));
}

bool IniSettings::setEncryptedValue(const QString &p_qsKey, const QString &p_qsValue)
{
    if (!m_fpEncrypt) {
        qWarning() << "IniSettings::setEncryptedValue: no encryp function!!!";
        return false;
    }
    const QByteArray qbaCipher = m_fpEncrypt(p_qsValue.toUtf8(), QByteArray());
    // An empty cipher from a nonempty value counts as failure, and the old value stays. An empty
    // value with an empty cipher goes on and stores "".
    if (qbaCipher.isEmpty() && !p_qsValue.isEmpty()) {
        qWarning() << "IniSettings::setEncryptedValue: encryption failed, kept the old value of" << p_qsKey;
        return false;
    }
    // Base64 keeps the cipher bytes valid as text in the map; encryptedValue reverses this step.
    setValue(p_qsKey, QString::fromLatin1(qbaCipher.toBase64()));
    return true;
}

QString IniSettings::fileName() const
{
    return d->qsFileName;
}

bool IniSettings::isLoaded() const
{
    return d->bLoaded;
}

bool IniSettings::isModified() const
{
    return d->bModified;
}
