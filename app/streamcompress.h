#ifndef SPOOLGRAB_STREAMCOMPRESS_H
#define SPOOLGRAB_STREAMCOMPRESS_H

#include <QByteArray>
#include <QString>

// The bytes of a file compressed exactly as qCompress() at its default level makes them (the
// length of the data as 4 big-endian bytes, then the zlib stream), but read in blocks and
// compressed straight into the one buffer that is returned: the file is never held in memory
// beside its compressed form, and the buffer grows only as far as the compressed data. False,
// with p_pqsError set, when the file cannot be read whole or is too large for one buffer.
bool compressFileLikeQCompress(const QString &p_qsPath, QByteArray &p_qbaCompressed, QString *p_pqsError);

#endif
