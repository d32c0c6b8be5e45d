#ifndef SPOOLGRAB_BYTESEARCH_H
#define SPOOLGRAB_BYTESEARCH_H

#include <QByteArray>

#include <cstddef>

// Position of the first occurrence of p_qbaPattern in the p_size bytes at p_pData, or -1. An empty
// pattern is found at 0.
std::ptrdiff_t indexOfBytes(const char *p_pData, std::size_t p_size, const QByteArray &p_qbaPattern);

#endif
