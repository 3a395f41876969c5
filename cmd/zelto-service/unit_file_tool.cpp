// Build step of the Debian package: writes the unit text that `install` would write for the program at the
// given path, so the package ships the very same unit.
//   zelto-unit-file <program path> <output file>
#include <fstream>
#include <iostream>

#include "cmd/zelto-service/unit_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zelto-unit-file <program path> <output file>\n";
    return 2;
  }
  const auto text = zelto::cmd::RenderUnitFile(zelto::cmd::ZeltoService(), argv[1]);
  if (!text.ok()) {
    std::cerr << text.error().Message() << "\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << *text;
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
