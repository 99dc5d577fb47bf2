/*
 * Supplies the greeting string that the package's Hello resource returns.
 */
#include "PackageHelper.h"

std::string PackageHelperGreeting() { return "from a package"; }
