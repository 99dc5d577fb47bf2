// A shared library that links the server API but carries no package information.
#include "KelvoServerAPI.Services.h"

bool NotAPackageLoggingEnabled() { return KelvoLoggingEnabled(); }
