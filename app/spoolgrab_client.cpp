#include "spoolgrab.h"

#include "simpleexception.h"

#include <QObject>

void Spoolgrab::sendToClient(const QString &)
{
    throwSimpleException(QObject::tr("Napaka pri povezovanju s programom Dokarta.\nPreverite ali imate zagnan program "
                                     "Dokarta.\n%1")
                                 .arg(QStringLiteral("no HTTP transport in this build")));
}
