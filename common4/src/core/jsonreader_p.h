#ifndef COMMON4_JSONREADER_P_H
#define COMMON4_JSONREADER_P_H

// The two stages of JsonReader: the scanner cuts the whole text into tokens, the parser builds
// the variant tree from them. Both throw the JsonException family.

#include "jsonreader.h"

#include <vector>

enum class JsonTokenKind { ObjectBegin, ObjectEnd, ArrayBegin, ArrayEnd, Comma, Colon, String, Number, Boolean, Null,
                           Comment, Date };

// The text is the decoded characters of a string, the characters of a number, "true", "false"
// or "null", what follows "//" in a comment, all of a date token, and empty for punctuation.
struct JsonToken {
    JsonTokenKind kind;
    QString text;
    JsonPosition start;
    JsonPosition end;
};

class JsonScanner
{
public:
    explicit JsonScanner(const QString &p_qsText);
    // Throws JsonScanException at the first character that starts no token.
    std::vector<JsonToken> scan();

private:
    bool skipWhiteSpace();
    bool atEnd() const { return m_iIndex >= m_qsText.size(); }
    // The character i places ahead of the next one, or 0 past the end.
    QChar peek(int p_iAhead = 0) const;
    QChar read();
    void expect(const char *p_pText);
    JsonToken scanToken();
    QString readString();
    void appendEscape(QString *p_pText);
    QString readNumber();
    QString readComment();
    QString readDate();

    const QString m_qsText;
    const QChar *m_pData;
    int m_iIndex = 0;
    JsonPosition m_position;
};

class JsonParser
{
public:
    // Containers may nest this deep; one more level is a parse error.
    static const int s_iMaxDepth = 512;

    JsonParser(std::vector<JsonToken> &&p_tokens, bool p_bAllowDuplicates);
    // One value that uses up all tokens.
    QVariant parseDocument();

private:
    bool hasNext() const { return m_uNext < m_tokens.size(); }
    const JsonToken &next() const { return m_tokens[m_uNext]; }
    JsonToken &take(JsonTokenKind p_kind);
    QVariant parseValue(int p_iDepth);
    QVariant parseObject(int p_iDepth);
    QVariant parseArray(int p_iDepth);
    QVariant parseString();
    QVariant parseNumber();
    QVariant parseDate();

    std::vector<JsonToken> m_tokens;
    size_t m_uNext = 0;
    const bool m_bAllowDuplicates;
};

#endif
