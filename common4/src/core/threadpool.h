#ifndef COMMON4_THREADPOOL_H
#define COMMON4_THREADPOOL_H

#include <QObject>
#include <QScopedPointer>

class QThread;
class ObjectTrackerPrivate;
class ThreadPoolPrivate;

// The objects that live in one thread of a ThreadPool. The tracker lives in the pool's thread;
// it forgets an object when the object is destroyed and can delete all of them, each in the
// thread it lives in.
class ObjectTracker : public QObject
{
    Q_OBJECT

public:
    explicit ObjectTracker(QObject *p_pParent = nullptr);
    ~ObjectTracker() override;

    int count() const;

public slots:
    void add(QObject *p_pObject);
    void remove(QObject *p_pObject);
    // Objects of the calling thread are deleted at once; every other object is deleted by its own
    // thread, from its event loop or when the thread ends.
    void deleteObjects();

protected slots:
    void objectDestroyed(QObject *p_pObject);

private:
    Q_DECLARE_PRIVATE(ObjectTracker)
    Q_DISABLE_COPY(ObjectTracker)
    const QScopedPointer<ObjectTrackerPrivate> d_ptr;
};

// A fixed set of running threads, each with its own event loop, over which long-lived objects
// are spread: add() moves an object to the thread that holds the fewest. The pool and its
// trackers are created and called on one thread.
class ThreadPool : public QObject
{
    Q_OBJECT

public:
    explicit ThreadPool(int p_iThreadCount, QObject *p_pParent = nullptr);
    // Deletes the tracked objects in their threads, then ends the threads.
    ~ThreadPool() override;

    // The thread with the fewest tracked objects (the earlier one on a tie), or null.
    QThread *findBest();

public slots:
    // The object must have no parent and belong to the calling thread.
    QThread *add(QObject *p_pObject);

private:
    void stopThread(QThread *p_pThread);

    Q_DECLARE_PRIVATE(ThreadPool)
    Q_DISABLE_COPY(ThreadPool)
    const QScopedPointer<ThreadPoolPrivate> d_ptr;
};

#endif
