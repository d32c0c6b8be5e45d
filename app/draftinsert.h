#ifndef SPOOLGRAB_DRAFTINSERT_H
#define SPOOLGRAB_DRAFTINSERT_H

#include <QDateTime>
#include <QString>

class QSqlDatabase;
class QSqlQuery;

// The id of a draft row: the local time as "yyyyMMddhhhmmsszzz".
QString draftId(const QDateTime &p_time);

// Executes the prepared insert of a draft on p_db whose first bound value is the id made from
// p_idTime. Jobs that insert in the same millisecond get the same id: when the insert fails and a
// row with the id is there, the id of the next millisecond is bound and the insert runs again, a
// few times at most. Any other failure ends at once. Returns whether the row went in; the query's
// last error says why not.
bool insertDraftWithFreshIds(QSqlQuery &p_query, const QSqlDatabase &p_db, const QDateTime &p_idTime);

#endif
