#ifndef COMMON4_SIMPLEEXCEPTION_H
#define COMMON4_SIMPLEEXCEPTION_H

#include <QString>

// An exception that carries one message text; thrown and caught by value.
class SimpleException
{
public:
    explicit SimpleException(const QString &p_qsMessage) : m_qsMessage(p_qsMessage) {}
    QString message() const { return m_qsMessage; }

private:
    QString m_qsMessage;
};

// Logs the text as a warning, then throws a SimpleException carrying it.
[[noreturn]] void throwSimpleException(const QString &p_qsMessage);

#endif
