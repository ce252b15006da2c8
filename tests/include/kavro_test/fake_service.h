// A fake of the hosted service for C++ tests: a real HTTP server
// (cpp-httplib) on 127.0.0.1 inside the test process, on a free port.
//
//   kavro_test::FakeService fake;
//   fake.on("POST", "/api/render/claim", {.status = 204});           // one answer, repeated
//   fake.on("GET", "/x", {.status = 401}).then({.body = R"({"ok":1})"});  // answers in order,
//                                                                    // the last one repeats
//   fake.on("GET", "/files/a", FakeService::Reply::bytes(200 << 20)); // generated body
//   fake.on("GET", "/slow", [](const FakeService::Seen& seen) { ... return reply; });
//   ... the code under test calls fake.url("/api/...") ...
//   fake.wait_for("POST", "/api/render/claim", 2);   // waits for the second such request
//   auto seen = fake.seen("POST", "/api/render/claim");  // method, path, query, headers, body
//
// Answers: a status with a body and headers; a generated body of any length
// (`bytes`, sent in pieces, never held whole); an answer that breaks off
// after some body bytes (`break_after`); a delay before the answer; an
// answer that hangs before its headers or after them until `release` (or the
// end of the fake). A request without a scripted answer gets 404 with the
// body {"error":"no route"}. Paths are matched as sent (still
// percent-encoded) without their query; the recorded request keeps the
// query apart. Every method of this class may be
// called from any thread.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavro_test {

class FakeService {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // One request as the fake saw it.
  struct Seen {
    std::string method;
    std::string path;   // as sent (percent-encoded), without the query
    std::string query;  // without "?"; empty when none
    Headers headers;    // names as sent
    std::string body;
    // The first value of a header (name in any case), empty when absent.
    std::string header(std::string_view name) const {
      for (const auto& [n, v] : headers)
        if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
          return v;
      return {};
    }
    bool has_header(std::string_view name) const {
      for (const auto& [n, v] : headers)
        if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
          return true;
      return false;
    }
  };

  enum class Hang { none, before_headers, after_headers };

  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Headers headers;
    // A generated body of this many bytes (`pattern` at each offset),
    // streamed in pieces; `body` is then ignored.
    std::optional<std::uint64_t> generated;
    // Closes the connection after this many body bytes although more were
    // announced (the client sees the answer break off).
    std::optional<std::uint64_t> break_after;
    std::chrono::milliseconds delay{0};
    Hang hang = Hang::none;

    static Reply json(std::string text, int status = 200) {
      Reply r;
      r.status = status;
      r.body = std::move(text);
      return r;
    }
    static Reply bytes(std::uint64_t n) {
      Reply r;
      r.generated = n;
      r.content_type = "application/octet-stream";
      return r;
    }
  };

  using Handler = std::function<Reply(const Seen&)>;

  // The byte of generated bodies at `offset`.
  static char pattern(std::uint64_t offset) { return static_cast<char>((offset * 7 + 3) & 255); }

  // A handle to add further answers to one route, used in order.
  class Route {
   public:
    Route(FakeService* fake, std::string key) : fake_(fake), key_(std::move(key)) {}
    Route& then(Reply reply) {
      std::lock_guard lock(fake_->mutex_);
      fake_->routes_[key_].push_back(wrap(std::move(reply)));
      return *this;
    }
    Route& then(Handler handler) {
      std::lock_guard lock(fake_->mutex_);
      fake_->routes_[key_].push_back(std::move(handler));
      return *this;
    }

   private:
    FakeService* fake_;
    std::string key_;
  };

  // `threads`: answers served at the same time (hanging ones included).
  explicit FakeService(int threads = 16) {
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    // One request per connection: an idle kept-alive connection would hold
    // the server's end for seconds.
    server_.set_keep_alive_max_count(1);
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    server_.Patch(".*", handle);
    server_.Delete(".*", handle);
    server_.Options(".*", handle);
    // Bound before the constructor returns: early connections wait in the
    // backlog until the server thread accepts them.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server that has not begun to listen would not end it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~FakeService() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Scripts a route: replaces its answers with this one.
  Route on(std::string method, std::string path, Reply reply) {
    return on(std::move(method), std::move(path), wrap(std::move(reply)));
  }
  Route on(std::string method, std::string path, Handler handler) {
    std::string key = method + " " + path;
    std::lock_guard lock(mutex_);
    routes_[key] = {std::move(handler)};
    return Route(this, key);
  }

  // Every request seen so far, or those of one method and path.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<Seen> seen(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.method == method && s.path == path) out.push_back(s);
    return out;
  }

  // Waits until `count` requests of the method and path were seen; false
  // when `limit` passed first (that limit only ends a hung test).
  bool wait_for(std::string_view method, std::string_view path, std::size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      return std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) {
               return s.method == method && s.path == path;
             }) >= static_cast<std::ptrdiff_t>(count);
    });
  }

  // Answers now hanging (before or after their headers).
  std::size_t hanging() const {
    std::lock_guard lock(mutex_);
    return hanging_;
  }
  // Waits until `count` answers hang.
  bool wait_hanging(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return hanging_ >= count; });
  }

  // Lets every hanging answer go on: one that hangs before its headers is
  // then sent, one that hangs after them ends its (empty) body.
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++released_;
    }
    cv_.notify_all();
  }

 private:
  static Handler wrap(Reply reply) {
    return [reply = std::move(reply)](const Seen&) { return reply; };
  }

  // Waits (mutex_ held through `lock`) until released or stopping.
  void hang(std::unique_lock<std::mutex>& lock) {
    auto epoch = released_;
    ++hanging_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopping_ || released_ != epoch; });
    --hanging_;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    Seen seen;
    seen.method = req.method;
    // The path as sent, still percent-encoded.
    seen.path = req.target.substr(0, req.target.find('?'));
    if (auto q = req.target.find('?'); q != std::string::npos) seen.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) seen.headers.emplace_back(name, value);
    seen.body = req.body;
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      auto it = routes_.find(req.method + " " + seen.path);
      if (it != routes_.end() && !it->second.empty()) {
        handler = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    cv_.notify_all();
    if (!handler) {
      res.status = 404;
      res.set_content(R"({"error":"no route"})", "application/json");
      return;
    }
    Reply reply = handler(seen);
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, reply.delay, [&] { return stopping_; });
    }
    if (reply.hang == Hang::before_headers) {
      std::unique_lock lock(mutex_);
      hang(lock);
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.hang == Hang::after_headers) {
      res.set_chunked_content_provider(reply.content_type,
                                       [this](std::size_t, httplib::DataSink& sink) {
                                         std::unique_lock lock(mutex_);
                                         hang(lock);
                                         lock.unlock();
                                         sink.done();
                                         return true;
                                       });
      return;
    }
    if (reply.generated || reply.break_after) {
      std::uint64_t total = reply.generated ? *reply.generated : reply.body.size();
      std::uint64_t stop = reply.break_after ? std::min(*reply.break_after, total) : total;
      std::string fixed = reply.body;
      bool generated = reply.generated.has_value();
      res.set_content_provider(
          total, reply.content_type,
          [stop, fixed, generated](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= stop) return false;  // breaks the connection off
            std::size_t n = std::min<std::uint64_t>({length, 64 * 1024, stop - offset});
            std::string piece(n, '\0');
            for (std::size_t i = 0; i < n; ++i)
              piece[i] = generated ? pattern(offset + i) : fixed[offset + i];
            return sink.write(piece.data(), piece.size());
          });
      return;
    }
    if (!reply.body.empty() || reply.status != 204)
      res.set_content(reply.body, reply.content_type);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Handler>> routes_;
  std::vector<Seen> seen_;
  std::size_t hanging_ = 0;
  std::uint64_t released_ = 0;
  bool stopping_ = false;
};

}  // namespace kavro_test
