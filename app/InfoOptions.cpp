#include "app/InfoOptions.h"

#include "client/HttpRequestWorker.h"
#include "common/ProductInfo.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <cstring>

namespace App {

namespace {

const char* const helpText =
    "Uso: tavo-sync [opzioni]\n"
    "\n"
    "Agente di sincronizzazione della workstation TAVO: resta nell'area di notifica e, a ogni\n"
    "intervallo, invia al cloud i pazienti e le registrazioni della workstation e scarica i\n"
    "pazienti modificati sul cloud. Le impostazioni sono lette dalle impostazioni di sistema\n"
    "dell'organizzazione \"R.A.R.U.Dodaridevaz\" (applicazioni \"TavoWKS\" e \"TavoSync\").\n"
    "\n"
    "Opzioni:\n"
    "  -h, --help      mostra questo testo ed esce\n"
    "  -v, --version   mostra la versione ed esce\n"
    "  --credentials   mostra il nome utente che questo eseguibile invia al cloud ed esce\n"
    "                  (la password non viene mai mostrata)\n";

// The cloud account of this installation: the user name is the MD5 digest of the executable and
// the password its SHA-1 digest, which is never printed. Both change with every new executable
// (a rebuild, the package's stripped copy, an upgrade), so an administrator asks the installed one.
int printCredentials(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QString executable = QCoreApplication::applicationFilePath();
    const QString user = HttpRequestWorker::cloudUserName(executable);
    if (user.isEmpty()) {
        QTextStream(stderr) << "tavo-sync: cannot read " << executable << "\n";
        return 1;
    }
    QTextStream(stdout) << "executable: " << executable << "\nuser name: " << user << "\n";
    return 0;
}

} // namespace

int answerInfoOptions(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(helpText, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
            std::printf("%s\n", Product::displayName);
            return 0;
        }
        if (std::strcmp(argv[i], "--credentials") == 0)
            return printCredentials(argc, argv);
    }
    return -1;
}

} // namespace App
