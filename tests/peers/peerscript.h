#ifndef TESTS_PEERS_PEERSCRIPT_H
#define TESTS_PEERS_PEERSCRIPT_H

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

namespace Peers {

// Raw answer of the Dokarta stand-in for one request, given in the request's X-Peer-Script field.
class Script
{
public:
    Script &send(const QByteArray &p_qbaData)
    {
        m_steps.append(QJsonArray { "send", QString::fromLatin1(p_qbaData.toBase64()) });
        return *this;
    }
    Script &repeat(const QByteArray &p_qbaData, int p_iCount)
    {
        m_steps.append(QJsonArray { "repeat", QString::fromLatin1(p_qbaData.toBase64()), p_iCount });
        return *this;
    }
    Script &sleep(int p_iMs)
    {
        m_steps.append(QJsonArray { "sleep", p_iMs });
        return *this;
    }
    Script &close()
    {
        m_steps.append(QJsonArray { "close" });
        return *this;
    }
    QString field() const
    {
        return QString::fromLatin1(QJsonDocument(m_steps).toJson(QJsonDocument::Compact).toBase64());
    }

private:
    QJsonArray m_steps;
};

} // namespace Peers

#endif
