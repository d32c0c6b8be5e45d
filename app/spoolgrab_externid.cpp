#include "spoolgrab.h"

#include <QDebug>

// The searches through Ghostscript's text extraction and the PDF text arrive with the PDF wrapper.
void Spoolgrab::findExternId(const QString &p_qsInFile)
{
    qWarning() << "Spoolgrab::findExternId(): no extern-id search in this build, filename=" << p_qsInFile;
}
