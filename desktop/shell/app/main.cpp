/*
 * Process entry point: passes the arguments to desktop_main and returns its exit code.
 */
#include "desktop/shell/app/app.h"

int main(int argc, char** argv) {
  return zelto::desktop::desktop_main(argc, argv);
}
