/*
 * Helpers that let the tests drive external programs. runProgram and runProgramWithInputFile start
 * a process with a prepared environment and share finishRun, which applies one time limit measured
 * from the start and collects the exit code and output. XvfbDisplay starts a private X server,
 * runs clients on it and drives windows through xdotool calls that carry its DISPLAY; start must
 * succeed before the other calls have a display. The rest are small tools: a scoped environment
 * variable, an event-loop wait, a free-port probe and whole-file reads and writes.
 */
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QThread>

namespace TestSupport {

QString spoolgrabBinary()
{
    // SPOOLGRAB_BINARY is a macro fixed at build time, and the path is not checked here.
    return QStringLiteral(SPOOLGRAB_BINARY);
}

QProcessEnvironment jobEnvironment(const QStringList &p_qslVariables)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QStringList names = environment.keys();
    // The caller's REDMON_ variables and DISPLAY are removed before the given variables are
    // inserted, so a REDMON_ entry in p_qslVariables survives.
    for (const QString &name : names) {
        if (name.startsWith(QLatin1String("REDMON_")))
            environment.remove(name);
    }
    environment.remove(QStringLiteral("DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const QString &variable : p_qslVariables) {
        // Each entry is split at its first '=', so "A=b=c" sets A to "b=c".
        const int equals = variable.indexOf(QLatin1Char('='));
        environment.insert(variable.left(equals), variable.mid(equals + 1));
    }
    return environment;
}

namespace {

// Waits for a started process to end (killing it after the time limit) and collects the outcome.
void finishRun(QProcess &p_process, const QElapsedTimer &p_timer, int p_iTimeoutMs, ProgramRun &p_run)
{
    // Waits only for what is left of the limit, at least 1 ms; a 60000 ms limit with 2500 ms
    // already spent waits 57500 ms.
    p_run.finished = p_process.waitForFinished(qMax(1, p_iTimeoutMs - int(p_timer.elapsed())));
    if (!p_run.finished) {
        p_process.kill();
        p_process.waitForFinished(5000);
    }
    p_run.elapsedMs = p_timer.elapsed();
    // A killed or crashed process reports -1 instead of an exit code.
    p_run.exitCode = p_process.exitStatus() == QProcess::NormalExit ? p_process.exitCode() : -1;
    p_run.standardOutput = p_process.readAllStandardOutput();
    p_run.standardError = p_process.readAllStandardError();
}

} // namespace

ProgramRun runProgram(const QString &p_qsProgram, const QStringList &p_qslArguments,
                      const QProcessEnvironment &p_environment, const QByteArray &p_qbaInput, int p_iTimeoutMs,
                      const std::function<void()> &p_whileRunning, const QString &p_qsWorkingDirectory)
{
    ProgramRun run;
    QProcess process;
    process.setProcessEnvironment(p_environment);
    if (!p_qsWorkingDirectory.isEmpty())
        process.setWorkingDirectory(p_qsWorkingDirectory);
    QElapsedTimer timer;
    // The timer starts before the process, so the limit also covers start-up and feeding the
    // input.
    timer.start();
    process.start(p_qsProgram, p_qslArguments);
    run.started = process.waitForStarted(10000);
    if (!run.started)
        return run;
    qint64 written = 0;
    // Writes as much as QProcess accepts and waits for it to drain; a failed write stops feeding,
    // and the rest of the input is dropped.
    while (written < p_qbaInput.size()) {
        const qint64 n = process.write(p_qbaInput.constData() + written, p_qbaInput.size() - written);
        if (n <= 0)
            break;
        written += n;
        process.waitForBytesWritten(p_iTimeoutMs);
    }
    // Closing standard input gives the program end of file, which a reader of its input needs
    // before it can finish.
    process.closeWriteChannel();
    // The callback runs after the input is closed and before the wait, while the program is still
    // running.
    if (p_whileRunning)
        p_whileRunning();
    finishRun(process, timer, p_iTimeoutMs, run);
    return run;
}

ProgramRun runProgramWithInputFile(const QString &p_qsProgram, const QStringList &p_qslArguments,
                                   const QProcessEnvironment &p_environment, const QString &p_qsInputFile,
                                   int p_iTimeoutMs)
{
    ProgramRun run;
    QProcess process;
    process.setProcessEnvironment(p_environment);
    // Must be set before start, because the file is opened when the program starts.
    process.setStandardInputFile(p_qsInputFile);
    QElapsedTimer timer;
    timer.start();
    process.start(p_qsProgram, p_qslArguments);
    run.started = process.waitForStarted(10000);
    if (run.started)
        finishRun(process, timer, p_iTimeoutMs, run);
    return run;
}

XvfbDisplay::~XvfbDisplay()
{
    // Clients are killed before the server stops; the server is asked to terminate and is killed
    // only if it has not ended within 5 s.
    for (QProcess *client : qAsConst(m_clients)) {
        client->kill();
        client->waitForFinished(5000);
        delete client;
    }
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(5000)) {
            m_server.kill();
            m_server.waitForFinished(5000);
        }
    }
}

bool XvfbDisplay::start()
{
    // The server picks a free display itself and writes its number once it accepts clients; it
    // does not reset between the test's clients, so none of them meets a server that is restarting.
    m_server.setProcessChannelMode(QProcess::SeparateChannels);
    m_server.start(QStringLiteral("sh"),
                   { QStringLiteral("-c"),
                     QStringLiteral("exec Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 3>&1 2>/dev/null") });
    if (!m_server.waitForStarted(5000))
        return false;
    QByteArray number;
    QElapsedTimer timer;
    timer.start();
    // Polls in 500 ms rounds until a whole line arrives, 20 s pass or the server ends; in the
    // shell line, 3>&1 sends the -displayfd descriptor to standard output.
    while (!number.contains('\n') && timer.elapsed() < 20000 && m_server.state() == QProcess::Running) {
        m_server.waitForReadyRead(500);
        number += m_server.readAllStandardOutput();
    }
    if (!number.contains('\n'))
        return false;
    // A reply of "99\n" gives the display ":99".
    m_qsDisplay = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
    return true;
}

QProcessEnvironment XvfbDisplay::environment(QProcessEnvironment p_environment) const
{
    p_environment.insert(QStringLiteral("DISPLAY"), m_qsDisplay);
    p_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return p_environment;
}

QByteArray XvfbDisplay::xdotool(const QStringList &p_qslArguments) const
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_qsDisplay);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("xdotool"), p_qslArguments);
    // If xdotool has not finished after 10 s, the result is whatever it wrote so far; the exit
    // code is not checked.
    process.waitForFinished(10000);
    return process.readAllStandardOutput();
}

bool XvfbDisplay::startClient(const QString &p_qsProgram, const QStringList &p_qslArguments)
{
    QProcess *client = new QProcess;
    client->setProcessEnvironment(environment(QProcessEnvironment::systemEnvironment()));
    client->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client->start(p_qsProgram, p_qslArguments);
    // The client is kept even when its start fails, so the destructor reaps every process it made.
    m_clients << client;
    return client->waitForStarted(5000);
}

qulonglong XvfbDisplay::waitForWindow(const QString &p_qsNamePattern, int p_iTimeoutMs,
                                      const QList<qulonglong> &p_except, const QString &p_qsMatch) const
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < p_iTimeoutMs) {
        const QList<QByteArray> ids =
                xdotool({ QStringLiteral("search"), QStringLiteral("--onlyvisible"), p_qsMatch, p_qsNamePattern })
                        .split('\n');
        for (const QByteArray &id : ids) {
            // Empty or non-numeric lines parse to 0 and are skipped. The first remaining id not in
            // p_except wins, which lets a test wait for a second window with the same name.
            const qulonglong window = id.trimmed().toULongLong();
            if (window && !p_except.contains(window))
                return window;
        }
        QThread::msleep(100);
    }
    return 0;
}

void XvfbDisplay::pressKeys(qulonglong p_window, const QStringList &p_qslKeys) const
{
    const QString window = QString::number(p_window);
    // --sync waits until the window has the focus, so the keys are not sent to another window.
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), window });
    for (const QString &key : p_qslKeys) {
        xdotool({ QStringLiteral("key"), QStringLiteral("--clearmodifiers"), key });
        QThread::msleep(100);
    }
}

void XvfbDisplay::typeText(qulonglong p_window, const QString &p_qsText) const
{
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(p_window) });
    xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), p_qsText });
}

quint16 freePort()
{
    QTcpServer server;
    // The server closes on return, so another process can take the port before the caller binds
    // it.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

QByteArray readFile(const QString &p_qsPath)
{
    QFile file(p_qsPath);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool writeFile(const QString &p_qsPath, const QByteArray &p_qbaData)
{
    QFile file(p_qsPath);
    // True only when the file opened and every byte was written; any earlier contents are
    // truncated.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(p_qbaData) == p_qbaData.size();
}

// The old state is recorded in the initializers, before set changes the variable.
ScopedEnvironment::ScopedEnvironment(const char *p_pName, const QByteArray &p_qbaValue)
    : m_pName(p_pName)
    , m_bWasSet(qEnvironmentVariableIsSet(p_pName))
    , m_qbaOld(qgetenv(p_pName))
{
    set(p_qbaValue);
}

ScopedEnvironment::~ScopedEnvironment()
{
    set(m_bWasSet ? m_qbaOld : QByteArray());
}

void ScopedEnvironment::set(const QByteArray &p_qbaValue)
{
    // A null value unsets the variable, while an empty but non-null value sets it to empty.
    if (p_qbaValue.isNull())
        qunsetenv(m_pName);
    else
        qputenv(m_pName, p_qbaValue);
}

bool spinUntil(const std::function<bool()> &p_condition, int p_iTimeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is checked before any events are processed, so a condition that already holds
    // returns at once. Each round then processes events for up to 10 ms.
    while (!p_condition()) {
        if (timer.elapsed() > p_iTimeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace TestSupport
