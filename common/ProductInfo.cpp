/*
 * Defines the product texts the header declares: the window title and the settings-store keys.
 */
#include "common/ProductInfo.h"

namespace Product {
const char* const displayName = "TAVO Sync - Versione 1.0.0";
const char* const organisation = "R.A.R.U.Dodaridevaz";
const char* const syncApplication = "TavoSync";
const char* const workstationApplication = "TavoWKS";
} // namespace Product
