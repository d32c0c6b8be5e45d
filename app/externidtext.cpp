/*
 * Recognises where an extern id ends and takes the id from text, whole or arriving in pieces. The
 * scanner keeps the last pattern-length-less-one bytes of each piece, so a pattern split between
 * pieces is still found. Once the pattern is found, takeId appends bytes up to the first ending
 * character, across as many pieces as the id spans.
 */
#include "externidtext.h"

#include "bytesearch.h"

bool endsExternId(QChar p_char)
{
    switch (p_char.unicode()) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case ')':
    case 0x85:
    case 0xa0:
        return true;
    default:
        return false;
    }
}

QString externIdFrom(const QString &p_qsText, int p_iFrom)
{
    int end = p_iFrom;
    while (end < p_qsText.size() && !endsExternId(p_qsText.at(end)))
        ++end;
    return p_qsText.mid(p_iFrom, end - p_iFrom);
}

ExternIdTextScan::ExternIdTextScan(const QByteArray &p_qbaPattern)
    : m_qbaPattern(p_qbaPattern)
{
}

void ExternIdTextScan::addText(const char *p_pData, int p_iSize)
{
    m_iTextSize += p_iSize;
    if (m_bComplete || p_iSize <= 0)
        return;
    if (m_bFound) {
        takeId(p_pData, p_iSize);
        return;
    }

    // A pattern that begins in the text kept from before ends within its length in this piece.
    const int iReach = qBound(0, m_qbaPattern.size() - 1, p_iSize);
    const QByteArray qbaSeam = m_qbaTail + QByteArray::fromRawData(p_pData, iReach);
    std::ptrdiff_t idStart = -1;
    const std::ptrdiff_t inSeam = indexOfBytes(qbaSeam.constData(), std::size_t(qbaSeam.size()), m_qbaPattern);
    // A match that starts in the tail straddles the seam and ends inside this piece. With pattern
    // "ID:", tail "xI" and piece "D:42 ", the seam is "xID:", inSeam is 1, and the id starts at
    // 1+3-2 = 2, at '4'. A later match lies wholly in the piece.
    if (inSeam >= 0 && inSeam < m_qbaTail.size()) {
        idStart = inSeam + m_qbaPattern.size() - m_qbaTail.size();
    } else {
        const std::ptrdiff_t inPiece = indexOfBytes(p_pData, std::size_t(p_iSize), m_qbaPattern);
        if (inPiece >= 0)
            idStart = inPiece + m_qbaPattern.size();
    }
    if (idStart < 0) {
        const int iKeep = m_qbaPattern.size() - 1;
        if (p_iSize >= iKeep)
            m_qbaTail = QByteArray(p_pData + p_iSize - iKeep, iKeep);
        else
            m_qbaTail = (m_qbaTail + QByteArray::fromRawData(p_pData, p_iSize)).right(iKeep);
        return;
    }
    m_bFound = true;
    m_qbaTail.clear();
    takeId(p_pData + idStart, p_iSize - int(idStart));
}

void ExternIdTextScan::takeId(const char *p_pData, int p_iSize)
{
    int end = 0;
    while (end < p_iSize && !endsExternId(QLatin1Char(p_pData[end])))
        ++end;
    m_qbaId.append(p_pData, end);
    // The id is ended only when an ending byte lies in this piece; otherwise the next piece
    // continues it.
    m_bComplete = end < p_iSize;
}
