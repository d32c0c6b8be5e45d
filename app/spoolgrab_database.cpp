#include "spoolgrab.h"

#include "simpleexception.h"

#include <QObject>

void Spoolgrab::saveToDatabase(const QString &)
{
    throwSimpleException(QObject::tr("Napaka pri povezavi na bazo podatkov:\n%1")
                                 .arg(QStringLiteral("no database layer in this build")));
}
