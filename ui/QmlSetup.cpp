#include "ui/QmlSetup.h"

#include <QIcon>
#include <QQmlContext>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVariant>
#include <QtQml>

namespace Ui {

void registerQmlTypes() {
    qmlRegisterType<QSystemTrayIcon>("QSystemTrayIcon", 1, 0, "QSystemTrayIcon");
    qRegisterMetaType<QSystemTrayIcon::ActivationReason>("ActivationReason");
    // The activated() signal names its argument with the class scope, and the enumeration is not
    // a Q_ENUM: QML resolves the argument only under that full name. Without it the handler's
    // reason is undefined and a right click toggles the window instead of opening the menu.
    qRegisterMetaType<QSystemTrayIcon::ActivationReason>("QSystemTrayIcon::ActivationReason");
}

void setRootContext(QQmlContext* context, QObject* syncManager) {
    context->setContextProperty(QStringLiteral("SyncManager"), syncManager);
    context->setContextProperty(QStringLiteral("iconActive"),
                                QVariant::fromValue(QIcon(QStringLiteral(":/active_state.png"))));
    context->setContextProperty(QStringLiteral("iconExit"),
                                QVariant::fromValue(QIcon(QStringLiteral(":/exiting_state.png"))));
    context->setContextProperty(QStringLiteral("iconIdle"),
                                QVariant::fromValue(QIcon(QStringLiteral(":/idle_state.png"))));
    context->setContextProperty(QStringLiteral("iconPause"),
                                QVariant::fromValue(QIcon(QStringLiteral(":/pause_state.png"))));
    context->setContextProperty(QStringLiteral("iconPausing"),
                                QVariant::fromValue(QIcon(QStringLiteral(":/pausing_state.png"))));
    context->setContextProperty(QStringLiteral("iconAttention"),
                                QVariant::fromValue(QIcon(QStringLiteral(":/attention_state.png"))));
}

void setActivityLogFolder(QQmlContext* context, const QString& folder) {
    context->setContextProperty(QStringLiteral("activityLogFolder"), QUrl::fromLocalFile(folder));
}

} // namespace Ui
