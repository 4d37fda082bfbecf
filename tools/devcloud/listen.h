// Serving a bound cpp-httplib server on a thread of its own.
#ifndef ORVIX_TOOLS_DEVCLOUD_LISTEN_H_
#define ORVIX_TOOLS_DEVCLOUD_LISTEN_H_

#include <httplib.h>

#include <chrono>
#include <thread>

namespace orvix::devcloud {

// Starts the accept loop and returns once it runs: the server's stop() does nothing before
// then, so a stop right after start would leave the loop running and its thread unjoinable.
inline std::thread ListenInBackground(httplib::Server& server) {
  std::thread t([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 10000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return t;
}

}  // namespace orvix::devcloud

#endif  // ORVIX_TOOLS_DEVCLOUD_LISTEN_H_
