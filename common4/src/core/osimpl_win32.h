#ifndef COMMON4_OSIMPL_WIN32_H
#define COMMON4_OSIMPL_WIN32_H

#include "osimpl.h"

// The operating-system services over the Windows process, security and IP helper functions.
class OSImpl_WIN32 : public OSImpl
{
public:
    QString getPeerPidFromLocalhostSocket(QAbstractSocket *p_pSocket) override;
    QString getUsernameFromPID(const QString &p_qsPid) override;
    QString getSessionIdFromPID(const QString &p_qsPid) override;
    OSUserToken *getUserTokenFromPid(const QString &p_qsPid) override;
    QString currentUserName() override;
    QString currentSessionId() override;
    OSUserToken *currentUserToken() override;
    QProcess *createProcessAsUser() override;
};

// A Windows token handle opened with query access; the object owns and closes it.
class OSUserToken_WIN32 : public OSUserToken
{
public:
    explicit OSUserToken_WIN32(void *p_hToken);
    ~OSUserToken_WIN32() override;
    OSUserToken_WIN32(const OSUserToken_WIN32 &) = delete;
    OSUserToken_WIN32 &operator=(const OSUserToken_WIN32 &) = delete;

    int tokenKind() const override;
    QString userName() override;
    QString domainName() override;
    QString sessionId() override;

private:
    void *m_hToken;
};

#endif
