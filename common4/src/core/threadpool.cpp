#include "threadpool.h"

#include <QDebug>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QThread>

#include <limits>

namespace {

const unsigned long s_ulThreadEndTimeoutMs = 3000;

// Deletes objects of one thread from inside that thread: it is moved there and deleted later,
// so its destructor runs either from the thread's event loop or when the thread ends.
class ThreadDeleter : public QObject
{
public:
    explicit ThreadDeleter(const QList<QPointer<QObject>> &p_objects) : m_objects(p_objects) {}
    ~ThreadDeleter() override
    {
        // Inside a running event loop an object may have a method on the stack: let the loop
        // delete it. Once the loop has ended nothing of the thread runs any more.
        const bool bLoopRunning = QThread::currentThread()->loopLevel() > 0;
        for (const QPointer<QObject> &object : qAsConst(m_objects)) {
            if (!object)
                continue;
            if (bLoopRunning)
                object->deleteLater();
            else
                delete object.data();
        }
    }

private:
    const QList<QPointer<QObject>> m_objects;
};

// Deletes the objects, in their order, in the thread they live in.
void deleteInThread(QThread *p_pThread, const QList<QPointer<QObject>> &p_objects)
{
    if (p_pThread && p_pThread->isRunning()) {
        ThreadDeleter *deleter = new ThreadDeleter(p_objects);
        deleter->moveToThread(p_pThread);
        deleter->deleteLater();
        return;
    }
    // A thread that is ending is let finish first; after that nothing runs these objects.
    if (p_pThread)
        p_pThread->wait();
    for (const QPointer<QObject> &object : p_objects)
        delete object.data();
}

} // namespace

// A tracked object: its address, a guard that turns null once it is destroyed, and the thread
// it lived in when it was added.
struct TrackedObject {
    QObject *address;
    QPointer<QObject> guard;
    QThread *thread;
};

class ObjectTrackerPrivate
{
public:
    int indexOfLive(QObject *p_pObject) const
    {
        for (int i = 0; i < objects.size(); ++i) {
            if (objects.at(i).address == p_pObject && objects.at(i).guard == p_pObject)
                return i;
        }
        return -1;
    }
    int indexOfAddress(QObject *p_pObject, bool p_bDestroyedOnly) const
    {
        for (int i = 0; i < objects.size(); ++i) {
            if (objects.at(i).address == p_pObject && (!p_bDestroyedOnly || objects.at(i).guard.isNull()))
                return i;
        }
        return -1;
    }

    QList<TrackedObject> objects;
};

class ThreadPoolPrivate
{
public:
    QList<QThread *> threads;
    QMap<QThread *, ObjectTracker *> trackers;
    int threadCount = 0;
};

ObjectTracker::ObjectTracker(QObject *p_pParent) : QObject(p_pParent), d_ptr(new ObjectTrackerPrivate)
{
}

ObjectTracker::~ObjectTracker()
{
    qDebug() << "ObjectTracker::~ObjectTracker:";
}

int ObjectTracker::count() const
{
    Q_D(const ObjectTracker);
    qDebug() << "ObjectTracker::count:" << d->objects.size();
    return d->objects.size();
}

void ObjectTracker::add(QObject *p_pObject)
{
    Q_D(ObjectTracker);
    qDebug() << "ObjectTracker::add: begin" << p_pObject;
    if (p_pObject && d->indexOfLive(p_pObject) < 0) {
        d->objects.append({ p_pObject, QPointer<QObject>(p_pObject), p_pObject->thread() });
        connect(p_pObject, &QObject::destroyed, this, &ObjectTracker::objectDestroyed);
    }
    qDebug() << "ObjectTracker::add: end";
}

void ObjectTracker::remove(QObject *p_pObject)
{
    Q_D(ObjectTracker);
    qDebug() << "ObjectTracker::remove: begin";
    const int index = d->indexOfAddress(p_pObject, false);
    qDebug() << "ObjectTracker::remove: idx=" << index;
    if (index >= 0) {
        const TrackedObject entry = d->objects.takeAt(index);
        qDebug() << "ObjectTracker::remove: disconnect";
        // A destroyed object has dropped its connections already.
        if (entry.guard)
            disconnect(p_pObject, &QObject::destroyed, this, &ObjectTracker::objectDestroyed);
    }
    qDebug() << "ObjectTracker::remove: end";
}

void ObjectTracker::deleteObjects()
{
    Q_D(ObjectTracker);
    qDebug() << "ObjectTracker::deleteObjects: begin";
    QList<QThread *> threads;
    QMap<QThread *, QList<QPointer<QObject>>> objectsByThread;
    while (!d->objects.isEmpty()) {
        const TrackedObject entry = d->objects.takeLast();
        if (entry.guard.isNull())
            continue;
        if (!objectsByThread.contains(entry.thread))
            threads.append(entry.thread);
        objectsByThread[entry.thread].append(entry.guard);
    }
    for (QThread *thread : qAsConst(threads)) {
        const QList<QPointer<QObject>> &objects = objectsByThread[thread];
        if (thread == QThread::currentThread()) {
            for (const QPointer<QObject> &object : objects)
                delete object.data();
        } else {
            deleteInThread(thread, objects);
        }
    }
    qDebug() << "ObjectTracker::deleteObjects: end";
}

void ObjectTracker::objectDestroyed(QObject *p_pObject)
{
    Q_D(ObjectTracker);
    qDebug() << "ObjectTracker::objectDestroyed: begin";
    const int index = d->indexOfAddress(p_pObject, true);
    qDebug() << "ObjectTracker::objectDestroyed: idx=" << index;
    if (index >= 0)
        d->objects.removeAt(index);
    qDebug() << "ObjectTracker::objectDestroyed: end";
}

ThreadPool::ThreadPool(int p_iThreadCount, QObject *p_pParent) : QObject(p_pParent), d_ptr(new ThreadPoolPrivate)
{
    Q_D(ThreadPool);
    d->threadCount = p_iThreadCount;
    for (int i = 0; i < p_iThreadCount; ++i) {
        QThread *thread = new QThread(this);
        thread->start(QThread::InheritPriority);
        d->threads.append(thread);
    }
}

ThreadPool::~ThreadPool()
{
    Q_D(ThreadPool);
    qDebug() << "ThreadPool::~ThreadPool(): begin";
    const QList<QThread *> threads = d->threads;
    for (QThread *thread : threads) {
        ObjectTracker *tracker = d->trackers.take(thread);
        if (!tracker)
            continue;
        qDebug() << "ThreadPool::~ThreadPool(): deleteObjects";
        tracker->deleteObjects();
        // Each object tells the tracker of its end from its own thread: the tracker goes only
        // once that thread has ended, never while one of its objects is being destroyed.
        stopThread(thread);
        delete tracker;
        d->threads.removeOne(thread);
    }
    for (QThread *thread : qAsConst(d->threads))
        stopThread(thread);
    qDebug() << "ThreadPool::~ThreadPool(): end";
}

QThread *ThreadPool::findBest()
{
    Q_D(ThreadPool);
    qDebug() << "ThreadPool::findBest(): threads count=" << d->threads.size();
    QThread *best = nullptr;
    int lowest = std::numeric_limits<int>::max();
    for (QThread *thread : qAsConst(d->threads)) {
        qDebug() << "ThreadPool::findBest(): next thread" << thread << ", running" << thread->isRunning();
        ObjectTracker *&tracker = d->trackers[thread];
        if (!tracker)
            tracker = new ObjectTracker;
        const int count = tracker->count();
        if (count < lowest) {
            lowest = count;
            best = thread;
        }
        if (lowest == 0)
            break;
    }
    qDebug() << "ThreadPool::findBest(): cnt=" << lowest;
    return best;
}

QThread *ThreadPool::add(QObject *p_pObject)
{
    Q_D(ThreadPool);
    QThread *best = findBest();
    if (!best)
        return nullptr;
    p_pObject->moveToThread(best);
    d->trackers.value(best)->add(p_pObject);
    return best;
}

// Asks the thread to quit and waits for it. A thread that does not end in time is left to end
// on its own: it leaves the pool and deletes itself once it has finished.
void ThreadPool::stopThread(QThread *p_pThread)
{
    qDebug() << "ThreadPool::~ThreadPool(): quit";
    p_pThread->quit();
    qDebug() << "ThreadPool::~ThreadPool(): wait";
    if (p_pThread->wait(s_ulThreadEndTimeoutMs))
        return;
    qWarning() << "ThreadPool::~ThreadPool(): thread did not end within" << s_ulThreadEndTimeoutMs
               << "ms, it is left to end on its own";
    p_pThread->setParent(nullptr);
    connect(p_pThread, &QThread::finished, p_pThread, &QObject::deleteLater);
}
