// A library the good test package needs, found beside it through the package's RPATH.
#pragma once

#include <string>

std::string PackageHelperGreeting();
