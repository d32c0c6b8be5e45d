/*
 * Runs peer programs for tests. PeerProcess wraps a QProcess: start() waits for an announced ready
 * line while keeping each line read, waitForLine() reads on for a later line, and stop(), also run
 * on destruction, ends the program. DokartaPeer builds the Python script's command line,
 * optionally behind a prefix program, takes the ports from the "LISTEN tcp" lines seen before
 * READY, and reads the requests the script wrote to its record file as JSON lines.
 */
#include "peerprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QThread>

namespace Peers {

QString dokartaPeerScript()
{
    return QStringLiteral(TESTS_SOURCE_DIR "/peers/dokarta_peer.py");
}

QString systemPython()
{
    return QStringLiteral("/usr/bin/python3");
}

// Each try uses a fresh socket and waits up to 500 ms, so the last try can run past the limit by
// that much; 50 ms pass between tries.
bool waitForPort(quint16 p_iPort, int p_iTimeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < p_iTimeoutMs) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, p_iPort);
        if (socket.waitForConnected(500))
            return true;
        QThread::msleep(50);
    }
    return false;
}

PeerProcess::~PeerProcess()
{
    stop();
}

bool PeerProcess::start(const QString &p_qsProgram, const QStringList &p_qslArguments, const QString &p_qsReadyLine,
                        int p_iTimeoutMs)
{
    // Separate channels keep standard error out of the lines read here; it stays available to
    // standardError().
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(p_qsProgram, p_qslArguments);
    if (!m_process.waitForStarted(p_iTimeoutMs))
        return false;
    // With no ready line, a started process counts as ready.
    if (p_qsReadyLine.isEmpty())
        return true;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < p_iTimeoutMs) {
        // Buffered lines are drained before the running check, so a program that printed the ready
        // line and then exited still succeeds.
        while (m_process.canReadLine()) {
            const QString line = QString::fromLocal8Bit(m_process.readLine()).trimmed();
            m_qslLines << line;
            if (line == p_qsReadyLine)
                return true;
        }
        if (m_process.state() != QProcess::Running)
            return false;
        // Short waits let the time limit be checked about every 200 ms; the limit applies again
        // after the one spent in waitForStarted.
        m_process.waitForReadyRead(200);
    }
    return false;
}

QString PeerProcess::waitForLine(const QString &p_qsPrefix, int p_iTimeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (true) {
        while (m_process.canReadLine()) {
            const QString line = QString::fromLocal8Bit(m_process.readLine()).trimmed();
            // Lines read here join those of start(), so startLines() also returns them.
            m_qslLines << line;
            if (line.startsWith(p_qsPrefix))
                return line;
        }
        if (m_process.state() == QProcess::NotRunning || timer.elapsed() >= p_iTimeoutMs)
            return QString();
        // Waits at most 200 ms and never past the limit, e.g. 150 ms left waits 150; qMax keeps
        // the wait at least 1 ms.
        m_process.waitForReadyRead(qMax(1, int(qMin<qint64>(200, p_iTimeoutMs - timer.elapsed()))));
    }
}

void PeerProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // A polite terminate first, then kill if the program is still there after 3 seconds.
    m_process.terminate();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

QByteArray PeerProcess::standardError()
{
    // Reading consumes the buffer, so a later call returns only output written since.
    return m_process.readAllStandardError();
}

bool DokartaPeer::start(const QString &p_qsRecordFile, const QStringList &p_qslListeners,
                        const QStringList &p_qslPrefix, const QStringList &p_qslExtra)
{
    m_qsRecordFile = p_qsRecordFile;
    // A peer of another user may not reach into the source tree (a checkout in a private
    // directory): it runs a copy of the script that lies beside its record file.
    QString qsScript = dokartaPeerScript();
    if (!p_qslPrefix.isEmpty()) {
        const QString qsCopy = QFileInfo(p_qsRecordFile).absolutePath() + QStringLiteral("/dokarta_peer.py");
        // QFile::copy does not overwrite, so a copy from an earlier run is removed first.
        QFile::remove(qsCopy);
        if (!QFile::copy(qsScript, qsCopy))
            return false;
        QFile::setPermissions(qsCopy, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                              | QFileDevice::ReadOther);
        qsScript = qsCopy;
    }
    QStringList arguments = p_qslPrefix;
    arguments << systemPython() << qsScript << QStringLiteral("--record") << p_qsRecordFile;
    for (const QString &listener : p_qslListeners)
        arguments << QStringLiteral("--listen") << listener;
    arguments << p_qslExtra;
    // The first element becomes the program: the prefix's first word when one is given, otherwise
    // Python.
    const QString program = arguments.takeFirst();
    if (!m_process.start(program, arguments, QStringLiteral("READY")))
        return false;
    const QStringList lines = m_process.startLines();
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("LISTEN tcp ")))
            m_ports << quint16(line.mid(11).toUInt());
    }
    return true;
}

QList<QJsonObject> DokartaPeer::records() const
{
    QList<QJsonObject> result;
    QFile file(m_qsRecordFile);
    if (!file.open(QIODevice::ReadOnly))
        return result;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // Each non-empty line is one request; a line that is not a JSON object yields an empty
        // object, and an unreadable file an empty list.
        if (!line.trimmed().isEmpty())
            result << QJsonDocument::fromJson(line).object();
    }
    return result;
}

} // namespace Peers
