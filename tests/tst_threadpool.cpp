// ThreadPool and ObjectTracker: placement on the least-loaded thread, tracking and forgetting,
// deletion order, and a tear-down that deletes every object in its own thread.

#include "messagelog.h"
#include "threadpool.h"

#include <QAtomicInt>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Records in which thread it was destroyed, and whether that was the thread it lived in.
class Probe : public QObject
{
public:
    struct Record {
        QAtomicInt destroyed;
        QAtomicInt destroyedElsewhere;
    };

    explicit Probe(Record *p_pRecord) : m_pRecord(p_pRecord) {}
    ~Probe() override
    {
        if (thread() != QThread::currentThread())
            m_pRecord->destroyedElsewhere.ref();
        m_pRecord->destroyed.ref();
    }

private:
    Record *m_pRecord;
};

// Tells how many connections its destroyed() signal has: a tracker holds one while it tracks it.
class Watched : public QObject
{
public:
    int destroyedConnections() const { return receivers(SIGNAL(destroyed(QObject *))); }
};

// Runs the function in the object's thread and waits for it.
template <typename Function>
void runIn(QObject *p_pObject, Function p_function)
{
    QMetaObject::invokeMethod(p_pObject, p_function, Qt::BlockingQueuedConnection);
}

} // namespace

class TestThreadPool : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void placement();
    void destroyedObjectFreesItsThread();
    void noThreads();
    void trackerEntries_data();
    void trackerEntries();
    void deleteObjectsInReverseOrder();
    void deleteObjectsOfAnotherThread();
    void selfDeletingObject();
    void tearDownDeletesInOwnThreads();
    void tearDownWhileObjectsDeleteThemselves();
    void threadThatDoesNotEnd();

private:
    std::unique_ptr<TestSupport::MessageLog> m_log;
};

void TestThreadPool::init()
{
    // Debug lines, also those of the pool's threads, stay out of the test output; every other
    // message goes on to the test framework.
    m_log = std::make_unique<TestSupport::MessageLog>(TestSupport::MessageLog::PassOn::AllButDebug);
}

void TestThreadPool::cleanup()
{
    m_log.reset();
}

void TestThreadPool::placement()
{
    ThreadPool pool(5);
    const QList<QThread *> threads = pool.findChildren<QThread *>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(threads.size(), 5);
    QList<QObject *> objects;
    for (int i = 0; i < 6; ++i) {
        QObject *object = new QObject;
        objects << object;
        QThread *chosen = pool.add(object);
        QCOMPARE(chosen, threads.at(i % 5));
        QCOMPARE(object->thread(), chosen);
        QVERIFY(chosen->isRunning());
    }
}

void TestThreadPool::destroyedObjectFreesItsThread()
{
    ThreadPool pool(5);
    const QList<QThread *> threads = pool.findChildren<QThread *>(QString(), Qt::FindDirectChildrenOnly);
    QList<QObject *> objects;
    for (int i = 0; i < 10; ++i) {
        objects << new QObject;
        pool.add(objects.last());
    }
    QObject *onThird = objects.at(2);
    QCOMPARE(onThird->thread(), threads.at(2));
    // The tracker hears of the destruction through a queued event; a later queued event of the
    // same signal tells when it has been handled.
    bool bHandled = false;
    connect(onThird, &QObject::destroyed, this, [&bHandled] { bHandled = true; }, Qt::QueuedConnection);
    onThird->deleteLater();
    QTRY_VERIFY(bHandled);
    QCOMPARE(pool.add(new QObject), threads.at(2));
    QCOMPARE(pool.add(new QObject), threads.at(0));
}

void TestThreadPool::noThreads()
{
    ThreadPool pool(0);
    QObject object;
    QCOMPARE(pool.add(&object), static_cast<QThread *>(nullptr));
    QCOMPARE(object.thread(), QThread::currentThread());
    QCOMPARE(pool.findBest(), static_cast<QThread *>(nullptr));
}

void TestThreadPool::trackerEntries_data()
{
    QTest::addColumn<int>("adds");
    QTest::addColumn<bool>("removeTracked");   // remove the object that was added
    QTest::addColumn<bool>("removeStranger");  // remove an object that never was
    QTest::addColumn<int>("count");            // tracked entries, and connections to destroyed()

    QTest::newRow("add twice keeps one entry") << 2 << false << false << 1;
    QTest::newRow("remove untracked") << 1 << false << true << 1;
    QTest::newRow("remove disconnects") << 1 << true << false << 0;
}

// A tracked object is listed once, with one connection to its destroyed() signal; removing it
// drops both, and its destruction leaves nothing behind.
void TestThreadPool::trackerEntries()
{
    QFETCH(int, adds);
    QFETCH(bool, removeTracked);
    QFETCH(bool, removeStranger);
    QFETCH(int, count);

    ObjectTracker tracker;
    Watched *object = new Watched;
    QObject stranger;
    for (int i = 0; i < adds; ++i)
        tracker.add(object);
    if (removeStranger)
        tracker.remove(&stranger);
    if (removeTracked)
        tracker.remove(object);
    QCOMPARE(tracker.count(), count);
    QCOMPARE(object->destroyedConnections(), count);
    delete object;
    QCOMPARE(tracker.count(), 0);
}

void TestThreadPool::deleteObjectsInReverseOrder()
{
    ObjectTracker tracker;
    QStringList order;
    for (const QString &name : { QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third") }) {
        QObject *object = new QObject;
        connect(object, &QObject::destroyed, this, [&order, name] { order << name; });
        tracker.add(object);
    }
    tracker.deleteObjects();
    QCOMPARE(order, (QStringList { "third", "second", "first" }));
    QCOMPARE(tracker.count(), 0);
}

void TestThreadPool::deleteObjectsOfAnotherThread()
{
    QThread worker;
    worker.start();
    Probe::Record record;
    ObjectTracker tracker;
    QList<QPointer<QObject>> probes;
    for (int i = 0; i < 3; ++i) {
        Probe *probe = new Probe(&record);
        probe->moveToThread(&worker);
        tracker.add(probe);
        probes << probe;
    }
    tracker.deleteObjects();
    QCOMPARE(tracker.count(), 0);
    QTRY_COMPARE(record.destroyed.loadAcquire(), 3);
    QCOMPARE(record.destroyedElsewhere.loadAcquire(), 0);
    worker.quit();
    QVERIFY(worker.wait(5000));
}

void TestThreadPool::selfDeletingObject()
{
    Probe::Record record;
    {
        ThreadPool pool(2);
        Probe *probe = new Probe(&record);
        QThread *thread = pool.add(probe);
        QVERIFY(thread);
        bool bHandled = false;
        connect(probe, &QObject::destroyed, this, [&bHandled] { bHandled = true; }, Qt::QueuedConnection);
        runIn(probe, [probe] { QTimer::singleShot(10, probe, [probe] { probe->deleteLater(); }); });
        QTRY_VERIFY(bHandled);
        QCOMPARE(record.destroyed.loadAcquire(), 1);
        // The next object goes to the thread the deleted one has left.
        QCOMPARE(pool.add(new Probe(&record)), thread);
    }
    QCOMPARE(record.destroyed.loadAcquire(), 2);
    QCOMPARE(record.destroyedElsewhere.loadAcquire(), 0);
}

void TestThreadPool::tearDownDeletesInOwnThreads()
{
    Probe::Record record;
    QList<QPointer<QThread>> threads;
    {
        ThreadPool pool(5);
        for (int i = 0; i < 12; ++i)
            pool.add(new Probe(&record));
        for (QThread *thread : pool.findChildren<QThread *>(QString(), Qt::FindDirectChildrenOnly))
            threads << thread;
    }
    QCOMPARE(record.destroyed.loadAcquire(), 12);
    QCOMPARE(record.destroyedElsewhere.loadAcquire(), 0);
    QCOMPARE(threads.size(), 5);
    for (const QPointer<QThread> &thread : threads)
        QVERIFY(thread.isNull());
}

void TestThreadPool::tearDownWhileObjectsDeleteThemselves()
{
    for (int round = 0; round < 20; ++round) {
        Probe::Record record;
        {
            ThreadPool pool(4);
            for (int i = 0; i < 40; ++i) {
                Probe *probe = new Probe(&record);
                pool.add(probe);
                const int delayMs = i % 3;
                runIn(probe, [probe, delayMs] { QTimer::singleShot(delayMs, probe, [probe] { probe->deleteLater(); }); });
            }
            QThread::msleep(round % 3);
        }
        QCOMPARE(record.destroyed.loadAcquire(), 40);
        QCOMPARE(record.destroyedElsewhere.loadAcquire(), 0);
    }
}

void TestThreadPool::threadThatDoesNotEnd()
{
    Probe::Record record;
    QPointer<QThread> thread;
    QElapsedTimer timer;
    {
        ThreadPool pool(1);
        Probe *probe = new Probe(&record);
        thread = pool.add(probe);
        QAtomicInt busy;
        QMetaObject::invokeMethod(probe, [&busy] { busy.storeRelease(1); QThread::msleep(3600); }, Qt::QueuedConnection);
        QTRY_COMPARE(busy.loadAcquire(), 1);
        QTest::ignoreMessage(QtWarningMsg,
                             "ThreadPool::~ThreadPool(): thread did not end within 3000 ms, it is left to end on its own");
        timer.start();
    }
    QVERIFY(timer.elapsed() >= 2900);
    QVERIFY(!thread.isNull());
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 5000);
    QCOMPARE(record.destroyed.loadAcquire(), 1);
    QCOMPARE(record.destroyedElsewhere.loadAcquire(), 0);
}

QTEST_GUILESS_MAIN(TestThreadPool)
#include "tst_threadpool.moc"
