#include "spoolgrab.h"

#include "inisettings.h"
#include "options.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>

// Reads the program ini into the process-wide store; without it the job goes on with no settings.
bool Spoolgrab::readIni()
{
    if (m_pSettings)
        return true;
    if (g_qsIniFile.isEmpty())
        g_qsIniFile = QStringLiteral("spoolgrab.ini");
    // The port monitor may start us anywhere: a relative name lies beside the executable.
    const QString qsPath = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(g_qsIniFile);
    qDebug() << "Spoolgrab::readIni(): ini file" << qsPath;

    m_pSettings = IniSettings::instance();
    if (!m_pSettings->readFromFile(qsPath, false)) {
        qWarning() << "Spoolgrab::readIni(): failed to read ini file" << qsPath;
        m_pSettings = nullptr;
    }
    return m_pSettings != nullptr;
}

void Spoolgrab::holdOwnSettings()
{
    releaseSettings();
    m_pSettings = new IniSettings;
    m_bOwnsSettings = true;
}

void Spoolgrab::releaseSettings()
{
    if (m_bOwnsSettings)
        delete m_pSettings;
    m_pSettings = nullptr;
    m_bOwnsSettings = false;
}
