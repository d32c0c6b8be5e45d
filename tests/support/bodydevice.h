/*
 * Supplies request bodies that misbehave in controlled ways. BodyDevice reports a claimed size but
 * yields only its delivered count of 'b' bytes, optionally sleeping before each read.
 * SequentialBody hands out a byte array once, discarding what has been read, so it cannot go back.
 * Both open themselves read-only in the constructor and refuse writes with -1.
 */
#ifndef TESTS_SUPPORT_BODYDEVICE_H
#define TESTS_SUPPORT_BODYDEVICE_H

#include <QIODevice>
#include <QThread>

#include <cstring>

namespace TestSupport {

// A request body device whose size says more than it delivers, or that delivers slowly.
class BodyDevice : public QIODevice
{
public:
    BodyDevice(qint64 p_iClaimed, qint64 p_iDelivered, int p_iDelayMs)
        : m_iClaimed(p_iClaimed), m_iDelivered(p_iDelivered), m_iDelayMs(p_iDelayMs)
    {
        open(QIODevice::ReadOnly);
    }
    qint64 size() const override { return m_iClaimed; }
    bool atEnd() const override { return m_iPosition >= m_iDelivered; }

protected:
    qint64 readData(char *p_pData, qint64 p_iMax) override
    {
        if (m_iDelayMs)
            QThread::msleep(ulong(m_iDelayMs));
        // With claimed 100, delivered 40 and p_iMax 64, the first read gives 40 bytes and later
        // reads 0, while size() still says 100. The clamp at 0 makes a negative delivered count
        // read nothing.
        const qint64 n = qMax<qint64>(qMin(p_iMax, m_iDelivered - m_iPosition), 0);
        std::memset(p_pData, 'b', size_t(n));
        m_iPosition += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 m_iClaimed;
    qint64 m_iDelivered;
    int m_iDelayMs;
    qint64 m_iPosition = 0;
};

// A body device that is read once: it cannot go back to its start.
class SequentialBody : public QIODevice
{
public:
    explicit SequentialBody(const QByteArray &p_qbaData) : m_qbaData(p_qbaData) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    // Adds the bytes QIODevice has already buffered to those still in m_qbaData, so callers see
    // everything left to read.
    qint64 bytesAvailable() const override { return m_qbaData.size() + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *p_pData, qint64 p_iMax) override
    {
        const int n = int(qMin<qint64>(p_iMax, m_qbaData.size()));
        std::memcpy(p_pData, m_qbaData.constData(), size_t(n));
        // Dropping the consumed bytes is what makes the body one-shot.
        m_qbaData.remove(0, n);
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_qbaData;
};

} // namespace TestSupport

#endif
