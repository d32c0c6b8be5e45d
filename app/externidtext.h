#ifndef SPOOLGRAB_EXTERNIDTEXT_H
#define SPOOLGRAB_EXTERNIDTEXT_H

#include <QByteArray>
#include <QChar>
#include <QString>

// Where an extern id found in text ends: at white space (tab, line feed, vertical tab, form feed,
// carriage return, blank, U+0085, U+00A0) or at ")", which closes the id as in the PostScript
// stream, so that a document's id does not depend on the search that found it.
bool endsExternId(QChar p_char);

// The text of p_qsText from p_iFrom up to the end of the id.
QString externIdFrom(const QString &p_qsText, int p_iFrom);

// Finds the extern id in text that arrives in pieces (a program's output as it is read): the
// Latin-1 characters after the first occurrence of the pattern, up to the end of the id. The
// result is settled once the character that ends the id has arrived; the text before the pattern
// is not kept.
class ExternIdTextScan
{
public:
    explicit ExternIdTextScan(const QByteArray &p_qbaPattern);

    void addText(const char *p_pData, int p_iSize);

    bool isPatternFound() const { return m_bFound; }
    // True once the id is ended; later text changes nothing.
    bool isComplete() const { return m_bComplete; }
    // The id so far: the text after the pattern, up to the end of the text read when not complete.
    QString externId() const { return QString::fromLatin1(m_qbaId); }
    qint64 textSize() const { return m_iTextSize; }

private:
    void takeId(const char *p_pData, int p_iSize);

    const QByteArray m_qbaPattern;
    QByteArray m_qbaTail;   // the last bytes before the pattern was found, as long as the pattern less one
    QByteArray m_qbaId;
    bool m_bFound = false;
    bool m_bComplete = false;
    qint64 m_iTextSize = 0;
};

#endif
