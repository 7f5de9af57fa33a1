/*
 * Runs HTTP requests on a small pool of worker threads, each driving one libcurl multi handle per
 * request. send() wraps a request in a Job and enqueues it on the shared state, which starts a
 * worker only when none is idle and the worker limit allows. Workers pop jobs, run runTransfer and
 * pass the result to deliver, which posts the completion on the caller's executor at most once.
 * Before anything is sent, the URL and header fields are checked and plain http is confined to
 * loopback, checked again when each socket opens and with proxying off. Cancellation wakes a
 * running transfer or removes a queued job; the destructor cancels everything and joins the
 * workers.
 */
#include "platform/net/http/curl_http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/strings.h"
#include "platform/net/loopback/loopback.h"

namespace vorlane::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// curl_global_init must run once before other libcurl use; call_once keeps that true when clients
// are created on several threads.
void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TransportError makeError(TransportErrorKind kind, int code, std::string message) {
  return TransportError{kind, code, std::move(message)};
}

// Only RFC token characters are allowed, and an empty name is refused: "X-Id" passes and "X Id"
// fails on the space.
bool isValidHeaderName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (unsigned char c : name) {
    // RFC 9110 token characters.
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) {
      return false;
    }
  }
  return true;
}

// CR, LF and NUL are refused because they would end the field line early or start another field.
bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct UrlFacts {
  bool plainHttp = false;
};

// Checks scheme and host before anything is sent.
Result<UrlFacts, TransportError> inspectUrl(const std::string& url) {
  // The address is parsed with libcurl's own URL parser; Cleanup frees the handle on every return
  // path.
  CURLU* handle = curl_url();
  if (handle == nullptr) {
    return fail(makeError(TransportErrorKind::failed, 0, "out of memory"));
  }
  struct Cleanup {
    CURLU* handle;
    ~Cleanup() { curl_url_cleanup(handle); }
  } cleanup{handle};

  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return fail(makeError(TransportErrorKind::invalidURL, 0, "the address is not a valid URL"));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  std::string schemeText;
  std::string hostText;
  // curl_url_get allocates both strings; curl_free below releases them and accepts null when a
  // part was missing.
  if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
    schemeText = asciiLowercased(scheme);
  }
  if (curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
    hostText = host;
  }
  curl_free(scheme);
  curl_free(host);
  // The scheme is compared lowercased, and an address without a host is refused.
  if ((schemeText != "http" && schemeText != "https") || hostText.empty()) {
    return fail(
        makeError(TransportErrorKind::invalidURL, 0, "the address is not an http or https URL"));
  }
  UrlFacts facts;
  facts.plainHttp = schemeText == "http";
  // https may go anywhere; plain http only to a name that net::isLoopbackHost accepts, and
  // onOpenSocket checks the resolved address again.
  if (facts.plainHttp && !net::isLoopbackHost(hostText)) {
    return fail(makeError(TransportErrorKind::insecureURL, 0,
                          "plain http is allowed only to this computer"));
  }
  return facts;
}

}  // namespace

// One request from send() to its completion.
struct Job final : RequestHandle::Target, std::enable_shared_from_this<Job> {
  Request request;
  std::shared_ptr<Executor> replyOn;
  Completion completion;
  // A weak reference, so that a handle kept after the client is gone does not keep the worker
  // state alive.
  std::weak_ptr<CurlHttpClient::Shared> owner;

  // Atomic, so the curl callbacks and the transfer loop can read it without taking `mutex`.
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  CURLM* multi = nullptr;  // set while the transfer runs, guarded by `mutex`

  void cancel() override;
};

// `mutex` guards queue, active, workers, idleWorkers and stopping; `wake` wakes waiting workers.
// `active` lists running jobs so that stop() can cancel them.
struct CurlHttpClient::Shared : std::enable_shared_from_this<CurlHttpClient::Shared> {
  Options options;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> queue;
  std::vector<std::shared_ptr<Job>> active;
  std::vector<std::thread> workers;
  size_t idleWorkers = 0;
  bool stopping = false;

  void enqueue(const std::shared_ptr<Job>& job);
  void removeQueued(const std::shared_ptr<Job>& job);
  void workerLoop();
  void stop();
};

namespace {

// The completion is taken out under the job's lock and left empty, so a second call returns early.
// The completion runs on the executor, not on the calling thread.
void deliver(const std::shared_ptr<Job>& job, HttpResult result) {
  Completion completion;
  {
    std::lock_guard lock(job->mutex);
    completion = std::move(job->completion);
    job->completion = nullptr;
  }
  if (!completion) {
    return;
  }
  auto executor = std::move(job->replyOn);
  executor->post([completion = std::move(completion), result = std::move(result)]() mutable {
    completion(std::move(result));
  });
}

// State the curl callbacks share with the loop that drives one transfer.
struct Transfer {
  Job* job = nullptr;
  bool plainHttp = false;
  Response response;
  bool tooLarge = false;
  bool refusedAddress = false;
  // Atomic, because it is written from callbacks and read by the idle check in runTransfer.
  std::atomic<int64_t> lastActivityNs{0};
  // Starting at −1 makes the first progress report count as activity.
  curl_off_t lastDown = -1;
  curl_off_t lastUp = -1;

  void touch() { lastActivityNs.store(SteadyClock::now().time_since_epoch().count()); }
};

// Returning fewer bytes than offered makes libcurl stop with CURLE_WRITE_ERROR, which runTransfer
// reports as responseTooLarge through tooLarge. Example: a limit of 1000 with 900 stored refuses a
// 200-byte chunk.
size_t onBody(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  size_t length = size * count;
  transfer->touch();
  Bytes& body = transfer->response.body;
  if (body.size() + length > transfer->job->request.maxResponseBytes) {
    transfer->tooLarge = true;
    return 0;
  }
  body.insert(body.end(), reinterpret_cast<uint8_t*>(data),
              reinterpret_cast<uint8_t*>(data) + length);
  return length;
}

// libcurl passes one field line at a time, CRLF included; the full length must be returned, or the
// transfer is aborted.
size_t onHeader(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  size_t length = size * count;
  transfer->touch();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (startsWith(line, "HTTP/")) {
    // A new status line: an interim (1xx) answer's fields do not belong to the final one.
    transfer->response.headers = HeaderFields();
    return length;
  }
  size_t colon = line.find(':');
  // The blank line ending the fields and lines without a name are skipped.
  if (colon == std::string_view::npos || colon == 0) {
    return length;
  }
  std::string name(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  // Spaces and tabs around the value are trimmed; spaces inside it are kept.
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  transfer->response.headers.add(std::move(name), std::string(value));
  return length;
}

// Activity is counted only when the byte counts change, so periodic calls with no data do not
// reset the idle timeout. A non-zero return aborts with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(context);
  if (downloaded != transfer->lastDown || uploaded != transfer->lastUp) {
    transfer->lastDown = downloaded;
    transfer->lastUp = uploaded;
    transfer->touch();
  }
  return transfer->job->cancelled.load() ? 1 : 0;
}

curl_socket_t onOpenSocket(void* context, curlsocktype, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(context);
  if (transfer->plainHttp &&
      !net::isLoopbackSocketAddress(&address->addr, static_cast<socklen_t>(address->addrlen))) {
    // A name that looked local resolved elsewhere: never send plain text off this computer.
    transfer->refusedAddress = true;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket out of child processes.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The cheap checks (cancellation, URL, header fields) run before any libcurl handle is allocated.
// Any HTTP status, 404 included, comes back as a Response.
HttpResult runTransfer(Job& job, const CurlHttpClient::Options& options) {
  const Request& request = job.request;
  if (job.cancelled.load()) {
    return fail(makeError(TransportErrorKind::cancelled, 0, "cancelled"));
  }
  auto facts = inspectUrl(request.url);
  if (!facts.ok()) {
    return fail(facts.error());
  }
  for (const auto& [name, value] : request.headers.fields()) {
    if (!isValidHeaderName(name) || !isValidHeaderValue(value)) {
      return fail(makeError(TransportErrorKind::invalidRequest, 0, "invalid header field"));
    }
  }

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headerList = nullptr;
  Transfer transfer;
  transfer.job = &job;
  transfer.plainHttp = facts.value().plainHttp;

  // Declared before the null check so that a partial allocation is freed too. job.multi is cleared
  // first under the job's lock, so cancel() never wakes a handle that is being cleaned up.
  struct Cleanup {
    CURL*& easy;
    CURLM*& multi;
    curl_slist*& headers;
    Job& job;
    ~Cleanup() {
      {
        std::lock_guard lock(job.mutex);
        job.multi = nullptr;
      }
      if (multi != nullptr && easy != nullptr) {
        curl_multi_remove_handle(multi, easy);
      }
      if (easy != nullptr) {
        curl_easy_cleanup(easy);
      }
      if (multi != nullptr) {
        curl_multi_cleanup(multi);
      }
      curl_slist_free_all(headers);
    }
  } cleanup{easy, multi, headerList, job};

  if (easy == nullptr || multi == nullptr) {
    return fail(makeError(TransportErrorKind::failed, 0, "out of memory"));
  }

  for (const auto& [name, value] : request.headers.fields()) {
    // "Name;" is libcurl's way to send a field with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headerList = curl_slist_append(headerList, line.c_str());
  }
  // No interim "100 Continue" round trip, and no form content type made up by the library.
  headerList = curl_slist_append(headerList, "Expect:");
  if (!request.headers.contains("Content-Type")) {
    headerList = curl_slist_append(headerList, "Content-Type:");
  }
  if (!options.userAgent.empty() && !request.headers.contains("User-Agent")) {
    std::string line = "User-Agent: " + options.userAgent;
    headerList = curl_slist_append(headerList, line.c_str());
  }

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // NOSIGNAL keeps libcurl's timeouts from using signals, which is needed when transfers run on
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  // Progress must be switched on for the XFERINFOFUNCTION to be called at all.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);
  if (transfer.plainHttp) {
    // A proxy would carry the plain text off this computer.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }

  // POSTFIELDS is not copied by libcurl, so the pointer must stay valid for the whole transfer.
  // The static empty string gives a valid pointer when there is no body, and the job keeps the
  // request alive.
  static const char kEmpty[] = "";
  const char* bodyData = kEmpty;
  curl_off_t bodySize = 0;
  if (request.body && !request.body->empty()) {
    bodyData = reinterpret_cast<const char*>(request.body->data());
    bodySize = static_cast<curl_off_t>(request.body->size());
  }
  switch (request.method) {
    case Method::get:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case Method::head:
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      break;
    case Method::post:
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bodyData);
      break;
    case Method::put:
    case Method::patch:
    case Method::del:
      // libcurl copies string options other than POSTFIELDS, so the temporary string is fine here.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                       std::string(methodName(request.method)).c_str());
      // A body is sent only when one is present; a present but empty body sends zero bytes.
      if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bodyData);
      }
      break;
  }

  curl_multi_add_handle(multi, easy);
  {
    std::lock_guard lock(job.mutex);
    // Published only after the handle is added: from here on, cancel() wakes the poll instead of
    // searching the queue.
    job.multi = multi;
  }
  transfer.touch();

  // The timeout measures inactivity since the last callback activity, not the total duration.
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(request.timeout);
  bool timedOut = false;
  bool finished = false;
  CURLcode code = CURLE_OK;
  while (true) {
    int running = 0;
    // Each pass performs, collects the completion message, checks for cancellation and idleness,
    // and then waits.
    CURLMcode status = curl_multi_perform(multi, &running);
    if (status != CURLM_OK) {
      return fail(makeError(TransportErrorKind::failed, static_cast<int>(status),
                            curl_multi_strerror(status)));
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        finished = true;
        code = message->data.result;
      }
    }
    if (finished) {
      break;
    }
    if (job.cancelled.load()) {
      return fail(makeError(TransportErrorKind::cancelled, 0, "cancelled"));
    }
    auto idle = std::chrono::nanoseconds(SteadyClock::now().time_since_epoch().count() -
                                         transfer.lastActivityNs.load());
    if (idle >= timeout) {
      timedOut = true;
      break;
    }
    // The wait is capped at 250 ms and is at least 1 ms, since a sub-millisecond remainder would
    // otherwise round to 0 and spin. Example: a 10 s timeout with 9.9 s idle waits 100 ms.
    auto wait = std::min<std::chrono::nanoseconds>(timeout - idle, std::chrono::milliseconds(250));
    int waitMs = static_cast<int>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    // Returns early on socket activity or on curl_multi_wakeup from cancel() or stop().
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }

  if (timedOut) {
    return fail(makeError(TransportErrorKind::timedOut, static_cast<int>(CURLE_OPERATION_TIMEDOUT),
                          "the request timed out"));
  }
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
  }
  // An abort counts as cancellation only when the flag is set.
  if (code == CURLE_ABORTED_BY_CALLBACK && job.cancelled.load()) {
    return fail(makeError(TransportErrorKind::cancelled, 0, "cancelled"));
  }
  if (code == CURLE_WRITE_ERROR && transfer.tooLarge) {
    return fail(makeError(TransportErrorKind::responseTooLarge, static_cast<int>(code),
                          "the response is too large"));
  }
  if (code == CURLE_COULDNT_CONNECT && transfer.refusedAddress) {
    return fail(makeError(TransportErrorKind::insecureURL, static_cast<int>(code),
                          "plain http is allowed only to this computer"));
  }
  // libcurl's own timeout code is reported the same way as the idle timeout.
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return fail(
        makeError(TransportErrorKind::timedOut, static_cast<int>(code), "the request timed out"));
  }
  return fail(
      makeError(TransportErrorKind::failed, static_cast<int>(code), curl_easy_strerror(code)));
}

}  // namespace

// The flag is set first so that a woken loop sees it. A job that is neither running nor queued
// (already taken by a worker, or finished) gets no more here; runTransfer checks the flag before
// it starts. The job's lock is released before removeQueued takes the shared lock, so the two
// locks are never held in the opposite order from stop().
void Job::cancel() {
  cancelled.store(true);
  {
    std::lock_guard lock(mutex);
    if (multi != nullptr) {
      curl_multi_wakeup(multi);
      return;
    }
  }
  if (auto shared = owner.lock()) {
    shared->removeQueued(shared_from_this());
  }
}

void CurlHttpClient::Shared::enqueue(const std::shared_ptr<Job>& job) {
  std::unique_lock lock(mutex);
  if (stopping) {
    // The lock is released before deliver, which takes the job's lock and posts to the executor.
    lock.unlock();
    deliver(job, fail(makeError(TransportErrorKind::cancelled, 0, "cancelled")));
    return;
  }
  queue.push_back(job);
  // A thread is started only when no worker is idle and the limit allows; a limit of 0 still
  // allows one. Example: limit 4 with 2 busy and none idle starts a third thread.
  if (idleWorkers == 0 && workers.size() < std::max<size_t>(1, options.maxWorkers)) {
    auto self = shared_from_this();
    // The thread holds `self`, so the shared state lives until the thread ends.
    workers.emplace_back([self] { self->workerLoop(); });
  }
  wake.notify_one();
}

void CurlHttpClient::Shared::removeQueued(const std::shared_ptr<Job>& job) {
  bool removed = false;
  {
    std::lock_guard lock(mutex);
    auto it = std::find(queue.begin(), queue.end(), job);
    if (it != queue.end()) {
      queue.erase(it);
      removed = true;
    }
  }
  // The completion is delivered outside the lock, and only if this call actually took the job off
  // the queue.
  if (removed) {
    deliver(job, fail(makeError(TransportErrorKind::cancelled, 0, "cancelled")));
  }
}

void CurlHttpClient::Shared::workerLoop() {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex);
      ++idleWorkers;
      // The idle count covers exactly the time spent waiting, which is what enqueue reads.
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      --idleWorkers;
      // Stopping is checked before the queue, so workers exit even if jobs remain; stop() has
      // already taken those.
      if (stopping) {
        return;
      }
      job = queue.front();
      queue.pop_front();
      active.push_back(job);
    }
    HttpResult result = runTransfer(*job, options);
    {
      std::lock_guard lock(mutex);
      std::erase(active, job);
    }
    // The job leaves `active` first, so stop() no longer tries to wake a handle that is finishing.
    deliver(job, std::move(result));
  }
}

void CurlHttpClient::Shared::stop() {
  std::deque<std::shared_ptr<Job>> pending;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex);
    // Running jobs are cancelled and woken under both locks, shared then job. Their workers
    // deliver the cancelled result themselves.
    stopping = true;
    pending.swap(queue);
    for (const auto& job : active) {
      job->cancelled.store(true);
      std::lock_guard jobLock(job->mutex);
      if (job->multi != nullptr) {
        curl_multi_wakeup(job->multi);
      }
    }
    threads.swap(workers);
  }
  wake.notify_all();
  for (const auto& job : pending) {
    deliver(job, fail(makeError(TransportErrorKind::cancelled, 0, "cancelled")));
  }
  // The threads are joined outside the lock so that workers can take it to finish their last job.
  for (auto& thread : threads) {
    thread.join();
  }
}

CurlHttpClient::CurlHttpClient() : CurlHttpClient(Options{}) {}

// libcurl is initialised before any job can be sent.
CurlHttpClient::CurlHttpClient(Options options) : shared_(std::make_shared<Shared>()) {
  initialiseCurlOnce();
  shared_->options = std::move(options);
}

// Blocks until every worker has finished and every pending completion has been posted.
CurlHttpClient::~CurlHttpClient() {
  shared_->stop();
}

RequestHandle CurlHttpClient::send(Request request, std::shared_ptr<Executor> replyOn,
                                   Completion completion) {
  // A completion always needs an executor to run on.
  VORLANE_CHECK(replyOn != nullptr, "an HTTP request needs an executor for its completion");
  auto job = std::make_shared<Job>();
  job->request = std::move(request);
  job->replyOn = std::move(replyOn);
  job->completion = std::move(completion);
  job->owner = shared_;
  shared_->enqueue(job);
  // The handle targets the job, so cancelling it reaches Job::cancel.
  return RequestHandle(job);
}

}  // namespace vorlane::http
