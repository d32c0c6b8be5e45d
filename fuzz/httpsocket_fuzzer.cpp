// Arbitrary bytes from a stranger to a server-mode HttpSocket over a socket pair, in pieces: the
// head reader, the framing and the chunked reader must end without a crash, a hang or memory beyond
// the server's limits, whatever arrives. Every complete request is answered, so the writing side
// runs too. The requests handed on must be the first ones a strict reader finds in the whole input,
// with the same bodies (fewer when a limit, a listener or the keep-alive policy ends the connection),
// and no field may hold a CR, an LF or a NUL.
//
// Input: byte 0 = size of the pieces (1 to 256), byte 1 bit 0 = keep-alive AlwaysClose, bit 1 = a
// listener refuses bodies over 100 bytes, the rest = the bytes the client sends.

#include "httpsocket.h"
#include "quietlog.h"
#include "strictframing.h"

#include <QCoreApplication>
#include <QLocalSocket>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads and drops what the server wrote; false once the server has closed its end.
bool drain(int p_iFd)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(p_iFd, buffer, sizeof buffer);
        if (n > 0)
            continue;
        return !(n == 0 || (n < 0 && errno != EAGAIN));
    }
}

// Lets the server take in what is waiting on its end, a bounded number of rounds.
void serve(int p_iServerFd)
{
    for (int i = 0; i < 50; ++i) {
        QCoreApplication::processEvents();
        int iPending = 0;
        if (::ioctl(p_iServerFd, FIONREAD, &iPending) != 0 || iPending == 0)
            break;
    }
    QCoreApplication::processEvents();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *p_piArgc, char ***p_pppArgv)
{
    silenceMessages();
    new QCoreApplication(*p_piArgc, *p_pppArgv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_pData, size_t p_iSize)
{
    if (p_iSize < 2)
        return 0;
    const size_t iPiece = 1 + p_pData[0];
    const uint8_t flags = p_pData[1];
    const char *pInput = reinterpret_cast<const char *>(p_pData + 2);
    const size_t iInput = p_iSize - 2;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    QList<StrictFraming::Message> delivered;
    {
        HttpSocket server(HttpSocket::ServerMode);
        server.setMaxBodySize(32 * 1024);
        if (flags & 1)
            server.setKeepAlive(HttpSocket::AlwaysClose);
        QObject::connect(&server, &HttpSocket::newRequest, &server,
                         [&delivered](const QHttpRequestHeader &p_head, const QByteArray &p_qbaBody,
                                      HttpSocket *p_pSocket) {
                             StrictFraming::checkFields(p_head);
                             delivered << StrictFraming::Message { p_head.method(), p_head.path(), 0, p_qbaBody };
                             QHttpResponseHeader response(200, QStringLiteral("OK"));
                             response.setValue(QStringLiteral("X-Path"), p_head.path().left(64));
                             p_pSocket->sendResponse(response, p_qbaBody.left(256));
                         });
        if (flags & 2) {
            QObject::connect(&server, &HttpSocket::newRequestHeader, &server,
                             [](const QHttpRequestHeader &p_head, bool &bContinue) {
                                 bContinue = p_head.contentLength() <= 100;
                             },
                             Qt::DirectConnection);
        }
        QLocalSocket *pEnd = new QLocalSocket;
        pEnd->setSocketDescriptor(fds[0]);
        server.setSocket(pEnd);

        bool bOpen = true;
        for (size_t iDone = 0; iDone < iInput && bOpen;) {
            const size_t iCount = std::min(iPiece, iInput - iDone);
            const ssize_t n = ::send(fds[1], pInput + iDone, iCount, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                break;
            if (n > 0)
                iDone += size_t(n);
            serve(fds[0]);
            bOpen = drain(fds[1]);
        }
        ::shutdown(fds[1], SHUT_WR);
        serve(fds[0]);
        drain(fds[1]);
    }
    ::close(fds[1]);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    const QList<StrictFraming::Message> expected = StrictFraming::requests(QByteArray(pInput, int(iInput)));
    if (delivered.size() > expected.size())
        std::abort();
    for (int i = 0; i < delivered.size(); ++i) {
        const StrictFraming::Message &got = delivered.at(i);
        const StrictFraming::Message &want = expected.at(i);
        if (got.qsMethod != want.qsMethod || got.qsPath != want.qsPath || got.qbaBody != want.qbaBody)
            std::abort();
    }
    return 0;
}
