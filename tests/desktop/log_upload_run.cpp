// Runs the desktop program's log upload as upload_service_log_command does, against the bucket and webhook
// given on the command line and the journal files of one folder; prints the command's answers.
//
//   log_upload_run --bucket URL --webhook URL --journal DIR --log FILE [--cancel-on-line 1]
//                  --params JSON [--params JSON ...]
//
// The service's and the program's own logs are found through ProgramData and XDG_DATA_HOME as in the program.
// Each --params is one request on a thread of its own, all through one queue as in the program: the first
// starts at once, each further one when a line arrives on standard input. The answers are printed one a line,
// in the order of the --params. With --cancel-on-line (one request only) a line on standard input, or its
// end, cancels the queue as the program's exit does: the caller picks the moment.
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/bridge/commands_args.h"
#include "desktop/shell/host/log.h"
#include "desktop/shell/log_upload/log_upload_queue.h"

using namespace zelto::desktop;

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  std::vector<UploadLogParams> requests;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name != "--params") {
      options[name] = value;
      continue;
    }
    auto params = read_upload_log_params(nlohmann::json::parse(value));
    if (auto* error = std::get_if<std::string>(&params)) {
      std::fprintf(stderr, "%s\n", error->c_str());
      return 2;
    }
    requests.push_back(std::get<UploadLogParams>(params));
  }
  for (const char* required : {"--bucket", "--webhook", "--journal", "--log"}) {
    if (!options.count(required)) {
      std::fprintf(stderr, "missing %s\n", required);
      return 2;
    }
  }
  if (requests.empty()) {
    std::fprintf(stderr, "missing --params\n");
    return 2;
  }
  if (std::string error = process_logger().open({LogLevel::Debug, false, {options["--log"]}, 50'000'000});
      !error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  LogUploadQueue uploads({{options["--bucket"], options["--webhook"]}, {options["--journal"]}});

  std::vector<nlohmann::ordered_json> answers(requests.size());
  std::vector<std::thread> threads;
  const bool cancel_on_line = options.count("--cancel-on-line") != 0;
  if (cancel_on_line && requests.size() != 1) {
    std::fprintf(stderr, "--cancel-on-line takes one --params\n");
    return 2;
  }
  if (cancel_on_line) {
    threads.emplace_back([&uploads] {
      std::string line;
      std::getline(std::cin, line);
      uploads.cancel();
    });
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::string go;
    if (i > 0 && !std::getline(std::cin, go)) break;
    threads.emplace_back([&, i] { answers[i] = to_json(uploads.upload(requests[i])); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& answer : answers) std::printf("%s\n", answer.dump().c_str());
  return threads.size() == requests.size() + (cancel_on_line ? 1 : 0) ? 0 : 2;
}
