#include "databasedetail.h"

#include "kovsymetriccrypt.h"

#include <QSharedData>

// The fields of one connection detail, shared by its copies.
class DatabaseDetailPrivate : public QSharedData
{
public:
    QString name;
    QString host;                           // may carry an instance or service name after a "\"
    int port = 0;
    bool enabled = true;
    QString dbType;                         // a connection URL scheme
    QString dbName;
    QString username;
    QByteArray passwordEncrypted;           // raw cipher bytes
    QByteArray proxyPasswordEncrypted;      // as received
    QMap<QString, QString> plainValues;
    QMap<QString, QString> passwordValues;
    QMap<QString, QString> plainDbParams;
    QMap<QString, QString> passwordDbParams;
};

const QSharedPointer<DatabaseDetailList> g_pDatabaseDetailList = QSharedPointer<DatabaseDetailList>::create();

DatabaseDetail::DatabaseDetail() : d(new DatabaseDetailPrivate)
{
}

DatabaseDetail::DatabaseDetail(const DatabaseDetail &p_other) = default;
DatabaseDetail &DatabaseDetail::operator=(const DatabaseDetail &p_other) = default;
DatabaseDetail::~DatabaseDetail() = default;

void DatabaseDetail::fromVariantMap(const QVariant &p_value)
{
    const QVariantMap map = p_value.toMap();
    const auto text = [&map](const char *p_pKey) { return map.value(QLatin1String(p_pKey)).toString(); };
    const auto bytes = [&map](const char *p_pKey) { return map.value(QLatin1String(p_pKey)).toByteArray(); };
    const auto strings = [&map](const char *p_pKey) {
        return variantMapToStringMap(map.value(QLatin1String(p_pKey)).toMap());
    };

    d->name = text("name");
    d->host = text("host");
    d->port = map.value(QStringLiteral("port")).toInt();
    d->enabled = map.value(QStringLiteral("enabled")).toBool();
    d->dbType = text("dbType");
    d->dbName = text("dbName");
    d->username = text("username");
    d->passwordEncrypted = bytes("passwordEncrypted");
    d->proxyPasswordEncrypted = bytes("proxyPasswordEncrypted");
    d->plainValues = strings("plainValues");
    d->passwordValues = strings("passwordValues");
    d->plainDbParams = strings("plainDbParams");
    d->passwordDbParams = strings("passwordDbParams");
}

QString DatabaseDetail::name() const
{
    return d->name;
}

QString DatabaseDetail::host() const
{
    return d->host;
}

int DatabaseDetail::port() const
{
    return d->port;
}

bool DatabaseDetail::enabled() const
{
    return d->enabled;
}

QString DatabaseDetail::dbType() const
{
    return d->dbType;
}

QString DatabaseDetail::dbName() const
{
    return d->dbName;
}

QString DatabaseDetail::username() const
{
    return d->username;
}

QByteArray DatabaseDetail::passwordEncrypted() const
{
    return d->passwordEncrypted;
}

QByteArray DatabaseDetail::proxyPasswordEncrypted() const
{
    return d->proxyPasswordEncrypted;
}

QString DatabaseDetail::password() const
{
    if (d->passwordEncrypted.isEmpty())
        return QString();
    const QByteArray qbaPlain = KOVSymetricCrypt::decrypt(d->passwordEncrypted, QByteArray());
    return QString::fromUtf8(qbaPlain.constData(), qbaPlain.size());
}

QMap<QString, QString> DatabaseDetail::plainValues() const
{
    return d->plainValues;
}

QMap<QString, QString> DatabaseDetail::passwordValues() const
{
    return d->passwordValues;
}

QMap<QString, QString> DatabaseDetail::plainDbParams() const
{
    return d->plainDbParams;
}

QMap<QString, QString> DatabaseDetail::passwordDbParams() const
{
    return d->passwordDbParams;
}

DatabaseDetailList::~DatabaseDetailList() = default;

QMap<QString, QString> variantMapToStringMap(const QVariantMap &p_map)
{
    QMap<QString, QString> result;
    for (auto it = p_map.constBegin(); it != p_map.constEnd(); ++it)
        result.insert(it.key(), it.value().toString());
    return result;
}
