// formconvert: turns a textual form into the binary component stream, or a stream back into text.
//
//   formconvert login.txt login.bin        text (or binary) -> binary
//   formconvert --to-text login.bin -      binary (or text) -> text on standard output
//
// Either file may be "-" for standard input or output. Exit status: 0 done, 1 unreadable input,
// 2 wrong usage.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "FormText.h"

namespace {

int Usage() {
  std::cerr << "usage: formconvert [--to-text] INPUT OUTPUT   (\"-\" for standard input or output)\n";
  return 2;
}

bool ReadAll(const std::string& name, std::string& contents) {
  if (name == "-") {
    contents.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream file(name, std::ios::binary);
  if (!file) return false;
  std::ostringstream buffer;
  buffer << file.rdbuf();
  contents = buffer.str();
  return true;
}

bool WriteAll(const std::string& name, const std::string& contents) {
  if (name == "-") {
    std::cout.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return static_cast<bool>(std::cout.flush());
  }
  std::ofstream file(name, std::ios::binary | std::ios::trunc);
  file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return static_cast<bool>(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
  bool to_text = false;
  int first = 1;
  if (argc > 1 && std::string(argv[1]) == "--to-text") {
    to_text = true;
    first = 2;
  }
  if (argc - first != 2) return Usage();
  const std::string input = argv[first], output = argv[first + 1];

  std::string contents;
  if (!ReadAll(input, contents)) {
    std::cerr << "formconvert: cannot read " << input << "\n";
    return 1;
  }
  std::string converted;
  try {
    converted = to_text ? WriteFormText(ParseFormFile(contents)) : FormFileToStream(contents);
  } catch (const std::exception& e) {
    std::cerr << "formconvert: " << input << ": " << e.what() << "\n";
    return 1;
  }
  if (!WriteAll(output, converted)) {
    std::cerr << "formconvert: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
