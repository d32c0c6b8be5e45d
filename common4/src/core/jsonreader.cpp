/*
 * Turns JSON text into a QVariant tree in two passes. JsonScanner walks the whole text once and
 * cuts it into a vector of tokens, each holding its decoded text and its start and end positions.
 * JsonParser then consumes that vector front to back by recursive descent, with one method for
 * each kind of value. JsonReader::parse joins the two stages and turns any exception from either
 * into an invalid variant and a false ok flag. Scan errors therefore surface before parsing
 * begins, even when they lie after a parse error in the text.
 */
#include "jsonreader.h"

#include "jsonreader_p.h"

#include <QDateTime>
#include <QDebug>
#include <QMultiMap>

namespace {

const int s_iDateArgumentsStart = 18;   // the length of "new Date(Date.UTC("

// Accepts signs and exponent letters anywhere, so "1-2" is scanned as one token; parseNumber then
// refuses it.
bool isNumberCharacter(QChar p_char)
{
    const ushort unit = p_char.unicode();
    return (unit >= '0' && unit <= '9') || unit == '.' || unit == 'e' || unit == 'E' || unit == '-' || unit == '+';
}

// yyyy-MM-ddThh:mm:ss.zzzZ, each d standing for a digit.
bool looksLikeIsoDateTime(const QString &p_qsText)
{
    // A fixed 24-character template is checked before QDateTime parsing, so ordinary strings cost
    // only a length compare. "2014-04-05T10:20:30.400Z" passes; the same text without ".400" does
    // not.
    static const char s_pattern[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    const int length = int(sizeof s_pattern) - 1;
    if (p_qsText.size() != length)
        return false;
    for (int i = 0; i < length; ++i) {
        const QChar unit = p_qsText.at(i);
        if (s_pattern[i] == 'd' ? !unit.isDigit() : unit != QLatin1Char(s_pattern[i]))
            return false;
    }
    return true;
}

} // namespace

// m_pData points into the member copy, so it stays valid for the scanner's life; this relies on
// m_qsText being declared before m_pData.
JsonScanner::JsonScanner(const QString &p_qsText) : m_qsText(p_qsText), m_pData(m_qsText.constData())
{
}

std::vector<JsonToken> JsonScanner::scan()
{
    std::vector<JsonToken> tokens;
    // Leading and trailing white space produce no tokens; a text of only white space gives an
    // empty vector, which the parser then refuses.
    while (skipWhiteSpace())
        tokens.push_back(scanToken());
    return tokens;
}

bool JsonScanner::skipWhiteSpace()
{
    while (!atEnd() && m_pData[m_iIndex].isSpace())
        ++m_iIndex;
    return !atEnd();
}

QChar JsonScanner::peek(int p_iAhead) const
{
    const int index = m_iIndex + p_iAhead;
    return index < m_qsText.size() ? m_pData[index] : QChar();
}

QChar JsonScanner::read()
{
    const QChar unit = m_pData[m_iIndex++];
    // Only '\n' starts a new line, so in "\r\n" the '\r' counts as one more column of the old
    // line.
    if (unit == QLatin1Char('\n')) {
        ++m_position.line;
        m_position.column = 0;
    } else {
        ++m_position.column;
    }
    ++m_position.offset;
    return unit;
}

void JsonScanner::expect(const char *p_pText)
{
    for (const char *expected = p_pText; *expected; ++expected) {
        // Stops at the first mismatch, with the position just past the offending character;
        // running out of text counts as a mismatch too.
        if (atEnd() || read() != QLatin1Char(*expected))
            throw JsonScanException(QStringLiteral("Expected string: ") + QLatin1String(p_pText), m_position);
    }
}

JsonToken JsonScanner::scanToken()
{
    // Null is the default kind, so the "null" branch need not set it; start and end begin equal,
    // and end is moved once the token is read.
    JsonToken token { JsonTokenKind::Null, QString(), m_position, m_position };
    const QChar first = peek();
    switch (first.unicode()) {
    case '"':
        token.kind = JsonTokenKind::String;
        token.text = readString();
        break;
    case ',': token.kind = JsonTokenKind::Comma; read(); break;
    case ':': token.kind = JsonTokenKind::Colon; read(); break;
    case '[': token.kind = JsonTokenKind::ArrayBegin; read(); break;
    case ']': token.kind = JsonTokenKind::ArrayEnd; read(); break;
    case '{': token.kind = JsonTokenKind::ObjectBegin; read(); break;
    case '}': token.kind = JsonTokenKind::ObjectEnd; read(); break;
    case '/':
        token.kind = JsonTokenKind::Comment;
        token.text = readComment();
        break;
    case 't':
        expect("true");
        token.kind = JsonTokenKind::Boolean;
        token.text = QStringLiteral("true");
        break;
    case 'f':
        expect("false");
        token.kind = JsonTokenKind::Boolean;
        token.text = QStringLiteral("false");
        break;
    case 'n':
        // Only the second character tells a date ("new ...") from "null", so "nope" still goes to
        // expect("null") and fails there.
        if (peek(1) == QLatin1Char('e')) {
            token.kind = JsonTokenKind::Date;
            token.text = readDate();
        } else {
            expect("null");
            token.text = QStringLiteral("null");
        }
        break;
    default:
        // A leading '+' or '.' does not start a number and falls through to the error.
        if (first == QLatin1Char('-') || (first >= QLatin1Char('0') && first <= QLatin1Char('9'))) {
            token.kind = JsonTokenKind::Number;
            token.text = readNumber();
            break;
        }
        throw JsonScanException(QStringLiteral("Unexpected character in stream: ") + first, m_position);
    }
    token.end = m_position;
    return token;
}

QString JsonScanner::readString()
{
    QString text;
    expect("\"");
    // Plain characters are copied in runs between escapes rather than one at a time.
    while (!atEnd() && peek() != QLatin1Char('"')) {
        const int runStart = m_iIndex;
        while (!atEnd() && peek() != QLatin1Char('"') && peek() != QLatin1Char('\\'))
            read();
        text.append(m_pData + runStart, m_iIndex - runStart);
        if (atEnd() || peek() == QLatin1Char('"'))
            break;
        read();
        // A backslash as the last character is kept literally; the closing-quote check then fails
        // at the end of the text.
        if (atEnd())
            text.append(QLatin1Char('\\'));
        else
            appendEscape(&text);
    }
    expect("\"");
    return text;
}

void JsonScanner::appendEscape(QString *p_pText)
{
    const QChar escape = read();
    switch (escape.unicode()) {
    case '"':
    case '/':
    case '\\': p_pText->append(escape); break;
    case 'b': p_pText->append(QLatin1Char('\b')); break;
    case 'f': p_pText->append(QLatin1Char('\f')); break;
    case 'n': p_pText->append(QLatin1Char('\n')); break;
    case 'r': p_pText->append(QLatin1Char('\r')); break;
    case 't': p_pText->append(QLatin1Char('\t')); break;
    case 'u': {
        const int start = m_iIndex;
        for (int i = 0; i < 4 && !atEnd(); ++i)
            read();
        bool bOk = false;
        const ushort unit = QString::fromRawData(m_pData + start, m_iIndex - start).toUShort(&bOk, 16);
        if (bOk)
            p_pText->append(QChar(unit));
        break;
    }
    default:
        throw JsonScanException(QStringLiteral("Unrecognized escape sequence found in string: \\") + escape, m_position);
    }
}

QString JsonScanner::readNumber()
{
    const int start = m_iIndex;
    while (!atEnd() && isNumberCharacter(peek()))
        read();
    return QString(m_pData + start, m_iIndex - start);
}

QString JsonScanner::readComment()
{
    expect("//");
    const int start = m_iIndex;
    while (!atEnd() && peek() != QLatin1Char('\n'))
        read();
    return QString(m_pData + start, m_iIndex - start);
}

QString JsonScanner::readDate()
{
    const int start = m_iIndex;
    int closed = 0;
    // Reads up to and including the second ')', so "new Date(Date.UTC(2014,3,5,10,20,30,400))" is
    // taken whole, closing both calls.
    while (closed < 2 && !atEnd()) {
        if (read() == QLatin1Char(')'))
            ++closed;
    }
    return QString(m_pData + start, m_iIndex - start);
}

JsonParser::JsonParser(std::vector<JsonToken> &&p_tokens, bool p_bAllowDuplicates)
    : m_tokens(std::move(p_tokens)), m_bAllowDuplicates(p_bAllowDuplicates)
{
}

QVariant JsonParser::parseDocument()
{
    const QVariant value = parseValue(0);
    // Anything after the first value, a comment included, is an error.
    if (hasNext())
        throw JsonParseException(QStringLiteral("Expected End of token stream; found ") + next().text, next().start,
                                 next().end);
    return value;
}

JsonToken &JsonParser::take(JsonTokenKind p_kind)
{
    if (!hasNext())
        throw JsonParseException(QStringLiteral("Unexpected End of token stream"));
    // The index advances before the kind check; on a mismatch the exception ends the parse anyway.
    JsonToken &token = m_tokens[m_uNext++];
    if (token.kind != p_kind)
        throw JsonParseException(QStringLiteral("Unexpected token: ") + token.text, token.start, token.end);
    return token;
}

QVariant JsonParser::parseValue(int p_iDepth)
{
    if (!hasNext())
        throw JsonParseException(QStringLiteral("Unexpected end of token stream"));
    const JsonToken &token = next();
    switch (token.kind) {
    case JsonTokenKind::ObjectBegin:
    case JsonTokenKind::ArrayBegin:
        // Depth counts open containers and the top value sits at 0, so the 513th nested container
        // is seen at depth 512 and refused.
        if (p_iDepth >= s_iMaxDepth)
            throw JsonParseException(QStringLiteral("Nesting deeper than %1 levels").arg(s_iMaxDepth), token.start,
                                     token.end);
        return token.kind == JsonTokenKind::ObjectBegin ? parseObject(p_iDepth + 1) : parseArray(p_iDepth + 1);
    case JsonTokenKind::String:
        return parseString();
    case JsonTokenKind::Number:
        return parseNumber();
    case JsonTokenKind::Boolean:
        return take(JsonTokenKind::Boolean).text == QLatin1String("true");
    case JsonTokenKind::Null:
        take(JsonTokenKind::Null);
        return QVariant();
    case JsonTokenKind::Date:
        return parseDate();
    case JsonTokenKind::Comment:
        // A comment gives no value and stays in place, so the text is refused where it stands.
        return QVariant();
    default:
        throw JsonParseException(QStringLiteral("Unexpected token: ") + token.text, token.start, token.end);
    }
}

QVariant JsonParser::parseObject(int p_iDepth)
{
    QMultiMap<QString, QVariant> members;
    take(JsonTokenKind::ObjectBegin);
    if (hasNext() && next().kind != JsonTokenKind::ObjectEnd) {
        for (;;) {
            JsonToken &nameToken = take(JsonTokenKind::String);
            // The name text is moved out because this token is never read again.
            const QString name = std::move(nameToken.text);
            const JsonPosition nameStart = nameToken.start;
            const JsonPosition nameEnd = nameToken.end;
            take(JsonTokenKind::Colon);
            const QVariant value = parseValue(p_iDepth);
            // The check comes after the value, so an error nested in the value is reported first;
            // a duplicate is reported at the name's position.
            if (!m_bAllowDuplicates && members.contains(name))
                throw JsonParseException(QStringLiteral("Duplicate object member token: ") + name, nameStart, nameEnd);
            members.insert(name, value);
            // After a comma the loop demands a name, so a trailing comma as in {"a":1,} fails at
            // take(String).
            if (!hasNext() || next().kind != JsonTokenKind::Comma)
                break;
            take(JsonTokenKind::Comma);
        }
    }
    take(JsonTokenKind::ObjectEnd);
    return QVariantMap(members);
}

QVariant JsonParser::parseArray(int p_iDepth)
{
    QVariantList values;
    take(JsonTokenKind::ArrayBegin);
    if (hasNext() && next().kind != JsonTokenKind::ArrayEnd) {
        for (;;) {
            values.append(parseValue(p_iDepth));
            if (!hasNext() || next().kind != JsonTokenKind::Comma)
                break;
            take(JsonTokenKind::Comma);
        }
    }
    take(JsonTokenKind::ArrayEnd);
    return values;
}

QVariant JsonParser::parseString()
{
    QString text = std::move(take(JsonTokenKind::String).text);
    if (looksLikeIsoDateTime(text)) {
        const QDateTime dateTime = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (dateTime.isValid())
            return dateTime;
    }
    return text;
}

QVariant JsonParser::parseNumber()
{
    const JsonToken &token = take(JsonTokenKind::Number);
    bool bOk = false;
    // Integers that fit an int stay int. "3000000000" overflows and becomes a double, and "1.5"
    // becomes a double too.
    const int integer = token.text.toInt(&bOk, 10);
    if (bOk)
        return integer;
    const double real = token.text.toDouble(&bOk);
    if (bOk)
        return real;
    throw JsonParseException(QStringLiteral("Unexpected character in NUMBER token"), token.start, token.end);
}

QVariant JsonParser::parseDate()
{
    const QString text = take(JsonTokenKind::Date).text;
    const int close = text.indexOf(QLatin1Char(')'));
    // Takes the text between the fixed prefix and the first ')'. For the example above that is
    // "2014,3,5,10,20,30,400", read as year 2014, month 3, day 5, 10:20:30.400. A shorter or
    // malformed text gives an invalid date-time.
    const QString arguments = close >= s_iDateArgumentsStart ? text.mid(s_iDateArgumentsStart, close - s_iDateArgumentsStart)
                                                             : QString();
    return QDateTime::fromString(arguments, QStringLiteral("yyyy,M,d,h,m,s,z"));
}

QVariant JsonReader::parse(const QString &p_qsText, bool *p_pbOk)
{
    return parse(p_qsText, false, p_pbOk);
}

QVariant JsonReader::parse(const QString &p_qsText, bool p_bAllowDuplicates, bool *p_pbOk)
{
    // The flag is set true first and reset to false on any caught error; empty text gives false
    // without a debug line.
    if (p_pbOk)
        *p_pbOk = !p_qsText.isEmpty();
    if (p_qsText.isEmpty())
        return QVariant();
    try {
        JsonScanner scanner(p_qsText);
        JsonParser parser(scanner.scan(), p_bAllowDuplicates);
        return parser.parseDocument();
    } catch (const JsonParseException &exception) {
        qDebug() << "JsonReader::JsonParseException:" << exception.message();
    } catch (const JsonScanException &exception) {
        qDebug() << "JsonReader::JsonScanException:" << exception.message();
    } catch (const JsonException &exception) {
        qDebug() << "JsonReader::JsonException:" << exception.message();
    }
    if (p_pbOk)
        *p_pbOk = false;
    return QVariant();
}
