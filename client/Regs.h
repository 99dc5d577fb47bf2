// Classes the preview registers on top of the standard visual ones, so that forms which hold an
// image list or a style book can be rebuilt.
#pragma once

class TClassRegistry;

void RegisterPreviewClasses(TClassRegistry& registry);
// Registers them with the global registry; once per process, at start-up.
void RegisterPreviewClasses();
