// A bounded set of threads for the local server's calls that wait on the rest of the agent (a
// message relayed to the cloud, a configuration fetch). Threads start as work arrives, up to the
// limit; beyond the limit a bounded queue waits, and beyond the queue work is refused, so a
// flood of calls neither grows the agent's threads nor blocks gRPC's own.
#ifndef ORVIX_PLUGINSERVER_WORKERS_H_
#define ORVIX_PLUGINSERVER_WORKERS_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvix::pluginserver {

class Workers {
 public:
  Workers(size_t max_threads, size_t max_queued);
  // Stop().
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs fn on a worker; false (fn dropped) when every worker is busy and the queue is full,
  // or after Stop.
  bool TrySubmit(std::function<void()> fn);
  // Runs what is queued, then ends the threads and waits for them.
  void Stop();

  size_t threads() const;

 private:
  void run();

  const size_t max_threads_;
  const size_t max_queued_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvix::pluginserver

#endif  // ORVIX_PLUGINSERVER_WORKERS_H_
