#ifndef COMMON4_DATABASESETTINGSMODEL_H
#define COMMON4_DATABASESETTINGSMODEL_H

#include <QAbstractItemModel>
#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QScopedPointer>
#include <QString>
#include <QStringList>

#include <memory>

class IniSettings;
class DatabaseSettingsModelPrivate;

// One saved database connection. Each field is written under the ini key of its name; the
// passwords are held as settings-cipher output under the default key, never as plain text.
struct DatabaseConnectionSettings
{
    int m_iConnectionStatus = 0;
    QString m_qsConnectionName;
    QString m_qsConnectionId;
    QString m_qsDbType;
    QString m_qsDbConnectType;
    QString m_qsDbName;
    QString m_qsUsername;
    QByteArray m_qbaPassword;
    QString m_qsHost;          // as typed, with the host escapes of connection URLs
    int m_iPort = 0;
    bool m_bUseProxy = false;
    QString m_qsProxyMode;
    QString m_qsProxyConnection;
    QString m_qsProxyHost;
    int m_iProxyPort = 0;
    QByteArray m_qbaProxyPassword;
    QString m_qsProxyProtocol;
    QString m_qsProxyPath;
    QString m_qsProxyServerCert;
    QString m_qsEndpoint;      // "production", "test", "devel" or a URL of the web service
    QString m_qsDbPath;
    QString m_qsConnectionType;
    QString m_qsScannerRoomSeparateConnection;
    QString m_qsConnectionAddedBy;
    QDateTime m_dtConnectionAddedTS;
    QMap<QString, QString> m_qmValues;
    QMap<QString, QString> m_qmPasswordValues;
    QMap<QString, QString> m_qmDbParams;
    QMap<QString, QString> m_qmPasswordDbParams;
    QMap<QString, QString> m_qmExtraValues;   // by extra key name
};

// The saved database connections, one row each, and the writer and reader of their ini keys:
// the first connection's keys have no suffix, the others the connection's number ("2", "3", ...).
// The model keeps no file: it fills an IniSettings store and loads from one.
class DatabaseSettingsModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    enum Column { ConnectionNameColumn, DbTypeColumn, DbNameColumn, HostColumn, UsernameColumn, ColumnCount };

    // p_pIni (not owned, may be null) is the store of load() and save(); p_qsCountKey holds the
    // number of connections; p_qslExtraKeys name further per-connection settings.
    DatabaseSettingsModel(IniSettings *p_pIni, const QString &p_qsCountKey, const QStringList &p_qslExtraKeys,
                          QObject *p_pParent = nullptr);
    ~DatabaseSettingsModel() override;

    QModelIndex index(int p_iRow, int p_iColumn, const QModelIndex &p_parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &p_index) const override;
    int rowCount(const QModelIndex &p_parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &p_parent = QModelIndex()) const override;
    // Display and edit roles of the five columns; no password is ever given out.
    QVariant data(const QModelIndex &p_index, int p_iRole = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &p_index, const QVariant &p_value, int p_iRole = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &p_index) const override;
    QVariant headerData(int p_iSection, Qt::Orientation p_orientation, int p_iRole = Qt::DisplayRole) const override;

    // Adds a copy of the record as the last row and emits newConnection with its row.
    void appendConnection(const DatabaseConnectionSettings &p_connection);
    // The record of a row; null outside the rows.
    const DatabaseConnectionSettings *connection(int p_iRow) const;

    // Writes one connection's keys into the store, with the suffix of index p_iIndex.
    void saveConnection(const DatabaseConnectionSettings &p_connection, IniSettings *p_pIni, int p_iIndex,
                        const QStringList &p_qslExtraKeys) const;

    // The built-in web-service base URL of "production", "test" or "devel"; empty for others.
    static QString defaultEndpoint(const QString &p_qsEnvironment);

signals:
    void settingsChanged();
    void newConnection(int p_iRow);

public slots:
    void load();
    // Adds the connections of that file to the ones held.
    void loadFromFile(const QString &p_qsIniFile);
    void save();
    void save(IniSettings *p_pIni);
    void clear();

protected:
    // Appends the connections that the store holds under the keys saveConnection writes.
    virtual void loadFromSettings(IniSettings *p_pIni);

private:
    void insertConnection(std::unique_ptr<DatabaseConnectionSettings> p_connection);
    void deleteConnections();

    Q_DECLARE_PRIVATE(DatabaseSettingsModel)
    Q_DISABLE_COPY(DatabaseSettingsModel)
    const QScopedPointer<DatabaseSettingsModelPrivate> d_ptr;
};

#endif
