// Build step of the Debian package: writes the units that `install` would write for the program at the given
// path, without install's mark, so the package ships the very same units.
//   zelto-unit-file <program path> <output folder>
// writes <output folder>/zelto.socket, zelto-profiling.socket and zelto.service.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "cmd/zelto-service/unit_file.h"

namespace {

bool WriteUnit(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "cannot write " << path.string() << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zelto-unit-file <program path> <output folder>\n";
    return 2;
  }
  const zelto::cmd::ServiceDescription& service = zelto::cmd::ZeltoService();
  const auto units = zelto::cmd::RenderUnitFiles(service, argv[1], zelto::cmd::UnitWriter::kPackage);
  if (!units.ok()) {
    std::cerr << units.error().Message() << "\n";
    return 1;
  }
  const std::filesystem::path folder = argv[2];
  const bool written =
      WriteUnit(folder / zelto::cmd::SocketUnitName(service), units->socket) &&
      WriteUnit(folder / zelto::cmd::ProfilingSocketUnitName(service), units->profiling_socket) &&
      WriteUnit(folder / zelto::cmd::UnitName(service), units->service);
  return written ? 0 : 1;
}
