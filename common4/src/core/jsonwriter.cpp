/*
 * Serialises a QVariant tree into compact JSON by recursive dispatch. writeValue switches on the
 * variant's type and hands containers to writeMap, writeList or writeStringList. Those call back
 * into writeValue, or into writeString, for each element. All of them append to one output string
 * passed down by pointer. Types without a case of their own fall back to their string conversion.
 */
#include "jsonwriter.h"

#include <QDateTime>
#include <QStringList>

#include <cmath>

namespace {

const char s_hexDigits[] = "0123456789abcdef";

// Declared ahead because the container writers call it and it calls them.
void writeValue(QString *p_pOut, const QVariant &p_value);

void writeString(QString *p_pOut, const QString &p_qsText)
{
    p_pOut->append(QLatin1Char('"'));
    const QChar *data = p_qsText.constData();
    const int size = p_qsText.size();
    int runStart = 0;
    for (int i = 0; i < size; ++i) {
        const ushort unit = data[i].unicode();
        // Ordinary characters, all non-ASCII ones included, stay in the pending run and are copied
        // in one append when an escape or the end is reached.
        if (unit >= 0x20 && unit != '"' && unit != '\\' && unit != '/')
            continue;
        p_pOut->append(data + runStart, i - runStart);
        runStart = i + 1;
        switch (unit) {
        case '"': p_pOut->append(QLatin1String("\\\"")); break;
        case '\\': p_pOut->append(QLatin1String("\\\\")); break;
        // '/' is escaped too, so "</" never appears literally in the output.
        case '/': p_pOut->append(QLatin1String("\\/")); break;
        case '\b': p_pOut->append(QLatin1String("\\b")); break;
        case '\t': p_pOut->append(QLatin1String("\\t")); break;
        case '\n': p_pOut->append(QLatin1String("\\n")); break;
        case '\f': p_pOut->append(QLatin1String("\\f")); break;
        case '\r': p_pOut->append(QLatin1String("\\r")); break;
        default: {
            const char escape[] = { '\\', 'u', '0', '0', s_hexDigits[unit >> 4], s_hexDigits[unit & 0xf], 0 };
            p_pOut->append(QLatin1String(escape));
            break;
        }
        }
    }
    p_pOut->append(data + runStart, size - runStart);
    p_pOut->append(QLatin1Char('"'));
}

void writeMap(QString *p_pOut, const QVariantMap &p_map)
{
    p_pOut->append(QLatin1Char('{'));
    // A separator goes before every member except the first, and members come out in the map's key
    // order.
    for (auto member = p_map.constBegin(); member != p_map.constEnd(); ++member) {
        if (member != p_map.constBegin())
            p_pOut->append(QLatin1Char(','));
        writeString(p_pOut, member.key());
        p_pOut->append(QLatin1String(" : "));
        writeValue(p_pOut, member.value());
    }
    p_pOut->append(QLatin1Char('}'));
}

void writeList(QString *p_pOut, const QVariantList &p_list)
{
    p_pOut->append(QLatin1Char('['));
    for (int i = 0; i < p_list.size(); ++i) {
        if (i)
            p_pOut->append(QLatin1Char(','));
        writeValue(p_pOut, p_list.at(i));
    }
    p_pOut->append(QLatin1Char(']'));
}

void writeStringList(QString *p_pOut, const QStringList &p_list)
{
    p_pOut->append(QLatin1Char('['));
    for (int i = 0; i < p_list.size(); ++i) {
        if (i)
            p_pOut->append(QLatin1Char(','));
        writeString(p_pOut, p_list.at(i));
    }
    p_pOut->append(QLatin1Char(']'));
}

void writeDouble(QString *p_pOut, double p_dValue)
{
    if (std::isfinite(p_dValue))
        p_pOut->append(QString::number(p_dValue, 'f', 12));
    else
        p_pOut->append(QLatin1String("null"));
}

void writeDateTime(QString *p_pOut, const QDateTime &p_dateTime)
{
    if (!p_dateTime.isValid()) {
        p_pOut->append(QLatin1String("null"));
        return;
    }
    p_pOut->append(QLatin1Char('"'));
    p_pOut->append(p_dateTime.toString(Qt::ISODate));
    p_pOut->append(QLatin1Char('"'));
}

void writeValue(QString *p_pOut, const QVariant &p_value)
{
    switch (p_value.userType()) {
    // An invalid variant inside a container is written as null; at the top level toString skips it
    // and returns an empty text.
    case QMetaType::UnknownType:
        p_pOut->append(QLatin1String("null"));
        break;
    case QMetaType::Bool:
        p_pOut->append(p_value.toBool() ? QLatin1String("true") : QLatin1String("false"));
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        p_pOut->append(p_value.toString());
        break;
    case QMetaType::Double:
        writeDouble(p_pOut, p_value.toDouble());
        break;
    case QMetaType::QChar:
        writeString(p_pOut, QString(p_value.toChar()));
        break;
    case QMetaType::QVariantMap:
        writeMap(p_pOut, p_value.toMap());
        break;
    case QMetaType::QVariantList:
        writeList(p_pOut, p_value.toList());
        break;
    case QMetaType::QStringList:
        writeStringList(p_pOut, p_value.toStringList());
        break;
    case QMetaType::QByteArray:
        // The Base64 text is written as a JSON string, so reading it back yields that string, not
        // the original bytes.
        writeString(p_pOut, QString::fromLatin1(p_value.toByteArray().toBase64()));
        break;
    case QMetaType::QDateTime:
        writeDateTime(p_pOut, p_value.toDateTime());
        break;
    default:
        // Types with no string conversion give an empty JSON string here.
        writeString(p_pOut, p_value.toString());
        break;
    }
}

} // namespace

QString JsonWriter::toString(const QVariant &p_value)
{
    QString out;
    if (!p_value.isNull())
        writeValue(&out, p_value);
    return out;
}
