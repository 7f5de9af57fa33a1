#include "platform/net/websocket/network_thread.h"

#include <pthread.h>

namespace vorlane::net {

NetworkThread& NetworkThread::shared() {
  static NetworkThread* const instance = new NetworkThread();
  return *instance;
}

NetworkThread::NetworkThread() : work_(boost::asio::make_work_guard(context_)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "vorlane.net");
    // Handlers never throw; an exception escaping one is a bug and ends the process.
    context_.run();
  });
}

}  // namespace vorlane::net
