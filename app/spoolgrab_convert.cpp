#include "spoolgrab.h"

#include <QDebug>

// Without a conversion no output file appears and the job fails with "Napaka pri pretvorbi!".
void Spoolgrab::convertps(const QString &p_qsInFile, const QString &, const QString &p_qsOutFile)
{
    qWarning() << "Spoolgrab::convertps(): no conversion in this build" << p_qsInFile << p_qsOutFile;
}
