#include "spoolgrab.h"

#include <QDebug>

void openDocument(const QString &p_qsOutFile, bool)
{
    qWarning() << "openDocument(): opening is unavailable in this build" << p_qsOutFile;
}
