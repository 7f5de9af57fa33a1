#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace vorlane::net {

// The one thread that runs the network I/O of every WebSocket connection in the process. Its
// io_context runs on that thread only, so state touched only from handlers needs no locks.
// Results leave it by posting to their owner's Executor.
class NetworkThread {
 public:
  // Created on first use and kept for the life of the process: connections may still finish
  // their teardown while static objects are being destroyed.
  static NetworkThread& shared();

  boost::asio::io_context& context() { return context_; }
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  NetworkThread();

  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace vorlane::net
