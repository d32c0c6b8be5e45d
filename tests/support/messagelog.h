#ifndef TESTS_SUPPORT_MESSAGELOG_H
#define TESTS_SUPPORT_MESSAGELOG_H

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace TestSupport {

// Records every message of the process with its type while it lives, from any thread, and puts
// the handler that was installed before back when it goes. Logs nest like a stack: the newest
// one records, and what it passes on reaches the one before it.
class MessageLog
{
public:
    // Which messages also go on to the handler installed before, such as the test framework's
    // (so that warnings still show in the test output and QTest::ignoreMessage sees them).
    enum class PassOn { Nothing, AllButDebug };

    struct Message
    {
        QtMsgType type;
        QString text;
    };

    explicit MessageLog(PassOn p_passOn = PassOn::Nothing);
    ~MessageLog();
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    QList<Message> messages() const;
    // The texts in the order they were logged: all of them, or those of the given types.
    QStringList texts() const;
    QStringList texts(QtMsgType p_type) const;
    QStringList texts(const QList<QtMsgType> &p_types) const;
    // All texts, one a line.
    QString text() const;
    // Messages whose text holds the part, or matches the regular expression.
    int count(const QString &p_qsPart) const;
    int count(QtMsgType p_type, const QString &p_qsPart) const;
    int countMatching(QtMsgType p_type, const QString &p_qsPattern) const;
    bool contains(const QString &p_qsPart) const { return count(p_qsPart) > 0; }
    bool contains(QtMsgType p_type, const QString &p_qsPart) const { return count(p_type, p_qsPart) > 0; }
    void clear();

private:
    static void handler(QtMsgType p_type, const QMessageLogContext &p_context, const QString &p_qsMessage);

    PassOn m_passOn;
    QtMessageHandler m_fpPrevious = nullptr;
    MessageLog *m_pOuter = nullptr;
    QList<Message> m_messages;
};

} // namespace TestSupport

#endif
