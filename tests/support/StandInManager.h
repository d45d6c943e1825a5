#pragma once

#include "support/StatusStandIn.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// Stands in for the synchronisation manager wherever the window description is loaded without
// one: it has the manager's status side (StatusStandIn), its notification signals and the slots
// the window may call. Each call is
// recorded in `calls` by the slot's name, followed by what `context` returns when it is set (the
// window's state at that moment, for instance). With `answers` set, a call is answered the way
// the manager answers it while idle; otherwise nothing is emitted back.
class StandInManager : public StatusStandIn {
    Q_OBJECT
public:
    QStringList calls;
    bool answers = false;
    std::function<QString()> context;

signals:
    void logUpdate(QString text);
    void wkfPatientRead();
    void wkfUpdateDate(QString setting_id);
    void wkfPatientWrite();
    void wkfSessionWrite();
    void allDoneSignal();
    void activeUpdate();
    void exitUpdate();
    void pauseUpdate();
    void pausingUpdate();
    void idleUpdate();

public slots:
    void pollingSync() { record("pollingSync"); }
    void PauseSync() {
        record("PauseSync");
        if (answers) {
            emit pausingUpdate();
            emit pauseUpdate();
        }
    }
    void ActiveSync() {
        record("ActiveSync");
        if (answers)
            emit idleUpdate();
    }
    void ExitSync() {
        record("ExitSync");
        if (answers)
            emit exitUpdate();
    }

private:
    void record(const char* slot) {
        const QString name = QLatin1String(slot);
        calls << (context ? name + QLatin1Char(' ') + context() : name);
    }
};
