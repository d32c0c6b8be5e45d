#include "simpleexception.h"

#include <QDebug>

void throwSimpleException(const QString &p_qsMessage)
{
    qWarning().noquote() << p_qsMessage;
    throw SimpleException(p_qsMessage);
}
