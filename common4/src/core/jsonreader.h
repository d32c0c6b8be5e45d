#ifndef COMMON4_JSONREADER_H
#define COMMON4_JSONREADER_H

#include <QString>
#include <QVariant>

// A place in the text, each part counted from 0. Only characters read as part of tokens count:
// white space between tokens is skipped uncounted.
struct JsonPosition {
    qint32 line = 0;
    qint32 column = 0;
    qint32 offset = 0;
};

// The errors of the reader, thrown and caught by value.
class JsonException
{
public:
    explicit JsonException(const QString &p_qsMessage) : m_qsMessage(p_qsMessage) {}
    QString message() const { return m_qsMessage; }

private:
    QString m_qsMessage;
};

// A parse error at a token (positions all 0 when the tokens ran out).
class JsonParseException : public JsonException
{
public:
    explicit JsonParseException(const QString &p_qsMessage, const JsonPosition &p_start = JsonPosition(),
                                const JsonPosition &p_end = JsonPosition())
        : JsonException(p_qsMessage), m_start(p_start), m_end(p_end)
    {
    }
    JsonPosition startPosition() const { return m_start; }
    JsonPosition endPosition() const { return m_end; }

private:
    JsonPosition m_start;
    JsonPosition m_end;
};

// A scan error at the scanner's position.
class JsonScanException : public JsonException
{
public:
    JsonScanException(const QString &p_qsMessage, const JsonPosition &p_position)
        : JsonException(p_qsMessage), m_position(p_position)
    {
    }
    JsonPosition position() const { return m_position; }

private:
    JsonPosition m_position;
};

// JSON text to a variant tree: objects become QVariantMaps, arrays QVariantLists, strings QStrings
// (strings of the form 2014-04-05T10:20:30.400Z become UTC date-times), numbers ints or doubles,
// null an invalid variant. It also reads the token new Date(Date.UTC(y,M,d,h,m,s,ms)) as a local
// date-time. Any error gives an invalid variant, the ok flag false and one debug line.
class JsonReader
{
public:
    // Repeated member names are refused.
    static QVariant parse(const QString &p_qsText, bool *p_pbOk = nullptr);
    // With p_bAllowDuplicates a repeated member name keeps every value under the name.
    static QVariant parse(const QString &p_qsText, bool p_bAllowDuplicates, bool *p_pbOk = nullptr);
};

#endif
