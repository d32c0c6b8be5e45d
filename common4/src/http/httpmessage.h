#ifndef COMMON4_HTTPMESSAGE_H
#define COMMON4_HTTPMESSAGE_H

#include "qhttpheader.h"

#include <QByteArray>
#include <QString>

// Framing rules of HTTP/1.1 messages shared by the clients and the general connection.
namespace HttpMessage {

// A response after which the final one still follows (100 Continue and the like; 101 is final).
bool isInterimResponse(int p_iStatusCode);

// Responses that never carry a body, whatever their fields say: answers to HEAD, 1xx, 204 and 304,
// and a successful CONNECT (the connection becomes a tunnel).
bool responseHasNoBody(const QString &p_qsRequestMethod, int p_iStatusCode);

// Reads the Content-Length of a head: every value must be the same decimal number, of any number
// of digits that fits in 63 bits. Without the field the length is -1. False for anything else.
bool parseContentLength(const QHttpHeader &p_head, qint64 *p_piLength);

// The head text for the log: the values of credential fields are replaced by "******".
QString loggableHead(const QByteArray &p_qbaHead);

} // namespace HttpMessage

#endif
