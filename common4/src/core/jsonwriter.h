#ifndef COMMON4_JSONWRITER_H
#define COMMON4_JSONWRITER_H

#include <QString>
#include <QVariant>

// A variant tree to compact JSON text, with a blank on each side of every member's colon.
// Date-times are written in Qt's ISO form without milliseconds, doubles with 12 decimals,
// byte arrays as Base64 strings.
class JsonWriter
{
public:
    // A null variant gives an empty text.
    static QString toString(const QVariant &p_value);
};

#endif
