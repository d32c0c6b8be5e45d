#include "databasesettingsmodel.h"

#include "inisettings.h"
#include "kovsymetriccrypt.h"

#include <QDebug>

#include <variant>
#include <vector>

class DatabaseSettingsModelPrivate
{
public:
    IniSettings *m_pIni = nullptr;
    std::vector<std::unique_ptr<DatabaseConnectionSettings>> m_connections;
    QString m_qsCountKey;
    // The records hold their passwords as cipher bytes.
    bool m_bPasswordEncrypted = true;
    QStringList m_qslExtraKeys;
    // Rows added while the model resets need no signals of their own.
    bool m_bResetting = false;
};

namespace {

struct DefaultEndpoint
{
    const char *pEnvironment;
    const char *pStoreKey;   // a store that sets this key resolves the environment's name itself
    const char *pUrl;
};

const DefaultEndpoint s_defaultEndpoints[] = {
    { "production", "productionOstrelEndpoint", "https://ostrel.dokarta.si/" },
    { "test", "testOstrelEndpoint", "https://ostrel-test.dokarta.si/" },
    { "devel", "develOstrelEndpoint", "https://ostrel-devel.dokarta.si/" },
};

// None for the first connection, then the connection's number: "2", "3", ...
QString keySuffix(int p_iIndex)
{
    return p_iIndex == 0 ? QString() : QString::number(p_iIndex + 1);
}

QString listCountKey(const QString &p_qsList, const QString &p_qsSuffix)
{
    return p_qsList + QStringLiteral("Count") + p_qsSuffix;
}

QString listItemKey(const QString &p_qsList, const QString &p_qsSuffix, const char *p_pPart, int p_iNumber)
{
    return p_qsList + p_qsSuffix + QLatin1String(p_pPart) + QString::number(p_iNumber);
}

QString decipheredText(const QByteArray &p_qbaCipher)
{
    return QString::fromUtf8(KOVSymetricCrypt::decrypt(p_qbaCipher, QByteArray()));
}

QString storedEndpoint(const IniSettings &p_ini, const QString &p_qsEndpoint)
{
    for (const DefaultEndpoint &endpoint : s_defaultEndpoints) {
        if (p_qsEndpoint == QLatin1String(endpoint.pEnvironment)
            && p_ini.value(QLatin1String(endpoint.pStoreKey)).isEmpty())
            return QLatin1String(endpoint.pUrl);
    }
    return p_qsEndpoint;
}

// The secret lists are enciphered like the passwords.
void saveList(IniSettings &p_ini, const QString &p_qsList, const QString &p_qsSuffix,
              const QMap<QString, QString> &p_values, bool p_bSecret)
{
    p_ini.setValue(listCountKey(p_qsList, p_qsSuffix), p_values.size());
    int iNumber = 1;
    for (auto it = p_values.constBegin(); it != p_values.constEnd(); ++it, ++iNumber) {
        p_ini.setValue(listItemKey(p_qsList, p_qsSuffix, "key", iNumber), it.key());
        const QString qsValueKey = listItemKey(p_qsList, p_qsSuffix, "value", iNumber);
        if (p_bSecret)
            p_ini.setEncryptedValue(qsValueKey, it.value());
        else
            p_ini.setValue(qsValueKey, it.value());
    }
}

// A secret that does not decipher was written in plain text and is taken as it stands.
QString loadSecret(const IniSettings &p_ini, const QString &p_qsKey)
{
    const QString qsStored = p_ini.value(p_qsKey);
    const QString qsPlain = p_ini.encryptedValue(p_qsKey);
    if (!qsStored.isEmpty() && qsPlain == qsStored)
        qWarning() << "DatabaseSettingsModel::loadFromSettings(): value of" << p_qsKey
                   << "does not decipher, taken as plain text";
    return qsPlain;
}

QByteArray loadPassword(const IniSettings &p_ini, const QString &p_qsKey)
{
    return KOVSymetricCrypt::encrypt(loadSecret(p_ini, p_qsKey).toUtf8(), QByteArray());
}

// A count of -1 for a missing or malformed count key, which then warns.
int loadCount(const IniSettings &p_ini, const QString &p_qsKey)
{
    bool bFound = false;
    const QString qsCount = p_ini.value(p_qsKey, &bFound);
    bool bNumber = false;
    const int iCount = qsCount.toInt(&bNumber);
    if (bNumber && iCount >= 0)
        return iCount;
    if (bFound)
        qWarning() << "DatabaseSettingsModel::loadFromSettings(): count" << p_qsKey << "is not a number:" << qsCount;
    return -1;
}

bool hasListItem(const IniSettings &p_ini, const QString &p_qsList, const QString &p_qsSuffix, int p_iNumber)
{
    bool bKey = false;
    bool bValue = false;
    p_ini.value(listItemKey(p_qsList, p_qsSuffix, "key", p_iNumber), &bKey);
    p_ini.value(listItemKey(p_qsList, p_qsSuffix, "value", p_iNumber), &bValue);
    return bKey || bValue;
}

// Reads the numbered pairs up to the count; an empty key or value was written as an absent key.
QMap<QString, QString> loadList(const IniSettings &p_ini, const QString &p_qsList, const QString &p_qsSuffix,
                                bool p_bSecret)
{
    QMap<QString, QString> values;
    const QString qsCountKey = listCountKey(p_qsList, p_qsSuffix);
    const int iCount = loadCount(p_ini, qsCountKey);
    int iNumber = 1;
    for (; iNumber <= iCount; ++iNumber) {
        if (!hasListItem(p_ini, p_qsList, p_qsSuffix, iNumber)) {
            qWarning() << "DatabaseSettingsModel::loadFromSettings():" << qsCountKey << "is" << iCount
                       << "but entry" << iNumber << "is missing";
            return values;
        }
        const QString qsValueKey = listItemKey(p_qsList, p_qsSuffix, "value", iNumber);
        values.insert(p_ini.value(listItemKey(p_qsList, p_qsSuffix, "key", iNumber)),
                      p_bSecret ? loadSecret(p_ini, qsValueKey) : p_ini.value(qsValueKey));
    }
    if (hasListItem(p_ini, p_qsList, p_qsSuffix, iNumber))
        qWarning() << "DatabaseSettingsModel::loadFromSettings(): entries of" << p_qsList + p_qsSuffix
                   << "after number" << iNumber - 1 << "ignored";
    return values;
}

QDateTime loadDateTime(const IniSettings &p_ini, const QString &p_qsKey)
{
    const QString qsText = p_ini.value(p_qsKey);
    const QDateTime dateTime = QDateTime::fromString(qsText, Qt::ISODate);
    if (!qsText.isEmpty() && !dateTime.isValid())
        qWarning() << "DatabaseSettingsModel::loadFromSettings():" << p_qsKey << "is not a date-time:" << qsText;
    return dateTime;
}

// Every connection has this key, since its value is never empty.
QString presenceKey(const QString &p_qsSuffix)
{
    return QStringLiteral("connectionStatus") + p_qsSuffix;
}

bool hasConnection(const IniSettings &p_ini, int p_iIndex)
{
    bool bFound = false;
    p_ini.value(presenceKey(keySuffix(p_iIndex)), &bFound);
    return bFound;
}

using Connection = DatabaseConnectionSettings;

// One saved key of a connection: its name, how its value is stored and the field that holds it.
// The loader and the saver both walk s_connectionKeys, in its order.
struct ConnectionKey
{
    enum Kind { Text, Number, Flag, Password, DateTime, List, SecretList, Endpoint };

    const char *pName;
    Kind kind;
    // A field of the type the kind stores: QString for Text and Endpoint, int for Number, bool for
    // Flag, cipher bytes for Password, QDateTime for DateTime, a map for the lists.
    std::variant<QString Connection::*, int Connection::*, bool Connection::*, QByteArray Connection::*,
                 QDateTime Connection::*, QMap<QString, QString> Connection::*>
        field;

    template<typename T> T &of(Connection &p_connection) const
    {
        return p_connection.*std::get<T Connection::*>(field);
    }
    template<typename T> const T &of(const Connection &p_connection) const
    {
        return p_connection.*std::get<T Connection::*>(field);
    }
};

const ConnectionKey s_connectionKeys[] = {
    { "connectionStatus", ConnectionKey::Number, &Connection::m_iConnectionStatus },
    { "connectionName", ConnectionKey::Text, &Connection::m_qsConnectionName },
    { "connectionId", ConnectionKey::Text, &Connection::m_qsConnectionId },
    { "dbType", ConnectionKey::Text, &Connection::m_qsDbType },
    { "dbConnectType", ConnectionKey::Text, &Connection::m_qsDbConnectType },
    { "dbName", ConnectionKey::Text, &Connection::m_qsDbName },
    { "username", ConnectionKey::Text, &Connection::m_qsUsername },
    { "password", ConnectionKey::Password, &Connection::m_qbaPassword },
    { "host", ConnectionKey::Text, &Connection::m_qsHost },
    { "port", ConnectionKey::Number, &Connection::m_iPort },
    { "useProxy", ConnectionKey::Flag, &Connection::m_bUseProxy },
    { "proxyMode", ConnectionKey::Text, &Connection::m_qsProxyMode },
    { "proxyConnection", ConnectionKey::Text, &Connection::m_qsProxyConnection },
    { "proxyHost", ConnectionKey::Text, &Connection::m_qsProxyHost },
    { "proxyPort", ConnectionKey::Number, &Connection::m_iProxyPort },
    { "proxyProtocol", ConnectionKey::Text, &Connection::m_qsProxyProtocol },
    { "proxyPath", ConnectionKey::Text, &Connection::m_qsProxyPath },
    { "proxyPassword", ConnectionKey::Password, &Connection::m_qbaProxyPassword },
    { "proxyServerCert", ConnectionKey::Text, &Connection::m_qsProxyServerCert },
    { "dbPath", ConnectionKey::Text, &Connection::m_qsDbPath },
    { "connectionType", ConnectionKey::Text, &Connection::m_qsConnectionType },
    { "scannerRoomSeparateConnection", ConnectionKey::Text, &Connection::m_qsScannerRoomSeparateConnection },
    { "connectionAddedBy", ConnectionKey::Text, &Connection::m_qsConnectionAddedBy },
    { "connectionAddedTS", ConnectionKey::DateTime, &Connection::m_dtConnectionAddedTS },
    { "values", ConnectionKey::List, &Connection::m_qmValues },
    { "passwordValues", ConnectionKey::SecretList, &Connection::m_qmPasswordValues },
    { "dbParams", ConnectionKey::List, &Connection::m_qmDbParams },
    { "passwordDbParams", ConnectionKey::SecretList, &Connection::m_qmPasswordDbParams },
    { "endpoint", ConnectionKey::Endpoint, &Connection::m_qsEndpoint },
};

void loadKey(const IniSettings &p_ini, const ConnectionKey &p_key, const QString &p_qsSuffix,
             Connection &p_connection)
{
    const QString qsName = QLatin1String(p_key.pName);
    const QString qsKey = qsName + p_qsSuffix;
    switch (p_key.kind) {
    case ConnectionKey::Text:
    case ConnectionKey::Endpoint: p_key.of<QString>(p_connection) = p_ini.value(qsKey); break;
    case ConnectionKey::Number: p_key.of<int>(p_connection) = p_ini.value(qsKey).toInt(); break;
    case ConnectionKey::Flag: p_key.of<bool>(p_connection) = p_ini.value(qsKey) == QLatin1String("true"); break;
    case ConnectionKey::Password: p_key.of<QByteArray>(p_connection) = loadPassword(p_ini, qsKey); break;
    case ConnectionKey::DateTime: p_key.of<QDateTime>(p_connection) = loadDateTime(p_ini, qsKey); break;
    case ConnectionKey::List:
    case ConnectionKey::SecretList:
        p_key.of<QMap<QString, QString>>(p_connection) =
            loadList(p_ini, qsName, p_qsSuffix, p_key.kind == ConnectionKey::SecretList);
        break;
    }
}

void saveKey(IniSettings &p_ini, const ConnectionKey &p_key, const QString &p_qsSuffix,
             const Connection &p_connection)
{
    const QString qsName = QLatin1String(p_key.pName);
    const QString qsKey = qsName + p_qsSuffix;
    switch (p_key.kind) {
    case ConnectionKey::Text: p_ini.setValue(qsKey, p_key.of<QString>(p_connection)); break;
    case ConnectionKey::Endpoint:
        p_ini.setValue(qsKey, storedEndpoint(p_ini, p_key.of<QString>(p_connection)));
        break;
    case ConnectionKey::Number: p_ini.setValue(qsKey, p_key.of<int>(p_connection)); break;
    case ConnectionKey::Flag: p_ini.setValue(qsKey, p_key.of<bool>(p_connection)); break;
    case ConnectionKey::Password:
        p_ini.setEncryptedValue(qsKey, decipheredText(p_key.of<QByteArray>(p_connection)));
        break;
    case ConnectionKey::DateTime:
        p_ini.setValue(qsKey, p_key.of<QDateTime>(p_connection).toString(Qt::ISODate));
        break;
    case ConnectionKey::List:
    case ConnectionKey::SecretList:
        saveList(p_ini, qsName, p_qsSuffix, p_key.of<QMap<QString, QString>>(p_connection),
                 p_key.kind == ConnectionKey::SecretList);
        break;
    }
}

std::unique_ptr<DatabaseConnectionSettings> loadConnection(const IniSettings &p_ini, int p_iIndex,
                                                           const QStringList &p_qslExtraKeys)
{
    const QString qsSuffix = keySuffix(p_iIndex);
    auto connection = std::make_unique<DatabaseConnectionSettings>();
    for (const ConnectionKey &key : s_connectionKeys)
        loadKey(p_ini, key, qsSuffix, *connection);
    for (const QString &qsName : p_qslExtraKeys) {
        bool bFound = false;
        const QString qsValue = p_ini.value(qsName + qsSuffix, &bFound);
        if (bFound)
            connection->m_qmExtraValues.insert(qsName, qsValue);
    }
    return connection;
}

QString columnText(const DatabaseConnectionSettings &p_connection, int p_iColumn)
{
    switch (p_iColumn) {
    case DatabaseSettingsModel::ConnectionNameColumn: return p_connection.m_qsConnectionName;
    case DatabaseSettingsModel::DbTypeColumn: return p_connection.m_qsDbType;
    case DatabaseSettingsModel::DbNameColumn: return p_connection.m_qsDbName;
    case DatabaseSettingsModel::HostColumn: return p_connection.m_qsHost;
    case DatabaseSettingsModel::UsernameColumn: return p_connection.m_qsUsername;
    default: return QString();
    }
}

QString *columnField(DatabaseConnectionSettings &p_connection, int p_iColumn)
{
    switch (p_iColumn) {
    case DatabaseSettingsModel::ConnectionNameColumn: return &p_connection.m_qsConnectionName;
    case DatabaseSettingsModel::DbTypeColumn: return &p_connection.m_qsDbType;
    case DatabaseSettingsModel::DbNameColumn: return &p_connection.m_qsDbName;
    case DatabaseSettingsModel::HostColumn: return &p_connection.m_qsHost;
    case DatabaseSettingsModel::UsernameColumn: return &p_connection.m_qsUsername;
    default: return nullptr;
    }
}

} // namespace

DatabaseSettingsModel::DatabaseSettingsModel(IniSettings *p_pIni, const QString &p_qsCountKey,
                                             const QStringList &p_qslExtraKeys, QObject *p_pParent)
    : QAbstractItemModel(p_pParent)
    , d_ptr(new DatabaseSettingsModelPrivate)
{
    Q_D(DatabaseSettingsModel);
    d->m_pIni = p_pIni;
    d->m_qsCountKey = p_qsCountKey;
    d->m_qslExtraKeys = p_qslExtraKeys;
}

DatabaseSettingsModel::~DatabaseSettingsModel() = default;

QModelIndex DatabaseSettingsModel::index(int p_iRow, int p_iColumn, const QModelIndex &p_parent) const
{
    return hasIndex(p_iRow, p_iColumn, p_parent) ? createIndex(p_iRow, p_iColumn) : QModelIndex();
}

QModelIndex DatabaseSettingsModel::parent(const QModelIndex &) const
{
    return QModelIndex();
}

int DatabaseSettingsModel::rowCount(const QModelIndex &p_parent) const
{
    Q_D(const DatabaseSettingsModel);
    return p_parent.isValid() ? 0 : int(d->m_connections.size());
}

int DatabaseSettingsModel::columnCount(const QModelIndex &p_parent) const
{
    return p_parent.isValid() ? 0 : ColumnCount;
}

QVariant DatabaseSettingsModel::data(const QModelIndex &p_index, int p_iRole) const
{
    const DatabaseConnectionSettings *pConnection = connection(p_index.row());
    if (!p_index.isValid() || !pConnection || (p_iRole != Qt::DisplayRole && p_iRole != Qt::EditRole))
        return QVariant();
    return columnText(*pConnection, p_index.column());
}

bool DatabaseSettingsModel::setData(const QModelIndex &p_index, const QVariant &p_value, int p_iRole)
{
    Q_D(DatabaseSettingsModel);
    if (!p_index.isValid() || p_iRole != Qt::EditRole || !connection(p_index.row()))
        return false;
    QString *pField = columnField(*d->m_connections[p_index.row()], p_index.column());
    if (!pField)
        return false;
    *pField = p_value.toString();
    emit dataChanged(p_index, p_index, { Qt::DisplayRole, Qt::EditRole });
    emit settingsChanged();
    return true;
}

Qt::ItemFlags DatabaseSettingsModel::flags(const QModelIndex &p_index) const
{
    if (!p_index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable | Qt::ItemNeverHasChildren;
}

QVariant DatabaseSettingsModel::headerData(int p_iSection, Qt::Orientation p_orientation, int p_iRole) const
{
    if (p_orientation != Qt::Horizontal || p_iRole != Qt::DisplayRole)
        return QVariant();
    switch (p_iSection) {
    case ConnectionNameColumn: return tr("Connection");
    case DbTypeColumn: return tr("Database type");
    case DbNameColumn: return tr("Database");
    case HostColumn: return tr("Host");
    case UsernameColumn: return tr("User");
    default: return QVariant();
    }
}

void DatabaseSettingsModel::appendConnection(const DatabaseConnectionSettings &p_connection)
{
    insertConnection(std::make_unique<DatabaseConnectionSettings>(p_connection));
    emit newConnection(rowCount() - 1);
}

const DatabaseConnectionSettings *DatabaseSettingsModel::connection(int p_iRow) const
{
    Q_D(const DatabaseSettingsModel);
    if (p_iRow < 0 || p_iRow >= rowCount())
        return nullptr;
    return d->m_connections[p_iRow].get();
}

void DatabaseSettingsModel::saveConnection(const DatabaseConnectionSettings &p_connection, IniSettings *p_pIni,
                                           int p_iIndex, const QStringList &p_qslExtraKeys) const
{
    const QString qsSuffix = keySuffix(p_iIndex);
    IniSettings &ini = *p_pIni;
    for (const ConnectionKey &key : s_connectionKeys)
        saveKey(ini, key, qsSuffix, p_connection);
    for (const QString &qsName : p_qslExtraKeys)
        ini.setValue(qsName + qsSuffix, p_connection.m_qmExtraValues.value(qsName));
}

QString DatabaseSettingsModel::defaultEndpoint(const QString &p_qsEnvironment)
{
    for (const DefaultEndpoint &endpoint : s_defaultEndpoints) {
        if (p_qsEnvironment == QLatin1String(endpoint.pEnvironment))
            return QLatin1String(endpoint.pUrl);
    }
    return QString();
}

void DatabaseSettingsModel::load()
{
    Q_D(DatabaseSettingsModel);
    qDebug() << "DatabaseSettingsModel::load(): begin";
    beginResetModel();
    d->m_bResetting = true;
    deleteConnections();
    if (d->m_pIni)
        loadFromSettings(d->m_pIni);
    d->m_bResetting = false;
    endResetModel();
    qDebug() << "DatabaseSettingsModel::load(): end";
}

void DatabaseSettingsModel::loadFromFile(const QString &p_qsIniFile)
{
    IniSettings ini;
    if (!ini.readFromFile(p_qsIniFile, false)) {
        qWarning() << "DatabaseSettingsModel::loadFromFile(): cannot read" << p_qsIniFile;
        return;
    }
    loadFromSettings(&ini);
}

void DatabaseSettingsModel::save()
{
    Q_D(DatabaseSettingsModel);
    save(d->m_pIni);
}

void DatabaseSettingsModel::save(IniSettings *p_pIni)
{
    Q_D(DatabaseSettingsModel);
    if (!p_pIni) {
        qWarning() << "DatabaseSettingsModel::save(): null ini";
        return;
    }
    qDebug() << "DatabaseSettingsModel::save(): begin";
    const int iCount = rowCount();
    p_pIni->setValue(d->m_qsCountKey, iCount);
    qDebug() << "DatabaseSettingsModel::save(): m_bPasswordEncrypted=" << d->m_bPasswordEncrypted;
    for (int i = 0; i < iCount; ++i) {
        qDebug() << "DatabaseSettingsModel::save(): next i=" << i;
        saveConnection(*d->m_connections[i], p_pIni, i, d->m_qslExtraKeys);
    }
    qDebug() << "DatabaseSettingsModel::save(): end";
}

void DatabaseSettingsModel::clear()
{
    Q_D(DatabaseSettingsModel);
    if (d->m_bResetting) {
        deleteConnections();
        return;
    }
    beginResetModel();
    deleteConnections();
    endResetModel();
}

void DatabaseSettingsModel::loadFromSettings(IniSettings *p_pIni)
{
    Q_D(DatabaseSettingsModel);
    if (!p_pIni)
        return;
    const int iCount = loadCount(*p_pIni, d->m_qsCountKey);
    int iIndex = 0;
    for (; iIndex < iCount; ++iIndex) {
        if (!hasConnection(*p_pIni, iIndex)) {
            qWarning() << "DatabaseSettingsModel::loadFromSettings():" << d->m_qsCountKey << "is" << iCount
                       << "but connection" << iIndex + 1 << "is missing";
            return;
        }
        insertConnection(loadConnection(*p_pIni, iIndex, d->m_qslExtraKeys));
    }
    if (hasConnection(*p_pIni, iIndex))
        qWarning() << "DatabaseSettingsModel::loadFromSettings(): connections after number" << iIndex << "ignored";
}

void DatabaseSettingsModel::insertConnection(std::unique_ptr<DatabaseConnectionSettings> p_connection)
{
    Q_D(DatabaseSettingsModel);
    const int iRow = rowCount();
    if (!d->m_bResetting)
        beginInsertRows(QModelIndex(), iRow, iRow);
    d->m_connections.push_back(std::move(p_connection));
    if (!d->m_bResetting)
        endInsertRows();
}

void DatabaseSettingsModel::deleteConnections()
{
    Q_D(DatabaseSettingsModel);
    d->m_connections.clear();
}
