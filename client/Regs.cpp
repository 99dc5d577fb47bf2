/*
 * Adds two non-visual classes to a class registry, either the one passed in or the global one.
 */
#include "Regs.h"

#include "ComponentClasses.h"

void RegisterPreviewClasses(TClassRegistry& registry) {
  RegisterNonVisualClass(registry, "TImageList");
  RegisterNonVisualClass(registry, "TStyleBook");
}

void RegisterPreviewClasses() { RegisterPreviewClasses(TClassRegistry::Global()); }
