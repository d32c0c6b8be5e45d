#include "sqlproxypeer.h"

#include "kovsymetriccrypt.h"
#include "sqlproxyclient.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>

namespace Peers {

QString sqlProxyPeerScript()
{
    return QStringLiteral(TESTS_SOURCE_DIR "/peers/sqlproxy_peer.py");
}

QString proxyCertsScript()
{
    return QStringLiteral(TESTS_SOURCE_DIR "/peers/proxy_certs.py");
}

QString sqlProxyRefClientScript()
{
    return QStringLiteral(TESTS_SOURCE_DIR "/peers/sqlproxy_refclient.py");
}

bool makeProxyCertificates(const QString &p_qsDir)
{
    const TestSupport::ProgramRun run = TestSupport::runProgram(systemPython(), { proxyCertsScript(), p_qsDir },
                                                                QProcessEnvironment::systemEnvironment());
    // Success needs both a normal finish and exit code 0.
    return run.finished && run.exitCode == 0;
}

bool SqlProxyPeer::start(const QString &p_qsDir, QJsonObject p_config)
{
    // p_config is a copy, so the caller's object keeps its absent keys.
    if (!p_config.contains(QLatin1String("key")))
        p_config.insert(QStringLiteral("key"), QString::fromLatin1(KOVSymetricCrypt::defaultKey().toHex()));
    if (!p_config.contains(QLatin1String("token")))
        p_config.insert(QStringLiteral("token"), QString::fromLatin1(SqlProxyClient::subprotocolToken()));
    if (!p_config.contains(QLatin1String("reverse_prefix")))
        p_config.insert(QStringLiteral("reverse_prefix"), QString::fromLatin1(SqlProxyClient::reverseMessagePrefix()));
    const QString qsConfig = QDir(p_qsDir).filePath(QStringLiteral("sqlproxy_peer.json"));
    if (!TestSupport::writeFile(qsConfig, QJsonDocument(p_config).toJson()))
        return false;
    if (!m_process.start(systemPython(), { sqlProxyPeerScript(), QStringLiteral("--config"), qsConfig },
                         QStringLiteral("READY")))
        return false;
    quint16 iControlPort = 0;
    for (const QString &line : m_process.startLines()) {
        if (line.startsWith(QLatin1String("LISTEN tls ")))
            m_iTlsPort = quint16(line.mid(11).toUInt());
        else if (line.startsWith(QLatin1String("LISTEN plain ")))
            m_iPlainPort = quint16(line.mid(13).toUInt());
        else if (line.startsWith(QLatin1String("CONTROL ")))
            iControlPort = quint16(line.mid(8).toUInt());
    }
    m_control = std::make_unique<QTcpSocket>();
    m_control->connectToHost(QHostAddress::LocalHost, iControlPort);
    // Without a CONTROL line the port stays 0 and the connection fails after up to 5 seconds.
    return m_control->waitForConnected(5000);
}

void SqlProxyPeer::stop()
{
    // The control connection is closed before the process is stopped.
    m_control.reset();
    m_process.stop();
}

QJsonObject SqlProxyPeer::control(const QJsonObject &p_request, int p_iTimeoutMs)
{
    if (!m_control || m_control->state() != QAbstractSocket::ConnectedState)
        return { { "ok", false }, { "error", "no control connection" } };
    m_control->write(QJsonDocument(p_request).toJson(QJsonDocument::Compact) + '\n');
    QElapsedTimer timer;
    timer.start();
    while (!m_control->canReadLine()) {
        const int iLeft = p_iTimeoutMs - int(timer.elapsed());
        // Fails once the time is spent, or when a wait ends with no full line buffered.
        if (iLeft <= 0 || (!m_control->waitForReadyRead(iLeft) && !m_control->canReadLine()))
            return { { "ok", false }, { "error", "no answer" } };
    }
    // An answer that is not a JSON object gives an empty object, whose "ok" reads as false.
    return QJsonDocument::fromJson(m_control->readLine()).object();
}

bool SqlProxyPeer::set(const QJsonObject &p_settings)
{
    return control({ { "cmd", "set" }, { "settings", p_settings } }).value(QLatin1String("ok")).toBool();
}

bool SqlProxyPeer::reset()
{
    return control({ { "cmd", "reset" } }).value(QLatin1String("ok")).toBool();
}

int SqlProxyPeer::sessionCount()
{
    // -1 stands for a missing count, e.g. when the control call failed.
    return control({ { "cmd", "count" } }).value(QLatin1String("count")).toInt(-1);
}

QJsonObject SqlProxyPeer::waitForSession(int p_iIndex, const QString &p_qsState, double p_dTimeoutSeconds)
{
    const QJsonObject answer = control({ { "cmd", "session" }, { "index", p_iIndex }, { "state", p_qsState },
                                         { "timeout", p_dTimeoutSeconds } },
                                       int(p_dTimeoutSeconds * 1000) + 5000);
    return answer.value(QLatin1String("ok")).toBool() ? answer.value(QLatin1String("session")).toObject()
                                                       : QJsonObject();
}

QByteArray SqlProxyPeer::encrypt(const QByteArray &p_qbaData)
{
    return cipher("encrypt", p_qbaData);
}

QByteArray SqlProxyPeer::decrypt(const QByteArray &p_qbaData)
{
    return cipher("decrypt", p_qbaData);
}

QByteArray SqlProxyPeer::cipher(const char *p_pCommand, const QByteArray &p_qbaData)
{
    // Data travels as base64 both ways; a refusal or a failed call returns a null array.
    const QString qsData = QString::fromLatin1(p_qbaData.toBase64());
    const QJsonObject answer = control({ { "cmd", p_pCommand }, { "data", qsData } });
    if (!answer.value(QLatin1String("ok")).toBool())
        return QByteArray();
    return QByteArray::fromBase64(answer.value(QLatin1String("data")).toString().toLatin1());
}

} // namespace Peers
