#ifndef TESTS_SUPPORT_TESTSUPPORT_H
#define TESTS_SUPPORT_TESTSUPPORT_H

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

namespace TestSupport {

// Path of the built program under test.
QString spoolgrabBinary();

// Environment for a run of spoolgrab as the port monitor starts it: no display, no REDMON_* from
// the caller, plus the given variables.
QProcessEnvironment jobEnvironment(const QStringList &p_qslVariables = QStringList());

struct ProgramRun
{
    bool started = false;
    bool finished = false;   // false: killed after the time limit
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    qint64 elapsedMs = 0;
};

// Runs a program to its end (or kills it after p_iTimeoutMs), writing p_qbaInput to its standard
// input. p_whileRunning, when given, is called once the program has started.
ProgramRun runProgram(const QString &p_qsProgram, const QStringList &p_qslArguments,
                      const QProcessEnvironment &p_environment, const QByteArray &p_qbaInput = QByteArray(),
                      int p_iTimeoutMs = 60000, const std::function<void()> &p_whileRunning = nullptr,
                      const QString &p_qsWorkingDirectory = QString());

// The same with standard input read from a file (or a directory, to make reads fail).
ProgramRun runProgramWithInputFile(const QString &p_qsProgram, const QStringList &p_qslArguments,
                                   const QProcessEnvironment &p_environment, const QString &p_qsInputFile,
                                   int p_iTimeoutMs = 60000);

// A private X server for tests that need real windows.
class XvfbDisplay
{
public:
    XvfbDisplay() = default;
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay &) = delete;
    XvfbDisplay &operator=(const XvfbDisplay &) = delete;

    bool start();
    QString display() const { return m_qsDisplay; }
    // The environment with DISPLAY set to this server and the xcb platform.
    QProcessEnvironment environment(QProcessEnvironment p_environment) const;

    // Polls for a visible window whose name (or, with --class, class) matches the regular
    // expression and that is not one of p_except; returns its id or 0.
    qulonglong waitForWindow(const QString &p_qsNamePattern, int p_iTimeoutMs,
                             const QList<qulonglong> &p_except = QList<qulonglong>(),
                             const QString &p_qsMatch = QStringLiteral("--name")) const;
    // Starts a process on this display (a tray, a window manager); it ends with the display.
    bool startClient(const QString &p_qsProgram, const QStringList &p_qslArguments);
    // Runs xdotool against this server; returns its standard output.
    QByteArray xdotool(const QStringList &p_qslArguments) const;
    // Gives the window the keyboard focus and types the keys (xdotool key names).
    void pressKeys(qulonglong p_window, const QStringList &p_qslKeys) const;
    void typeText(qulonglong p_window, const QString &p_qsText) const;

private:
    QProcess m_server;
    QString m_qsDisplay;
    QList<QProcess *> m_clients;
};

// Sets an environment variable for one scope; a null value unsets it.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char *p_pName, const QByteArray &p_qbaValue);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    void set(const QByteArray &p_qbaValue);

    const char *m_pName;
    const bool m_bWasSet;
    const QByteArray m_qbaOld;
};

// Runs the event loop until the condition holds (true) or the time is up (false).
bool spinUntil(const std::function<bool()> &p_condition, int p_iTimeoutMs = 15000);

// A free TCP port on 127.0.0.1 at the time of the call (bound and released again); 0 when none.
quint16 freePort();

// Reads a whole file; empty when it does not exist.
QByteArray readFile(const QString &p_qsPath);
bool writeFile(const QString &p_qsPath, const QByteArray &p_qbaData);

} // namespace TestSupport

#endif
