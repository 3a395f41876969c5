// Runs the desktop program's log upload once, as upload_service_log_command does, against the bucket and
// webhook given on the command line and the journal files of one folder; prints the command's answer.
//
//   log_upload_run --bucket URL --webhook URL --journal DIR --log FILE --params JSON [--twice]
//
// The service's and the program's own logs are found through ProgramData and XDG_DATA_HOME as in the program.
// --twice starts a second upload with other parameters while the first runs and prints both answers.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "commands_args.h"
#include "log.h"
#include "log_upload.h"

using namespace zelto::desktop;

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  bool twice = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--twice") {
      twice = true;
    } else if (i + 1 < argc) {
      options[name] = argv[++i];
    }
  }
  for (const char* required : {"--bucket", "--webhook", "--journal", "--log", "--params"}) {
    if (!options.count(required)) {
      std::fprintf(stderr, "missing %s\n", required);
      return 2;
    }
  }
  if (std::string error = process_logger().open({LogLevel::Debug, false, {options["--log"]}, 50'000'000});
      !error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  auto params = read_upload_log_params(nlohmann::json::parse(options["--params"]));
  if (auto* error = std::get_if<std::string>(&params)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 2;
  }
  const LogUploadSetup setup{{options["--bucket"], options["--webhook"]}, {options["--journal"]}};
  const UploadLogParams& first = std::get<UploadLogParams>(params);

  nlohmann::ordered_json second_answer;
  std::thread second;
  if (twice) {
    second = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      UploadLogParams other = first;
      other.reason = "second_request";
      second_answer = to_json(upload_service_logs_once(other, setup));
    });
  }
  const auto answer = to_json(upload_service_logs_once(first, setup));
  std::printf("%s\n", answer.dump().c_str());
  if (twice) {
    second.join();
    std::printf("%s\n", second_answer.dump().c_str());
  }
  return 0;
}
