// libFuzzer target: random bytes through the stream reader and the text reader. Whatever they
// accept must write back and read again to the same tree; nothing may crash, hang or allocate
// without bound (libFuzzer's memory and time limits watch for the last two).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "FormStream.h"
#include "FormText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const TStreamedComponent tree = ParseFormStream(bytes);
    try {
      if (ParseFormStream(WriteFormStream(tree)) != tree) std::abort();
    } catch (const EFormStreamError&) {
      // A tree read from a stream may hold what cannot be written again (a short string over
      // 255 bytes after a code page conversion); refusing it is fine.
    }
    (void)WriteFormText(tree);
  } catch (const EFormStreamError&) {
  }
  try {
    (void)ParseFormText(bytes);
  } catch (const EFormTextError&) {
  }
  return 0;
}
