#ifndef COMMON4_DATABASEDETAIL_H
#define COMMON4_DATABASEDETAIL_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSharedDataPointer>
#include <QSharedPointer>
#include <QString>
#include <QVariant>

class DatabaseDetailPrivate;

// One database connection as the SQL proxy server hands it out. A value class with implicit
// sharing: copies share one record until one of them changes.
class DatabaseDetail
{
public:
    DatabaseDetail();
    DatabaseDetail(const DatabaseDetail &p_other);
    DatabaseDetail &operator=(const DatabaseDetail &p_other);
    ~DatabaseDetail();

    // Sets every field from the value's map; an absent key gives the empty value of its type
    // (enabled false, port 0). "passwordEncrypted" is taken as raw cipher bytes, not decoded.
    void fromVariantMap(const QVariant &p_value);

    QString name() const;
    QString host() const;
    int port() const;
    bool enabled() const;
    QString dbType() const;
    QString dbName() const;
    QString username() const;
    // The settings cipher's output (default key) of the password's UTF-8 bytes.
    QByteArray passwordEncrypted() const;
    QByteArray proxyPasswordEncrypted() const;
    // The password in clear; empty when there are no bytes or they do not decrypt. Never log it.
    QString password() const;
    QMap<QString, QString> plainValues() const;
    QMap<QString, QString> passwordValues() const;
    QMap<QString, QString> plainDbParams() const;
    QMap<QString, QString> passwordDbParams() const;

private:
    QSharedDataPointer<DatabaseDetailPrivate> d;
};

// A list of connection details.
class DatabaseDetailList : public QList<DatabaseDetail>
{
public:
    virtual ~DatabaseDetailList();
};

// The process-wide list, created empty before main runs.
extern const QSharedPointer<DatabaseDetailList> g_pDatabaseDetailList;

// The same keys, each value as text; a value without a text form (a map, a list) becomes empty.
QMap<QString, QString> variantMapToStringMap(const QVariantMap &p_map);

#endif
