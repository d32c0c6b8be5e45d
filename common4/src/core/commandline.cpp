/*
 * Parses argv against a table of CommandLineOption records. Each value goes straight into the
 * record's target variable and, when a map is given, into the map under every name of the option.
 * parseCommandLineOptions walks the arguments left to right, strips the "/", "-" or "--" prefix,
 * looks up the rest with findOption, and lets store convert and assign the value. A default takes
 * over when a valued option is the last argument or is followed by another option. Rich and plain
 * usage texts are built from the same table, printUsage chooses a message box or a stream, and
 * both texts read g_qsArgv0, which each parse sets first.
 */
#include "commandline.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaType>
#include <QRegularExpression>

#include <cstdio>

// Set at the start of each parse; usage shown before any parse has an empty program name.
QString g_qsArgv0;

namespace {

QString joinedNames(const CommandLineOption &p_option)
{
    // Joined so that the leading "-" the usage forms write applies to each name: {"h","help"}
    // shows as "-h, -help".
    return p_option.names.join(QStringLiteral(", -"));
}

QString describe(const CommandLineOption &p_option, UsageTextProvider p_fpUsageText)
{
    // A provider's nonempty text fills %1 of the description; otherwise the description is shown
    // as written, placeholders included.
    if (p_fpUsageText) {
        const QString text = p_fpUsageText(p_option);
        if (!text.isEmpty())
            return p_option.description.arg(text);
    }
    return p_option.description;
}

const CommandLineOption *findOption(const CommandLineOptionList &p_options, const QString &p_qsName,
                                    Qt::CaseSensitivity p_caseSensitivity)
{
    for (const CommandLineOption &option : p_options) {
        // The first record in table order that has the name wins; separators never match.
        if (!option.names.isEmpty() && option.names.contains(p_qsName, p_caseSensitivity))
            return &option;
    }
    return nullptr;
}

} // namespace

bool CommandLineOption::hasDefault(const QVariantMap &p_defaults) const
{
    for (const QString &name : names) {
        if (p_defaults.contains(name))
            return true;
    }
    return false;
}

bool CommandLineOption::store(const QString &p_qsText, QVariantMap *p_pParsed, const QVariantMap *p_pDefaults) const
{
    QVariant value;
    // Defaults mode takes the value of the first name that has an entry. With no entry it returns
    // false and writes nothing.
    if (p_pDefaults) {
        for (const QString &name : names) {
            if (p_pDefaults->contains(name)) {
                value = p_pDefaults->value(name);
                break;
            }
        }
        if (!value.isValid())
            return false;
    } else if (type == QMetaType::Bool) {
        value = true;
    } else {
        value = p_qsText;
    }

    switch (type) {
    case QMetaType::Bool:
        *static_cast<bool *>(target) = value.toBool();
        break;
    case QMetaType::Int:
        *static_cast<int *>(target) = value.toString().toInt();
        break;
    case QMetaType::LongLong:
        *static_cast<qint64 *>(target) = value.toString().toLongLong();
        break;
    case QMetaType::Double:
        *static_cast<double *>(target) = value.toString().toDouble();
        break;
    case QMetaType::QString:
        *static_cast<QString *>(target) = value.toString();
        break;
    // Lists accumulate: each occurrence appends, and the map then receives the whole list so far.
    // For example, "-f a -f b" gives ["a","b"].
    case QMetaType::QStringList: {
        QStringList *list = static_cast<QStringList *>(target);
        list->append(value.toString());
        value = *list;
        break;
    }
    case QMetaType::UShort:
        *static_cast<quint16 *>(target) = value.toString().toUShort();
        break;
    // Other type ids write nothing to target but still record the value in the map and return
    // true.
    default:
        break;
    }

    if (p_pParsed) {
        // Every alias gets the same value, so a lookup by any name finds it.
        for (const QString &name : names)
            p_pParsed->insert(name, value);
    }
    return true;
}

bool parseCommandLine(int p_iArgc, char **p_ppArgv, const CommandLineOptionList &p_options,
                      Qt::CaseSensitivity p_caseSensitivity, UsageTextProvider p_fpUsageText, int p_iFlags,
                      QVariantMap *p_pParsed)
{
    // The plain form, with no accepted unknown names and no defaults.
    return parseCommandLineOptions(p_iArgc, p_ppArgv, p_options, QStringList(), QVariantMap(), p_caseSensitivity,
                                   p_fpUsageText, p_iFlags, p_pParsed);
}

bool parseCommandLineOptions(int p_iArgc, char **p_ppArgv, const CommandLineOptionList &p_options,
                             const QStringList &p_qslAcceptedUnknown, const QVariantMap &p_defaults,
                             Qt::CaseSensitivity p_caseSensitivity, UsageTextProvider p_fpUsageText, int p_iFlags,
                             QVariantMap *p_pParsed)
{
    g_qsArgv0 = p_iArgc > 0 ? QString::fromUtf8(p_ppArgv[0]) : QString();
    // Anchored over the whole argument, with greedy dashes: "--x", "-x" and "/x" all give the name
    // "x", and "-5" or "/tmp" also match as options.
    static const QRegularExpression prefix(QRegularExpression::anchoredPattern(QStringLiteral("(/|\\-{1,2})(.*)")),
                                           QRegularExpression::DotMatchesEverythingOption);
    const bool bContinueAfterError = p_iFlags & CommandLineFlagContinueAfterError;

    // Starts at 1 to skip the program path.
    for (int i = 1; i < p_iArgc; ++i) {
        const QString argument = QString::fromLocal8Bit(p_ppArgv[i]);
        const QRegularExpressionMatch match = prefix.match(argument);
        // An argument with no prefix is stray. It is reported only with ReportStray and, unless
        // ContinueAfterError is set, ends the parse.
        if (!match.hasMatch()) {
            if (p_iFlags & CommandLineFlagReportStray)
                printUsage(p_options, QStringLiteral("Unknown option %1 (options start with prefix -, -- or /)").arg(argument),
                           p_fpUsageText);
            if (!bContinueAfterError)
                return false;
            continue;
        }

        const QString name = match.captured(2);
        const CommandLineOption *option = findOption(p_options, name, p_caseSensitivity);
        if (!option) {
            // Accepted unknown names are skipped silently; a value after one is not consumed here,
            // and the next pass looks at it on its own.
            if (p_qslAcceptedUnknown.contains(name, p_caseSensitivity))
                continue;
            if (p_iFlags & CommandLineFlagReportUnknown)
                printUsage(p_options, QStringLiteral("Unknown option '%1'").arg(argument), nullptr);
            if (!bContinueAfterError)
                return false;
            continue;
        }

        // Type 0 marks a help option: the usage is shown, and the parse ends with false unless
        // ContinueAfterHelp is set.
        if (option->type == QMetaType::UnknownType) {
            printUsage(p_options, QString(), p_fpUsageText);
            if (p_iFlags & CommandLineFlagContinueAfterHelp)
                continue;
            return false;
        }

        if (option->type == QMetaType::Bool) {
            // A flag never takes the following argument.
            option->store(QString(), p_pParsed, nullptr);
            continue;
        }

        const bool bHasNext = i + 1 < p_iArgc;
        // The next argument is the value unless there is none, or the option has a default and the
        // next argument matches the prefix. Without a default, even "-5" is taken as the value.
        const bool bTakeDefault = !bHasNext
                || (option->hasDefault(p_defaults) && prefix.match(QString::fromLocal8Bit(p_ppArgv[i + 1])).hasMatch());
        if (!bTakeDefault) {
            ++i;
            option->store(QString::fromLocal8Bit(p_ppArgv[i]), p_pParsed, nullptr);
            continue;
        }
        // A missing value with no usable default always ends the parse, even with
        // ContinueAfterError.
        if (!option->store(QString(), p_pParsed, &p_defaults)) {
            if (p_iFlags & CommandLineFlagReportMissing)
                printUsage(p_options, QStringLiteral("Missing parameter for option ") + argument, p_fpUsageText);
            return false;
        }
    }
    return true;
}

QString usageRichText(const CommandLineOptionList &p_options, const QString &p_qsMessage,
                      UsageTextProvider p_fpUsageText)
{
    QString text;
    if (!p_qsMessage.isEmpty())
        text += QStringLiteral("<p>") + p_qsMessage.toHtmlEscaped() + QStringLiteral("</p>");
    text += QStringLiteral("<p>Usage: %1 &lt;options&gt;</p>").arg(g_qsArgv0.toHtmlEscaped());
    text += QStringLiteral("<table>");
    for (const CommandLineOption &option : p_options) {
        // A separator record becomes an empty table row.
        if (option.names.isEmpty()) {
            text += QStringLiteral("<tr><td></td><td></td><td></td></tr>");
            continue;
        }
        // Names and description are both HTML-escaped, so a "<" in a description displays
        // literally.
        text += QStringLiteral("<tr><td>-%1</td><td>:</td><td>%2</td></tr>")
                        .arg(joinedNames(option).toHtmlEscaped(), describe(option, p_fpUsageText).toHtmlEscaped());
    }
    text += QStringLiteral("</table>");
    return text;
}

QString usagePlainText(const CommandLineOptionList &p_options, const QString &p_qsMessage,
                       UsageTextProvider p_fpUsageText)
{
    QString text;
    if (!p_qsMessage.isEmpty())
        text += p_qsMessage + QStringLiteral("\n\n");
    text += QStringLiteral("Usage: %1 <options>\n").arg(g_qsArgv0);
    int width = 0;
    for (const CommandLineOption &option : p_options)
        width = qMax(width, joinedNames(option).size());
    text += QStringLiteral("Options:\n");
    for (const CommandLineOption &option : p_options) {
        if (option.names.isEmpty()) {
            text += QLatin1Char('\n');
            continue;
        }
        const QString names = joinedNames(option);
        // Pads so the colons line up: with width 8, names "h" get 8 spaces and the longest names
        // get 1.
        text += QStringLiteral(" -") + names + QString(qMax(1, width - names.size() + 1), QLatin1Char(' '))
                + QStringLiteral(": ") + describe(option, p_fpUsageText) + QLatin1Char('\n');
    }
    return text;
}

bool windowsCanBeShown()
{
    // Without a QApplication, for example under a plain QCoreApplication, no widget can be
    // created.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return false;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void printUsage(const CommandLineOptionList &p_options, const QString &p_qsMessage, UsageTextProvider p_fpUsageText)
{
    if (windowsCanBeShown()) {
        QMessageBox box(QMessageBox::Information, g_qsArgv0, usageRichText(p_options, p_qsMessage, p_fpUsageText),
                        QMessageBox::Ok);
        box.setTextFormat(Qt::RichText);
        // Modal: blocks until the user closes the box.
        box.exec();
        return;
    }
    // A GUI program without windows reports like any program that failed.
    FILE *stream = qobject_cast<QApplication *>(QCoreApplication::instance()) ? stderr : stdout;
    const QByteArray bytes = usagePlainText(p_options, p_qsMessage, p_fpUsageText).toLocal8Bit();
    // Written in the local 8-bit encoding and flushed, so the text appears even if the program
    // exits right after.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}
