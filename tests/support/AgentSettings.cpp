/*
 * Writes the test settings as two INI files below a config directory, one for each application
 * name that Product gives, both inside the organisation's folder. writeStore builds the path,
 * empties the file, stores each valid value and syncs it. writeAgentSettings writes the sync
 * application's file first and writes the workstation file only if that succeeded.
 */
#include "AgentSettings.h"

#include "common/ProductInfo.h"

#include <QDir>
#include <QSettings>

namespace {

bool writeStore(const QString& configDir, const char* application,
                const QList<QPair<const char*, QVariant>>& values) {
    const QString folder = configDir + QLatin1Char('/') + QLatin1String(Product::organisation);
    if (!QDir().mkpath(folder))
        return false;
    QSettings store(folder + QLatin1Char('/') + QLatin1String(application) + QStringLiteral(".conf"),
                    QSettings::IniFormat);
    // Clearing first drops keys left by an earlier test, so a settings object with invalid fields
    // yields a file without those keys.
    store.clear();
    for (const auto& value : values) {
        if (value.second.isValid())
            store.setValue(QLatin1String(value.first), value.second);
    }
    store.sync();
    return store.status() == QSettings::NoError;
}

} // namespace

bool writeAgentSettings(const QString& configDir, const AgentSettings& s) {
    return writeStore(configDir, Product::syncApplication,
                      {{"Host", s.host},
                       {"BasePath", s.basePath},
                       {"Interval", s.interval},
                       {"RequestTimeout", s.requestTimeout},
                       {"AlertAfterMinutes", s.alertAfterMinutes},
                       {"ResumableAboveMiB", s.resumableAboveMiB},
                       {"MaxUploadKiBps", s.maxUploadKiBps}}) &&
           writeStore(configDir, Product::workstationApplication,
                      {{"DBPath", s.dbPath}, {"SettingKey", s.settingKey}, {"DataPath", s.dataPath}});
}
