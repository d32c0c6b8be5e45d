// One exchange of HttpClient over a device that hands out the input as the server's response, in
// pieces: the response head, the body framing and the chunked reader must end, without a crash
// or a hang, whatever arrives. A response reported complete must be the one a strict reader finds
// in the whole input, status and body, and no field may hold a CR, an LF or a NUL.
//
// Input: byte 0 = flags (bit 0 HEAD instead of GET, bit 1 a target device, bit 2 a second
// request on the same device, bit 3 an in-memory body bound of 64 times byte 1), byte 1 = size of
// the pieces, the rest = the response bytes.

#include "httpclient.h"
#include "quietlog.h"
#include "strictframing.h"

#include <QBuffer>

#include <cstdint>
#include <cstring>

namespace {

class ResponseDevice : public QIODevice
{
public:
    ResponseDevice(const char *p_pData, qint64 p_iSize, qint64 p_iPiece)
        : m_pData(p_pData), m_iSize(p_iSize), m_iPiece(p_iPiece), m_iReleased(qMin(p_iPiece, p_iSize))
    {
        open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_iReleased - m_iPosition + QIODevice::bytesAvailable(); }
    bool canReadLine() const override
    {
        return memchr(m_pData + m_iPosition, '\n', size_t(m_iReleased - m_iPosition)) || QIODevice::canReadLine();
    }
    // Each wait lets the next piece arrive; at the end of the input every wait fails at once.
    bool waitForReadyRead(int) override
    {
        if (m_iReleased >= m_iSize)
            return false;
        m_iReleased = qMin(m_iSize, m_iReleased + m_iPiece);
        return true;
    }

protected:
    qint64 readData(char *p_pOut, qint64 p_iMax) override
    {
        const qint64 n = qMin(p_iMax, m_iReleased - m_iPosition);
        if (n <= 0)
            return 0;
        memcpy(p_pOut, m_pData + m_iPosition, size_t(n));
        m_iPosition += n;
        return n;
    }
    qint64 writeData(const char *, qint64 p_iSize) override { return p_iSize; }

private:
    const char *m_pData;
    qint64 m_iSize;
    qint64 m_iPiece;
    qint64 m_iReleased;
    qint64 m_iPosition = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_pData, size_t p_iSize)
{
    if (p_iSize < 2)
        return 0;
    const uint8_t flags = p_pData[0];
    const qint64 piece = 1 + p_pData[1] % 97;
    ResponseDevice device(reinterpret_cast<const char *>(p_pData + 2), qint64(p_iSize - 2), piece);

    HttpClient client(QStringLiteral("fuzz.example"), 80);
    client.setUseNativeApi(false);
    client.setDevice(&device);
    if (flags & 8)
        client.setMaxBodySize(64 * qint64(p_pData[1]));
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const QByteArray qbaInput(reinterpret_cast<const char *>(p_pData + 2), int(p_iSize - 2));
    const QString qsMethod = (flags & 1) ? QStringLiteral("HEAD") : QStringLiteral("GET");
    int iStrictPos = 0;
    bool bInStep = true;   // every exchange so far ended where the strict reader's did
    const int requests = (flags & 4) ? 2 : 1;
    for (int i = 0; i < requests && device.isOpen(); ++i) {
        const qint64 iTargetBefore = target.data().size();
        const bool bOk = client.request(QHttpRequestHeader(qsMethod, QStringLiteral("/")), nullptr,
                                        (flags & 2) ? &target : nullptr);
        StrictFraming::checkFields(client.lastResponse());
        StrictFraming::Message strict;
        const bool bStrictOk = bInStep && StrictFraming::response(qbaInput, &iStrictPos, qsMethod, &strict);
        if (!bOk) {
            bInStep = false;
            continue;
        }
        const QByteArray qbaBody = (flags & 2) ? target.data().mid(int(iTargetBefore)) : client.readAll();
        const bool bSame = strict.iStatus == client.lastResponse().statusCode() && strict.qbaBody == qbaBody;
        if (bInStep && (!bStrictOk || !bSame))
            std::abort();
    }
    return 0;
}
