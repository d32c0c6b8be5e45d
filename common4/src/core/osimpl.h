#ifndef COMMON4_OSIMPL_H
#define COMMON4_OSIMPL_H

#include <QString>

class QAbstractSocket;
class QProcess;
class OSUserToken;

// What the library asks the operating system about processes, users, logon sessions and tokens.
// Failures never raise: they give an empty text or no token and log a warning. Process ids,
// session ids and user names travel as text, ids in decimal.
class OSImpl
{
public:
    // The one process-wide object, created on first use from any thread.
    static OSImpl *instance();

    // The process id of the local peer of a loopback TCP connection.
    virtual QString getPeerPidFromLocalhostSocket(QAbstractSocket *p_pSocket) = 0;
    virtual QString getUsernameFromPID(const QString &p_qsPid) = 0;
    virtual QString getSessionIdFromPID(const QString &p_qsPid) = 0;
    // A new token owned by the caller, or null.
    virtual OSUserToken *getUserTokenFromPid(const QString &p_qsPid) = 0;
    virtual QString currentUserName() = 0;
    virtual QString currentSessionId() = 0;
    virtual OSUserToken *currentUserToken() = 0;
    // Starts no process on this system; always null.
    virtual QProcess *createProcessAsUser() = 0;

protected:
    OSImpl() = default;
    ~OSImpl() = default;
};

// An owned process token with the account name, the domain and the session of its owner.
class OSUserToken
{
public:
    virtual ~OSUserToken() = default;
    // The kind of token: 1 for a token of the system's security interface.
    virtual int tokenKind() const = 0;
    virtual QString userName() = 0;
    virtual QString domainName() = 0;
    virtual QString sessionId() = 0;
};

#endif
