// Send-completion latency and CPU cost of binary messages over loopback, paced at 30 per second
// like Proxy frames. The server is the in-process fake render server (it reads and records every
// message), so the process CPU figure includes its work; the client figure counts only the
// network thread and the callback queue.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/remote/transport/modal_websocket_transport.h"
#include "platform/dispatch/serial_queue.h"
#include "tests/fakes/render_server/fake_render_server.h"

namespace vorlane {
namespace {

using namespace std::chrono_literals;
using testing::FakeRenderServer;

// Records the first open outcome of the transport, so the benchmark thread can block until the
// connection opens or fails.
class OpenWaiter final : public ModalWebSocketTransportDelegate {
 public:
  void transportDidOpen(ModalWebSocketTransporting&) override { set(true); }
  void transportDidReceiveText(ModalWebSocketTransporting&, const std::string&) override {}
  void transportDidReceiveData(ModalWebSocketTransporting&, const SharedBytes&) override {}
  void transportDidClose(ModalWebSocketTransporting&, int,
                         const std::optional<std::string>&) override {
    set(false);
  }
  void transportDidFail(ModalWebSocketTransporting&, const ModalTransportError&) override {
    set(false);
  }
  // Blocks for up to 10 seconds. It returns true only when an open came first, and false on a
  // close, a failure or a timeout, since an unset result falls back to false.
  bool wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return result_.has_value(); });
    return result_.value_or(false);
  }

 private:
  // Only the first event is kept, so a close that follows a successful open cannot turn an already
  // reported success into a failure.
  void set(bool opened) {
    std::lock_guard lock(mutex_);
    if (!result_) {
      result_ = opened;
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> result_;
};

// CPU time of one thread of this process, found by its name.
std::optional<clockid_t> threadClock(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return std::nullopt;
  }
  std::optional<clockid_t> clock;
  // Scans every thread of the process. When several threads share the name, the last one read
  // wins; when none matches, the result stays empty.
  while (dirent* entry = readdir(tasks)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == "..") {
      continue;
    }
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string threadName;
    std::getline(comm, threadName);
    if (threadName == name) {
      // The kernel's per-thread CPU clock id (CPUCLOCK_SCHED | CPUCLOCK_PERTHREAD).
      clock = static_cast<clockid_t>((~static_cast<clockid_t>(std::stoi(tid)) << 3) | 6);
    }
  }
  closedir(tasks);
  return clock;
}

// A missing clock counts as zero seconds, so a thread that was not found adds nothing to the
// client CPU figure.
double clockSeconds(std::optional<clockid_t> clock) {
  if (!clock) {
    return 0;
  }
  timespec time{};
  clock_gettime(*clock, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// User plus system time of the whole process, which includes the fake server's threads.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& value) {
    return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// state.range(0) is the message size in KiB (100 gives 102400 bytes) and state.range(1) is the
// pause between sends in microseconds.
void sendPaced(benchmark::State& state, bool tls) {
  const size_t size = static_cast<size_t>(state.range(0)) * 1024;
  const auto gap = std::chrono::microseconds(state.range(1));
  FakeRenderServer server(FakeRenderServer::Options{tls, std::nullopt});
  auto queue = SerialQueue::create("com.vorlane.ws");
  std::optional<CertificatePin> pin;
  if (tls) {
    pin = server.certificate().sha256;
  }
  auto transport =
      ModalWebSocketTransport::create(*Url::parse(server.url("/ws")), "token", 30, 30, queue, pin);
  auto waiter = std::make_shared<OpenWaiter>();
  transport->setDelegate(waiter);
  // connect runs on the transport's serial queue, and the wait below blocks until the delegate
  // reports an outcome or the wait times out.
  queue->sync([&] { transport->connect(); });
  if (!waiter->wait()) {
    state.SkipWithError("the connection did not open");
    return;
  }
  const auto payload = std::make_shared<const Bytes>(size, 0x5A);
  // Looked up only after the connection opened, when threads of these names exist; a name not
  // found contributes no CPU time.
  const auto clientNet = threadClock("vorlane.net");
  const auto clientQueue = threadClock("com.vorlane.ws");

  std::mutex mutex;
  std::condition_variable done;
  std::vector<double> latenciesUs;
  const double processStart = processCpuSeconds();
  const double clientStart = clockSeconds(clientNet) + clockSeconds(clientQueue);
  // The schedule advances from one fixed start by the gap each time, so time spent sending does
  // not push later sends back. With a gap of 0, sleep_until returns at once.
  auto nextTick = std::chrono::steady_clock::now();
  for (auto _ : state) {
    nextTick += gap;
    std::this_thread::sleep_until(nextTick);
    bool completed = false;
    const auto sentAt = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point completedAt;
    // send is issued from the serial queue. The completion callback takes the same mutex as the
    // wait, so completedAt and completed are written before the waiting thread reads them.
    queue->async([&] {
      transport->send(payload, [&](const std::optional<ModalTransportError>&) {
        std::lock_guard lock(mutex);
        completedAt = std::chrono::steady_clock::now();
        completed = true;
        done.notify_one();
      });
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return completed; });
    const double seconds = std::chrono::duration<double>(completedAt - sentAt).count();
    // Manual time covers only send to completion, leaving the pacing sleep out of the reported
    // iteration time.
    state.SetIterationTime(seconds);
    latenciesUs.push_back(seconds * 1e6);
  }
  const double messages = static_cast<double>(latenciesUs.size());
  const double processCpu = processCpuSeconds() - processStart;
  const double clientCpu = clockSeconds(clientNet) + clockSeconds(clientQueue) - clientStart;
  std::sort(latenciesUs.begin(), latenciesUs.end());
  // Nearest rank on the sorted values: with 300 samples, p=0.50 picks index 150 and p=0.99 picks
  // index 297. The min keeps p values close to 1 inside the vector.
  const auto percentile = [&](double p) {
    const size_t index = std::min(latenciesUs.size() - 1,
                                  static_cast<size_t>(p * static_cast<double>(latenciesUs.size())));
    return latenciesUs[index];
  };
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  // CPU per message: for example, 0.03 s of client CPU over 300 messages gives 100 µs per message.
  state.counters["client_cpu_us_per_msg"] = clientCpu * 1e6 / messages;
  state.counters["process_cpu_us_per_msg"] = processCpu * 1e6 / messages;
  state.SetBytesProcessed(static_cast<int64_t>(size * latenciesUs.size()));
  // Close and release both run on the queue, so the transport is destroyed there and not on the
  // benchmark thread.
  queue->sync([&] {
    transport->close(1001);
    transport.reset();
  });
}

void BM_WsSendCompletion(benchmark::State& state) {
  sendPaced(state, false);
}
void BM_WssSendCompletion(benchmark::State& state) {
  sendPaced(state, true);
}

// {message size in KiB, gap between sends in microseconds}: 33333 is 30 fps, 300 messages are
// 10 s of it; a gap of 0 sends back to back and shows the cost without the wake-ups.
void sizesAndPacing(benchmark::internal::Benchmark* benchmark) {
  // Registers four runs: sizes of 10 and 100 KiB, each paced at 33333 µs and also sent back to
  // back.
  benchmark->ArgNames({"KiB", "gap_us"});
  for (const int64_t gap : {33333, 0}) {
    for (const int64_t kib : {10, 100}) {
      benchmark->Args({kib, gap});
    }
  }
  benchmark->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_WsSendCompletion)->Apply(sizesAndPacing);
BENCHMARK(BM_WssSendCompletion)->Apply(sizesAndPacing);

}  // namespace
}  // namespace vorlane
