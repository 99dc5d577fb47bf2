// Extension packages: shared libraries that register resources when the server loads them.
//
// A package is made of units; each unit may have a registration entry point, which the server
// calls once the library is loaded, in unit order. Write a unit as
//
//   KELVO_PACKAGE_UNIT("Demo.Hello") {
//     TResourceDefinition hello("Hello");
//     hello.Get("Get", "", [](TEndpointContext&, TEndpointRequest&, TEndpointResponse& response) { ... });
//     RegisterResource(hello);
//   }
//
// and list a unit that registers nothing with KELVO_PACKAGE_CONTAINS("Demo.Helpers"). The server
// finds the units through the package's information block (the one exported C function
// `KelvoPackageInfo`), which these macros fill; a package author never names an entry point.
// Link the package with RPATH `$ORIGIN`, so libraries placed beside it are found.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "KelvoServerAPI.PackageInfo.h"

namespace KelvoPackage {

// The units of the package being built. Hidden, so that every package keeps its own list even
// when several are loaded into one process.
class __attribute__((visibility("hidden"))) TUnitList {
 public:
  static TUnitList& Instance() {
    static TUnitList list;
    return list;
  }
  void Add(const char* unit_name, TKelvoPackageRegisterProc proc) {
    FUnits.push_back(unit_name);
    if (proc) {
      // A deque keeps the names where they are, so the entry points may point into them.
      FNames.push_back(KelvoEntryPointName(unit_name));
      FEntryPoints.push_back({FNames.back().c_str(), proc});
    }
    FInfo = {KELVO_PACKAGE_INFO_VERSION, FUnits.size(), FUnits.data(), FEntryPoints.size(), FEntryPoints.data()};
  }
  const TKelvoPackageInfo* Info() const { return &FInfo; }

 private:
  std::vector<const char*> FUnits;
  std::deque<std::string> FNames;
  std::vector<TKelvoPackageEntryPoint> FEntryPoints;
  TKelvoPackageInfo FInfo{KELVO_PACKAGE_INFO_VERSION, 0, nullptr, 0, nullptr};
};

struct __attribute__((visibility("hidden"))) TUnitRegistrar {
  TUnitRegistrar(const char* unit_name, TKelvoPackageRegisterProc proc) { TUnitList::Instance().Add(unit_name, proc); }
};

}  // namespace KelvoPackage

// Emitted in every unit of a package that includes this header and merged into one by the
// linker; the server looks it up by name.
extern "C" __attribute__((visibility("default"), used)) inline const TKelvoPackageInfo* KelvoPackageInfo() {
  return KelvoPackage::TUnitList::Instance().Info();
}

#define KELVO_PACKAGE_CONCAT2(a, b) a##b
#define KELVO_PACKAGE_CONCAT(a, b) KELVO_PACKAGE_CONCAT2(a, b)

/// A unit with a registration entry point; the block that follows is its body.
#define KELVO_PACKAGE_UNIT(unit_name)                                                              \
  static void KELVO_PACKAGE_CONCAT(KelvoPackageUnitRegister_, __LINE__)();                         \
  static const KelvoPackage::TUnitRegistrar KELVO_PACKAGE_CONCAT(KelvoPackageUnitRegistrar_, __LINE__)( \
      unit_name, &KELVO_PACKAGE_CONCAT(KelvoPackageUnitRegister_, __LINE__));                      \
  static void KELVO_PACKAGE_CONCAT(KelvoPackageUnitRegister_, __LINE__)()

/// A unit without a registration entry point.
#define KELVO_PACKAGE_CONTAINS(unit_name)                                                          \
  static const KelvoPackage::TUnitRegistrar KELVO_PACKAGE_CONCAT(KelvoPackageUnitRegistrar_, __LINE__)( \
      unit_name, nullptr)
