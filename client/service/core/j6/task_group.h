// The long-lived tasks of one object: started on its executor, counted under their task names, and waited
// for when the object stops.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace zelto::j6 {

class TaskGroup {
 public:
  TaskGroup() : state_(std::make_shared<State>()) {}

  // Starts `make_task()` (a callable returning awaitable<void>, kept alive while the task runs) under
  // `name`, such as "j6.readLoop"; does nothing once the group is stopping. An exception escaping the task
  // is rethrown where the executor runs.
  template <class MakeTask>
  void Spawn(const boost::asio::any_io_executor& executor, const char* name, MakeTask make_task) {
    if (!Started(name)) return;
    boost::asio::co_spawn(executor, std::move(make_task),
                          [state = state_, name](const std::exception_ptr& failure) {
                            Ended(*state, name);
                            if (failure) std::rethrow_exception(failure);
                          });
  }

  // Refuses new tasks, then blocks until every task has ended (the owner has told them to end). Never call
  // it on a thread that runs the tasks' executor.
  void StopAndWait();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;
    bool stopping = false;
  };
  bool Started(const char* name);
  static void Ended(State& state, const char* name);

  std::shared_ptr<State> state_;
};

}  // namespace zelto::j6
