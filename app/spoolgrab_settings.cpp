#include "spoolgrab.h"

#include "inisettings.h"

#include <QDebug>

// Reads the program ini into the process-wide store; without it the job goes on with no settings.
bool Spoolgrab::readIni()
{
    if (m_pSettings)
        return true;
    const QString &qsPath = m_options.qsIniFile;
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
