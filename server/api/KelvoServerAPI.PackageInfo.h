// The information block of an extension package: what the server reads from a loaded package
// library. Package authors use KelvoServerAPI.Package.h, which fills it.
#pragma once

#include <cstddef>
#include <string>

extern "C" {

/// Layout version of TKelvoPackageInfo; the server refuses blocks of another version.
#define KELVO_PACKAGE_INFO_VERSION 1

typedef void (*TKelvoPackageRegisterProc)(void);

struct TKelvoPackageEntryPoint {
  const char* FName;  // the entry-point name built from the unit name (KelvoEntryPointName)
  TKelvoPackageRegisterProc FProc;
};

/// The information block of a package. Owned by the package; valid while it is loaded.
struct TKelvoPackageInfo {
  unsigned FVersion;
  size_t FUnitCount;
  const char* const* FUnits;
  size_t FEntryPointCount;
  const TKelvoPackageEntryPoint* FEntryPoints;
};

/// The exported name of the information block function.
#define KELVO_PACKAGE_INFO_SYMBOL "KelvoPackageInfo"
typedef const TKelvoPackageInfo* (*TKelvoPackageInfoFunc)(void);
}

/// The registration entry-point name of a unit: "Demo.My_resource" -> "_ZN16Demo@My_Resource8RegisterEv",
/// "myunit" -> "_ZN6Myunit8RegisterEv".
std::string KelvoEntryPointName(const std::string& unit_name);

