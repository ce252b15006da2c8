// The scripted host and the run helper that the engine tests share.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/result.h"
#include "kavro_template/catalog.h"
#include "kavro_template/engine.h"
#include "kavro_template/value.h"

namespace kavro_template::engine_test {

using engine::Call;
using engine::Event;
using engine::Failure;
using engine::RunOutcome;
using value::Item;
using value::PortMap;
using Json = kavro_base::json::Value;
using kavro_base::Error;
using kavro_base::Result;

// A scripted host: answers through `answer`, yields `delay(call)` times to the
// executor before answering, and records what it saw.
struct FakeHost : engine::Host {
  std::function<Result<PortMap>(const Call&)> answer = [](const Call&) { return PortMap{}; };
  std::function<int(const Call&)> delay = [](const Call&) { return 1; };
  std::function<std::size_t(const catalog::NodeSpec&)> par;
  bool stop = false;
  int stop_after_calls = -1;
  std::vector<Call> calls;
  std::map<std::string, int> in_flight, max_in_flight;
  int local_in_flight = 0, max_local_in_flight = 0;

  asio::awaitable<Result<PortMap>> invoke(const Call& call) override {
    calls.push_back(call);
    if (stop_after_calls >= 0 && static_cast<int>(calls.size()) >= stop_after_calls) stop = true;
    const auto* spec = catalog::catalog().node(call.kind);
    bool local = spec && spec->place == catalog::Place::local;
    int& n = in_flight[call.node];
    max_in_flight[call.node] = std::max(max_in_flight[call.node], ++n);
    if (local) max_local_in_flight = std::max(max_local_in_flight, ++local_in_flight);
    for (int i = delay(call); i > 0; --i) {
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    --in_flight[call.node];
    if (local) --local_in_flight;
    co_return answer(call);
  }
  std::size_t parallel(const catalog::NodeSpec& spec) override {
    return par ? par(spec) : engine::Host::parallel(spec);
  }
  bool cancelled() override { return stop; }
};

struct Ran {
  RunOutcome outcome;
  std::vector<std::string> events;  // compact JSON of each event
};

inline Ran run(const def::Template& t, FakeHost& host, std::map<std::string, Item> inputs = {},
        std::uint64_t seed = 7) {
  Ran ran;
  asio::io_context io;
  engine::Sink sink = [&](const Event& e) {
    ran.events.push_back(kavro_base::json::write(e.to_json()));
  };
  auto task = engine::run(t, std::move(inputs), seed, host, sink);
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  ran.outcome = fut.get();
  return ran;
}

inline Item text(std::string s) {
  return Item::of_text(std::move(s));
}

inline Item media(const char* key) {
  value::Media m;
  m.kind = value::Kind::image;
  m.loc = value::Asset{key};
  m.key = key;
  return Item::of_media(m);
}

}  // namespace kavro_template::engine_test
