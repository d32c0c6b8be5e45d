/*
 * Captures Qt's messages for tests: every MessageLog installs the same static handler and links
 * itself to the log before it through m_pOuter. Construction pushes the log onto a stack topped by
 * s_pInnermost and keeps the handler it replaced; destruction restores both. The handler walks
 * outward from the innermost log and records the message in each log it reaches. A message that
 * the outermost log passes on then goes to the handler that was there before any log. Readers copy
 * the records under the same mutex.
 */
#include "messagelog.h"

#include <QMutex>
#include <QRegularExpression>

namespace TestSupport {

namespace {

// Guards the innermost log and the records of every log: messages come from any thread.
QMutex s_mutex;
// Top of the stack of live logs; null when there is none.
MessageLog *s_pInnermost = nullptr;

} // namespace

MessageLog::MessageLog(PassOn p_passOn)
    : m_passOn(p_passOn)
{
    QMutexLocker locker(&s_mutex);
    m_pOuter = s_pInnermost;
    s_pInnermost = this;
    // Done under the lock, which the handler also takes, so a message from another thread sees the
    // stack either before or after the new log joins.
    m_fpPrevious = qInstallMessageHandler(&MessageLog::handler);
}

MessageLog::~MessageLog()
{
    QMutexLocker locker(&s_mutex);
    // Assumes logs end in the reverse order they began, as scoped objects do: the top goes back to
    // this log's outer one.
    qInstallMessageHandler(m_fpPrevious);
    s_pInnermost = m_pOuter;
}

void MessageLog::handler(QtMsgType p_type, const QMessageLogContext &p_context, const QString &p_qsMessage)
{
    QtMessageHandler fpPassOn = nullptr;
    {
        QMutexLocker locker(&s_mutex);
        for (MessageLog *pLog = s_pInnermost; pLog; pLog = pLog->m_pOuter) {
            pLog->m_messages << Message { p_type, p_qsMessage };
            // Debug messages, and logs that pass on nothing, stop the walk at the log that just
            // recorded them. With an inner AllButDebug log and an outer Nothing log, a warning
            // lands in both and goes no further.
            if (pLog->m_passOn == PassOn::Nothing || p_type == QtDebugMsg)
                break;
            // Only the outermost log hands a message to its previous handler, the one installed
            // before any log existed.
            if (!pLog->m_pOuter)
                fpPassOn = pLog->m_fpPrevious;
        }
    }
    // Outside the lock: the framework's handler may take its own time, or end the process.
    if (fpPassOn)
        fpPassOn(p_type, p_context, p_qsMessage);
}

QList<MessageLog::Message> MessageLog::messages() const
{
    QMutexLocker locker(&s_mutex);
    return m_messages;
}

QStringList MessageLog::texts() const
{
    QStringList qslTexts;
    const QList<Message> all = messages();
    for (const Message &message : all)
        qslTexts << message.text;
    return qslTexts;
}

QStringList MessageLog::texts(QtMsgType p_type) const
{
    return texts(QList<QtMsgType> { p_type });
}

QStringList MessageLog::texts(const QList<QtMsgType> &p_types) const
{
    QStringList qslTexts;
    const QList<Message> all = messages();
    for (const Message &message : all) {
        if (p_types.contains(message.type))
            qslTexts << message.text;
    }
    return qslTexts;
}

QString MessageLog::text() const
{
    return texts().join(QLatin1Char('\n'));
}

int MessageLog::count(const QString &p_qsPart) const
{
    // QStringList::filter matches substrings, case-sensitively.
    return texts().filter(p_qsPart).size();
}

int MessageLog::count(QtMsgType p_type, const QString &p_qsPart) const
{
    return texts(p_type).filter(p_qsPart).size();
}

int MessageLog::countMatching(QtMsgType p_type, const QString &p_qsPattern) const
{
    return texts(p_type).filter(QRegularExpression(p_qsPattern)).size();
}

void MessageLog::clear()
{
    QMutexLocker locker(&s_mutex);
    m_messages.clear();
}

} // namespace TestSupport
