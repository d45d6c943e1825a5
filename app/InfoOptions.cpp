#include "app/InfoOptions.h"

#include "common/ProductInfo.h"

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
    "  -v, --version   mostra la versione ed esce\n";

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
    }
    return -1;
}

} // namespace App
