// install-update <package>: installs a Zelto update package that the desktop program's updater downloaded
// (install_update.h). Started by the updater through pkexec; reports to the journal and standard error.
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <iostream>

#include "install_update.h"
#include "updater_key.h"

int main(int argc, char** argv) {
  using zelto::installer::InstallUpdate;
  auto report = [](int priority, const std::string& message) {
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", priority,
                    "SYSLOG_IDENTIFIER=zelto-install-update", nullptr);
    std::cerr << "install-update: " << message << std::endl;
  };
  if (argc != 2) {
    std::cerr << "usage: install-update <package>  (its signature beside it as <package>.minisig)"
              << std::endl;
    return 2;
  }
  if (::geteuid() != 0) {
    report(LOG_ERR, "must run as root (the updater starts it through pkexec)");
    return 1;
  }
  ::umask(022);
  const auto failure =
      InstallUpdate({zelto::installer::UpdaterPublicKey(), ZELTO_DEB_PACKAGE, "/var/tmp"}, argv[1], report);
  if (failure) {
    report(LOG_ERR, *failure);
    return 1;
  }
  return 0;
}
