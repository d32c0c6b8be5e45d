#include "spoolgrab.h"

#include "commandline.h"

#include <QApplication>
#include <QDebug>
#include <QIcon>
#include <QTimer>

#include <cstdio>

namespace {

const QString s_qsTitle = QStringLiteral("KOV Printer");

void writeToStandardError(const QString &p_qsText)
{
    const QByteArray bytes = (p_qsText + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

Spoolgrab::Spoolgrab(const JobOptions &p_options)
    : m_options(p_options)
    , m_trayIcon(QIcon(QStringLiteral(":/images/kovprintericon64.png")))
{
    QObject::connect(&m_trayIcon, &QSystemTrayIcon::messageClicked, qApp, &QCoreApplication::quit);
    m_trayIcon.setToolTip(s_qsTitle);
    // Where no window can be shown there is no tray to show it in; under the minimal platform
    // showing it would crash.
    if (windowsCanBeShown())
        m_trayIcon.show();
    m_qsFormat = m_options.qsFormat;
}

Spoolgrab::~Spoolgrab()
{
    releaseSettings();
}

void Spoolgrab::setStatus(const QString &p_qsStatus)
{
    m_trayIcon.setToolTip(s_qsTitle + QLatin1Char('\n') + p_qsStatus);
}

void Spoolgrab::showMessage(const QString &p_qsText)
{
    // Without a tray nobody could read the balloon: waiting for it would only hold up the spooler.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        writeToStandardError(p_qsText);
        return;
    }
    millisecondsTimeoutHint = 10000;
    m_trayIcon.showMessage(s_qsTitle, p_qsText, QSystemTrayIcon::Warning, millisecondsTimeoutHint);
}

void Spoolgrab::runApp()
{
    qDebug() << "Spoolgrab::runApp(): millisecondsTimeoutHint" << millisecondsTimeoutHint;
    QTimer::singleShot(millisecondsTimeoutHint, qApp, &QCoreApplication::quit);
    qApp->exec();
    qDebug() << "Spoolgrab::runApp(): end";
}

int Spoolgrab::finish(const JobOutcome &p_outcome)
{
    if (!p_outcome.succeeded())
        showMessage(p_outcome.message());
    runApp();
    return p_outcome.exitCode();
}
