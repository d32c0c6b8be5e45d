#ifndef TESTS_PEERS_PEERPROCESS_H
#define TESTS_PEERS_PEERPROCESS_H

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace Peers {

// Path of the Dokarta stand-in and of Debian's Python, which runs it.
QString dokartaPeerScript();
QString systemPython();

// Polls until a TCP connection to 127.0.0.1:p_iPort succeeds.
bool waitForPort(quint16 p_iPort, int p_iTimeoutMs);

// A peer program for the length of a test program: started, waited for, stopped on destruction.
class PeerProcess
{
public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    // Starts the program and reads its standard output until a line equals p_qsReadyLine (when
    // one is given). The lines read until then are kept.
    bool start(const QString &p_qsProgram, const QStringList &p_qslArguments, const QString &p_qsReadyLine,
               int p_iTimeoutMs = 15000);
    void stop();
    QStringList startLines() const { return m_qslLines; }
    // Reads further lines of standard output until one starts with the prefix, also after the
    // program has ended; that line, or a null text after the time limit.
    QString waitForLine(const QString &p_qsPrefix, int p_iTimeoutMs);
    QByteArray standardError();

private:
    QProcess m_process;
    QStringList m_qslLines;
};

// The Dokarta stand-in with its listeners; the ports and the record file it was given.
class DokartaPeer
{
public:
    // p_qslListeners as for the script's --listen; p_qslPrefix runs it through another program
    // (such as setpriv to change the user).
    bool start(const QString &p_qsRecordFile, const QStringList &p_qslListeners,
               const QStringList &p_qslPrefix = QStringList(), const QStringList &p_qslExtra = QStringList());
    void stop() { m_process.stop(); }
    // The TCP ports in the order of the listeners.
    QList<quint16> tcpPorts() const { return m_ports; }
    // Every request recorded so far.
    QList<QJsonObject> records() const;

private:
    PeerProcess m_process;
    QString m_qsRecordFile;
    QList<quint16> m_ports;
};

} // namespace Peers

#endif
