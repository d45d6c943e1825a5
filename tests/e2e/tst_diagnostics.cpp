// What the real agent writes to its standard output and error during a full synchronisation cycle:
// nothing of its own by default, and with every diagnostic category turned on still no patient's
// data. The agent runs on the offscreen platform against the reference cloud.

#include "WorkstationDb.h"
#include "support/CloudProcess.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Every patient field of the workstation database, after the cycle (so the downloaded patients
// are there too), as it could appear in a diagnostic: texts, and birth dates as the ISO dates the
// agent sends. Values too short to be told apart from other text (a sex, an empty phone) are left
// out.
QStringList patientFields(const QString& databasePath) {
    WorkstationDb db(databasePath);
    QStringList fields;
    const auto rows = db.rows(QStringLiteral("SELECT name, surname, fiscalcode, phone, email, birthplace, "
                                             "note, pacemaker, birthdate FROM Patients"));
    for (const QVariantList& row : rows) {
        for (int i = 0; i < 8; ++i) {
            const QString text = row.at(i).toString().trimmed();
            if (text.size() >= 4)
                fields << text;
        }
        fields
            << QDateTime::fromSecsSinceEpoch(row.at(8).toLongLong(), Qt::UTC).toString(Qt::ISODate).left(10);
    }
    return fields;
}

} // namespace

class TestDiagnostics : public QObject {
    Q_OBJECT
private slots:
    void fullCycleOutput_data();
    void fullCycleOutput();
};

void TestDiagnostics::fullCycleOutput_data() {
    QTest::addColumn<QString>("rules");
    QTest::addColumn<bool>("diagnostics");
    QTest::newRow("default") << QString() << false;
    QTest::newRow("every category on") << QStringLiteral("tavo.*.debug=true") << true;
    QTest::newRow("everything on") << QStringLiteral("*.debug=true") << true;
}

void TestDiagnostics::fullCycleOutput() {
    QFETCH(QString, rules);
    QFETCH(bool, diagnostics);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    CloudProcess cloud;
    QVERIFY(cloud.start());
    // Patients changed on the cloud: the download's reply bodies carry them.
    QVERIFY(cloud.seedPatients(QJsonArray{
        QJsonObject{{"fiscalcode", "BNCLRA85M41F205X"},
                    {"name", "Laurina"},
                    {"surname", "Bianchetti"},
                    {"gender", "F"},
                    {"birthdate", "1985-08-01"},
                    {"birthplace", "Vigevano"},
                    {"phone", "+39 347 7654321"},
                    {"notes", "Inviata dal cardiologo"}},
    }));
    QProcess ws;
    ws.setProcessChannelMode(QProcess::MergedChannels);
    ws.start(QStringLiteral(TAVO_WORKSTATION_EXE),
             {QStringLiteral("--dir"), root.filePath(QStringLiteral("ws")), QStringLiteral("--config-dir"),
              root.filePath(QStringLiteral("xdg")), QStringLiteral("--host"), cloud.host(),
              QStringLiteral("--base-path"), cloud.basePath(), QStringLiteral("--interval"),
              QStringLiteral("300"), QStringLiteral("--patients"), QStringLiteral("4"),
              QStringLiteral("--sessions"), QStringLiteral("1"), QStringLiteral("--open-sessions"),
              QStringLiteral("0"), QStringLiteral("--seconds"), QStringLiteral("2")});
    QVERIFY(ws.waitForFinished(120000));
    QVERIFY2(ws.exitCode() == 0, ws.readAll().constData());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), root.filePath(QStringLiteral("xdg")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    // The guard is named through files in the temporary folder: one of our own.
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("tmp")));
    env.insert(QStringLiteral("TMPDIR"), root.filePath(QStringLiteral("tmp")));
    if (rules.isEmpty())
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
    else
        env.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
    QProcess agent;
    agent.setProcessEnvironment(env);
    agent.setProcessChannelMode(QProcess::MergedChannels);
    const QString outputPath = root.filePath(QStringLiteral("agent.out"));
    agent.setStandardOutputFile(outputPath);
    agent.start(QStringLiteral(TAVO_SYNC_EXE), QStringList());
    QVERIFY(agent.waitForStarted(10000));
    const QString logPath = root.filePath(QStringLiteral("data/R.A.R.U.Dodaridevaz/TavoSync/activity.log"));
    QTRY_VERIFY2_WITH_TIMEOUT(readText(logPath).contains(QStringLiteral("Sincronizzato [STATO: IDLE]")) ||
                                  agent.state() == QProcess::NotRunning,
                              qPrintable(readText(outputPath)), 60000);
    agent.terminate();
    QVERIFY(agent.waitForFinished(30000));
    const QString log = readText(logPath);
    const QString output = readText(outputPath);
    QVERIFY2(log.contains(QStringLiteral("Sincronizzato [STATO: IDLE]")), qPrintable(log + output));
    // The cycle did carry patients both ways.
    QVERIFY2(log.contains(QStringLiteral("Pazienti scaricati: 1")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("Pazienti caricati: 4")), qPrintable(log));

    const QStringList fields = patientFields(root.filePath(QStringLiteral("ws/TavoWKS.db")));
    QVERIFY(fields.contains(QStringLiteral("Bianchetti")));
    QVERIFY(fields.size() > 20);
    for (const QString& field : fields)
        QVERIFY2(!output.contains(field), qPrintable(QStringLiteral("\"%1\" in:\n%2").arg(field, output)));

    // The agent's own diagnostics appear only when asked for.
    for (const QString& line : {QStringLiteral("[DB] loaded file"), QStringLiteral("RICEVUTO START READ"),
                                QStringLiteral("POST MULTIPART")})
        QVERIFY2(output.contains(line) == diagnostics, qPrintable(line + QStringLiteral(" in:\n") + output));
}

QTEST_GUILESS_MAIN(TestDiagnostics)
#include "tst_diagnostics.moc"
