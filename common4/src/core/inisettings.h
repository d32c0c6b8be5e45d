#ifndef COMMON4_INISETTINGS_H
#define COMMON4_INISETTINGS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class IniSettingsPrivate;

// Key/value settings read from ini files: "#include(file)" lines, "#" comments, values continued
// by a trailing "\", the variables $KOVDIR and $TMPDIR, whole files and single values enciphered
// through process-wide hooks. Values set here stay in memory; nothing is written back.
class IniSettings
{
public:
    // Data and key material in, bytes out; an empty key selects the cipher's default key.
    typedef QByteArray (*CryptFunction)(const QByteArray &p_qbaData, const QByteArray &p_qbaKey);

    IniSettings();
    virtual ~IniSettings();
    IniSettings(const IniSettings &) = delete;
    IniSettings &operator=(const IniSettings &) = delete;

    // The process-wide store, created on the first call.
    static IniSettings *instance();
    static void setCryptFunctions(CryptFunction p_fpEncrypt, CryptFunction p_fpDecrypt);

    bool readFromFile(const QString &p_qsFileName, bool p_bSkipIncludes);
    bool readFile(const QString &p_qsFileName, QByteArray &p_qbaContent);
    bool parse(const QByteArray &p_qbaContent, bool p_bSkipIncludes);

    QString value(const QString &p_qsKey, bool *p_pbFound = nullptr) const;
    // Every key held, in key order: what a caller needs to write the settings out.
    QStringList keys() const;
    // The stored value deciphered, or the stored text when it does not decipher.
    QString encryptedValue(const QString &p_qsKey, bool *p_pbFound = nullptr) const;
    void setValue(const QString &p_qsKey, const QString &p_qsValue);
    void setValue(const QString &p_qsKey, int p_iValue);
    void setValue(const QString &p_qsKey, bool p_bValue);
    // A string literal would silently pick the bool overload.
    void setValue(const QString &p_qsKey, const char *p_pValue) = delete;
    // Stores the enciphered value as Base64; false when it cannot be enciphered.
    bool setEncryptedValue(const QString &p_qsKey, const QString &p_qsValue);

    QString fileName() const;
    bool isLoaded() const;
    bool isModified() const;

private:
    void readInclude(const QString &p_qsFileName);

    static CryptFunction m_fpEncrypt;
    static CryptFunction m_fpDecrypt;
    static IniSettings *s_pInstance;

    std::unique_ptr<IniSettingsPrivate> d;
};

#endif
