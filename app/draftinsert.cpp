#include "draftinsert.h"

#include <QDebug>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

namespace {

// Far more than jobs that start together need; a table that refuses every fresh id has another
// fault.
const int s_iAttempts = 10;

const QString s_qsIdTaken = QStringLiteral("select 1 from kov_drafts_buffer where id = ?");

// Whether a row holds the id. A look-up that fails (a user who may only insert) counts as no, so
// that the insert's own error stands.
bool isIdTaken(const QSqlDatabase &p_db, const QString &p_qsId)
{
    QSqlQuery lookUp(p_db);
    if (!lookUp.prepare(s_qsIdTaken))
        return false;
    lookUp.addBindValue(p_qsId);
    return lookUp.exec() && lookUp.next();
}

} // namespace

QString draftId(const QDateTime &p_time)
{
    return p_time.toString(QStringLiteral("yyyyMMddhhhmmsszzz"));
}

bool insertDraftWithFreshIds(QSqlQuery &p_query, const QSqlDatabase &p_db, const QDateTime &p_idTime)
{
    QDateTime idTime = p_idTime;
    for (int attempt = 1;; ++attempt) {
        if (p_query.exec())
            return true;
        const QString qsId = draftId(idTime);
        if (attempt == s_iAttempts || !isIdTaken(p_db, qsId))
            return false;
        idTime = idTime.addMSecs(1);
        qWarning() << "Spoolgrab::saveToDatabase(): id" << qsId << "is taken, trying" << draftId(idTime);
        p_query.bindValue(0, draftId(idTime));
    }
}
