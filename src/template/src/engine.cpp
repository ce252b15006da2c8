#include "kavro_template/engine.h"

// g++ 12 reports asio's awaitable frame deallocation as a mismatched delete (a
// false positive of its coroutine inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kavro_base/json_record.h"
#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_template/builtin.h"
#include "kavro_template/container.h"
#include "kavro_template/flow.h"
#include "kavro_template/params.h"
#include "kavro_template/validate.h"
#include "graph.h"

namespace kavro_template::engine {

namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
using kavro_base::Result;
using value::Item;
using value::Series;
using value::Val;

namespace {

// A wire end's hash, for the scope maps.
struct EndHash {
  std::size_t operator()(const def::End& e) const noexcept {
    const std::size_t a = std::hash<std::string>{}(e.first);
    return a ^ (std::hash<std::string>{}(e.second) + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};
// The values of one scope by wire end; only looked up, never walked in order.
using ScopeMap = std::unordered_map<def::End, Val, EndHash>;
// Enclosing scope maps, outermost first.
using Enclosing = std::vector<const ScopeMap*>;
// What one invocation yielded: skipped, an error text or port values.
struct Outcome {
  enum class Kind { skipped, error, values } kind = Kind::skipped;
  std::string error;
  std::map<std::string, Val> values;
};

struct Counts {
  std::uint64_t total = 0, done = 0, failed = 0;
};

Item sentinel() {
  return Item::of_text("");
}

ScopeMap skipped(const std::string& id) {
  return {{{id, "!skipped"}, Val(sentinel())}};
}

std::string label_text(std::string_view l) {
  return "「" + std::string(l) + "」";
}

struct Ctx {
  const def::Template& t;
  // Nodes, wires, ports and scope orders, indexed once for the whole run.
  detail::Graph graph;
  std::map<std::string, Item> inputs;
  Host& host;
  const Sink& sink;
  std::unordered_map<std::string, std::string> ends;
  std::uint64_t seed;

  std::mutex shared_mu;
  RunOutcome shared;
  std::unordered_map<std::string, Counts> counts;
  bool stop = false;

  std::mutex gates_mu;
  std::unordered_map<std::string, std::shared_ptr<runtime::Semaphore>> gates;

  Ctx(const def::Template& t, std::map<std::string, Item> inputs, Host& host, const Sink& sink,
      std::uint64_t seed)
      : t(t), graph(t), inputs(std::move(inputs)), host(host), sink(sink), seed(seed) {
    for (auto& o : t.outputs()) ends.emplace(o.node, o.label);
  }

  void emit(const Event& e) {
    if (sink) sink(e);
  }

  bool halted() { return stop || host.cancelled(); }

  // ---- bookkeeping

  std::uint64_t schedule(const std::string& id, std::uint64_t n) {
    std::uint64_t old;
    {
      std::lock_guard lock(shared_mu);
      auto& c = counts[id];
      old = c.total;
      c.total = old + n;
    }
    Event e;
    e.kind = Event::Kind::node_started;
    e.node = id;
    e.total = old + n;
    emit(e);
    return old;
  }

  void fail(const std::string& id, std::optional<std::uint64_t> index, std::string message) {
    std::lock_guard lock(shared_mu);
    counts[id].failed += 1;
    shared.failures.push_back(Failure{index, id, std::move(message)});
  }

  void finish(const std::string& id) {
    bool had;
    Counts c;
    {
      std::lock_guard lock(shared_mu);
      had = counts.count(id) > 0;
      c = counts[id];
    }
    const def::Node* n = graph.find(id);
    if (n && n->type == "start") return;
    if (!had) {
      Event started;
      started.kind = Event::Kind::node_started;
      started.node = id;
      emit(started);
    }
    Event done;
    done.kind = Event::Kind::node_done;
    done.node = id;
    done.done = c.done;
    done.failed = c.failed;
    emit(done);
  }

  std::shared_ptr<runtime::Semaphore> gate(const std::string& id, const catalog::NodeSpec& spec) {
    std::string key = spec.place == catalog::Place::local ? "@local" : id;
    std::lock_guard lock(gates_mu);
    auto& g = gates[key];
    if (!g) g = std::make_shared<runtime::Semaphore>(std::max<std::size_t>(host.parallel(spec), 1));
    return g;
  }

  // ---- value lookup

  static const Val* lookup(const Enclosing& enclosing, const ScopeMap& current,
                           const def::End& end) {
    if (auto it = current.find(end); it != current.end()) return &it->second;
    for (auto m = enclosing.rbegin(); m != enclosing.rend(); ++m) {
      if (auto it = (*m)->find(end); it != (*m)->end()) return &it->second;
    }
    return nullptr;
  }

  static bool dead(const Enclosing& enclosing, const ScopeMap& current, const def::End& end) {
    return lookup(enclosing, current, {end.first, "!skipped"}) ||
           lookup(enclosing, current, {end.first, "!off:" + end.second});
  }

  bool gated_off(const std::string& id, const Enclosing& enclosing, const ScopeMap& current) {
    for (const def::Edge* edge : graph.into(id)) {
      const def::Edge& e = *edge;
      if (e.to.second != "when") continue;
      if (lookup(enclosing, current, e.from)) continue;
      if (dead(enclosing, current, e.from)) return true;
      const def::Node* source = graph.find(e.from.first);
      if (!source || source->type != "if") return true;
    }
    return false;
  }

  std::map<std::string, Val> incoming(const std::string& id, const Enclosing& enclosing,
                                      const ScopeMap& current) {
    std::map<std::string, Val> out;
    for (const def::Edge* e : graph.into(id)) {
      if (const Val* v = lookup(enclosing, current, e->from)) out.try_emplace(e->to.second, *v);
    }
    return out;
  }

  ScopeMap missing(const std::string& id, const catalog::PortSpec& port, const Enclosing& enclosing,
                   const ScopeMap& current) {
    schedule(id, 0);
    bool any = false, all_quiet = true;
    for (const def::Edge* e : graph.into(id)) {
      if (e->to.second != port.key) continue;
      any = true;
      const def::Node* source = graph.find(e->from.first);
      bool quiet = dead(enclosing, current, e->from) || (source && source->type == "start");
      if (!quiet) all_quiet = false;
    }
    if (!any) {
      fail(id, std::nullopt, label_text(port.label) + "没接上");
      return {};
    }
    if (all_quiet) return skipped(id);
    fail(id, std::nullopt, label_text(port.label) + "的上游没有产出");
    return {};
  }

  bool unfilled_only(const std::string& text, const Enclosing& enclosing, const ScopeMap& current) {
    auto names = params::placeholders(text);
    if (names.empty()) return false;
    if (!kavro_base::text::trim(params::without_slots(text)).empty()) return false;
    for (const auto& name : names) {
      if (name.starts_with("input.")) {
        auto it = inputs.find(name.substr(6));
        if (it == inputs.end()) continue;
        if (const std::string* s = it->second.text()) {
          if (kavro_base::text::trim(*s).empty()) continue;
          return false;
        }
        if (it->second.number()) return false;
        continue;
      }
      if (auto dot = name.find('.'); dot != std::string::npos) {
        if (dead(enclosing, current, {name.substr(0, dot), name.substr(dot + 1)})) continue;
        return false;
      }
      return false;
    }
    return true;
  }

  // The item a slot naming another node's port resolves to, for position p.
  static std::optional<Item> slot_item(const Enclosing& enclosing, const ScopeMap& current,
                                       std::string_view node, std::string_view port,
                                       std::optional<std::uint64_t> p) {
    def::End end{std::string(node), std::string(port)};
    if (auto it = current.find(end); it != current.end()) {
      if (const Item* item = std::get_if<Item>(&it->second)) return *item;
      const Series& s = std::get<Series>(it->second);
      if (!p || *p >= s.items.size()) return std::nullopt;
      return s.items[*p];
    }
    const Val* v = lookup(enclosing, current, end);
    if (!v) return std::nullopt;
    if (const Item* item = std::get_if<Item>(v)) return *item;
    return std::nullopt;  // a series of an enclosing scope
  }

  // ---- calls

  // The bindings a slot's parameters are rendered with: the template and its
  // inputs, the slot's own inputs and the ports of the scopes around it, read
  // at position `p`.
  params::Bindings bindings(const value::PortMap& own, std::uint64_t index,
                            const Enclosing& enclosing, const ScopeMap& current,
                            std::optional<std::uint64_t> p) const {
    params::Bindings b;
    b.template_ = t.name;
    b.inputs = inputs;
    b.ports = [outer = &enclosing, scope = &current, p](std::string_view n, std::string_view port) {
      return slot_item(*outer, *scope, n, port, p);
    };
    b.own = own;
    b.index = index;
    return b;
  }

  bool is_fresh(const catalog::NodeSpec& spec, const def::Node& node, const value::PortMap& in) {
    if (spec.fresh) return true;
    bool toggled = spec.cache_toggle && node.fresh;
    if (spec.fresh_without && !in.count(*spec.fresh_without)) return true;
    return toggled;
  }

  void add_refs(json::Value& params) {
    if (!t.knowledge.empty()) {
      json::Value arr = json::Value::array();
      for (const auto& k : t.knowledge) arr.push_back(k);
      params["knowledge"] = std::move(arr);
    }
    if (!t.skills.empty()) {
      json::Value arr = json::Value::array();
      for (const auto& s : t.skills) arr.push_back(s);
      params["skills"] = std::move(arr);
    }
  }

  std::vector<std::optional<Call>> build_calls(const flow::Plan& plan, const def::Node& node,
                                               const catalog::NodeSpec& spec, const Turn& turn,
                                               std::uint64_t base, const Enclosing& enclosing,
                                               const ScopeMap& current) {
    std::vector<std::optional<Call>> calls;
    for (const auto& slot : plan.slots) {
      if (!slot) {
        calls.emplace_back();
        continue;
      }
      value::PortMap in = slot->inputs;
      in.erase("when");
      const std::uint64_t index =
          plan.per_item ? slot->index : (turn.positions.empty() ? 0 : turn.positions.back());
      const params::Bindings b =
          bindings(in, index, enclosing, current, plan.per_item ? slot->index : 0);
      json::Value params = params::resolve(spec, node.params, b);
      if (spec.refs) add_refs(params);
      std::string key = call_key(spec.type, params, in);
      if (!turn.path.empty()) {
        key = value::digest(key + ":turn:" + kavro_base::text::join(turn.path, "."));
      }
      if (spec.copy_refs) {
        add_refs(params);
        std::string request = t.post_request(inputs);
        if (!request.empty()) params["request"] = request;
      }
      if (is_fresh(spec, node, in)) key = value::digest(key + ":fresh:" + std::to_string(seed));
      if (spec.place == catalog::Place::cloud && turn.group && turn.group_total >= 2) {
        std::string g = *turn.group + "/" + node.id;
        if (plan.per_item) g += "#" + std::to_string(slot->index);
        params["series"] = json::Value::object({{"group", json::Value(g)},
                                                {"index", json::Value(turn.group_index + 1)},
                                                {"total", json::Value(turn.group_total)}});
      }
      Call call;
      call.node = node.id;
      call.kind = spec.type;
      call.key = std::move(key);
      call.index = base + slot->index;
      call.total = base + plan.slots.size();
      call.params = std::move(params);
      call.inputs = std::move(in);
      calls.emplace_back(std::move(call));
    }
    return calls;
  }

  // One host call under the node's gate, with its retries.
  asio::awaitable<Outcome> plain(const Call* call, std::shared_ptr<runtime::Semaphore> gate,
                                 int budget) {
    if (!call) co_return Outcome{};
    auto permit = co_await gate->acquire();
    if (host.cancelled()) co_return Outcome{Outcome::Kind::error, "已停止", {}};
    int attempts = 0;
    while (true) {
      Result<value::PortMap> r = co_await host.invoke(*call);
      if (r.ok()) {
        Outcome o{Outcome::Kind::values, {}, {}};
        for (auto& [port, item] : r.value()) o.values.emplace(port, Val(std::move(item)));
        co_return o;
      }
      if (attempts < budget && !host.cancelled()) {
        ++attempts;
        continue;
      }
      co_return Outcome{Outcome::Kind::error, r.error().message(), {}};
    }
  }

  // ---- nodes

  // A node's plan and calls, or (in `done`) what it yields without running.
  struct Prepared {
    std::optional<ScopeMap> done;
    flow::Plan plan;
    std::vector<std::optional<Call>> calls;
    std::uint64_t base = 0;
  };
  static Prepared yields(ScopeMap entries) {
    Prepared p;
    p.done = std::move(entries);
    return p;
  }

  asio::awaitable<ScopeMap> node_run(const def::Node& node, const Enclosing& enclosing,
                                     const Turn& turn, const ScopeMap& current);
  Prepared prepare(const def::Node& node, const catalog::NodeSpec& spec,
                   const catalog::Ports& ports, const Enclosing& enclosing, const Turn& turn,
                   const ScopeMap& current);
  std::vector<Outcome> run_builtin(const std::vector<std::optional<Call>>& calls);
  asio::awaitable<std::vector<Outcome>> run_hosted(const def::Node& node,
                                                   const catalog::NodeSpec& spec,
                                                   const std::vector<std::optional<Call>>& calls);
  ScopeMap read_results(const def::Node& node, const catalog::NodeSpec& spec,
                        const catalog::Ports& ports, const Turn& turn, const Prepared& prepared,
                        std::vector<Outcome>& results);
  asio::awaitable<ScopeMap> container_run(const def::Node& node, const catalog::NodeSpec& spec,
                                          const catalog::Ports& ports, const Enclosing& enclosing,
                                          const Turn& turn, const ScopeMap& current);
  asio::awaitable<std::vector<std::optional<Item>>> boxed(
      const def::Node& node, const catalog::Ports& ports, ScopeMap start, Enclosing enclosing,
      Turn turn, std::uint64_t index, std::shared_ptr<runtime::Semaphore> slots);
  asio::awaitable<ScopeMap> scope(const std::string& container, const Turn& turn,
                                  const Enclosing& enclosing, ScopeMap map);
  asio::awaitable<void> top();
};

asio::awaitable<ScopeMap> Ctx::node_run(const def::Node& node, const Enclosing& enclosing,
                                        const Turn& turn, const ScopeMap& current) {
  const catalog::NodeSpec* spec = catalog::catalog().node(node.type);
  if (!spec) co_return ScopeMap{};
  const std::string& id = node.id;
  if (spec->type == "start") {
    ScopeMap out;
    for (const auto& input : t.inputs) {
      if (auto it = inputs.find(input.key); it != inputs.end())
        out[{id, input.key}] = Val(it->second);
    }
    co_return out;
  }
  const catalog::Ports& ports = graph.ports(node);
  if (spec->container) {
    co_return co_await container_run(node, *spec, ports, enclosing, turn, current);
  }
  Prepared prepared = prepare(node, *spec, ports, enclosing, turn, current);
  if (prepared.done) co_return std::move(*prepared.done);
  std::vector<Outcome> results;
  if (spec->place == catalog::Place::builtin) {
    results = run_builtin(prepared.calls);
  } else {
    auto hosted = run_hosted(node, *spec, prepared.calls);
    results = co_await std::move(hosted);
  }
  co_return read_results(node, *spec, ports, turn, prepared, results);
}

// Everything before a node's calls run: the skip and missing-input checks,
// the plan and the calls. Kept out of the coroutine so that its frame stays
// small (a frame holds every local of the function).
Ctx::Prepared Ctx::prepare(const def::Node& node, const catalog::NodeSpec& spec,
                           const catalog::Ports& ports, const Enclosing& enclosing,
                           const Turn& turn, const ScopeMap& current) {
  const std::string& id = node.id;
  if (gated_off(id, enclosing, current)) {
    schedule(id, 0);
    return yields(skipped(id));
  }
  auto arrived = incoming(id, enclosing, current);
  for (const auto& q : ports.inputs) {
    if (!q.required || arrived.count(q.key)) continue;
    bool stands_in = false;
    if (std::any_of(spec.params.begin(), spec.params.end(),
                    [&](const auto& p) { return p.key == q.key; })) {
      auto v = node.params.find(q.key);
      stands_in = v != node.params.end() && v->second.is_string() &&
                  !kavro_base::text::trim(*v->second.as_string()).empty();
    }
    if (!stands_in) return yields(missing(id, q, enclosing, current));
  }
  for (const auto& p : spec.params) {
    if (!p.templated || !p.required) continue;
    auto v = node.params.find(p.key);
    if (v != node.params.end() && v->second.is_string() &&
        unfilled_only(*v->second.as_string(), enclosing, current)) {
      schedule(id, 0);
      return yields(skipped(id));
    }
  }
  auto plan = flow::invocations(ports.inputs, arrived);
  if (!plan.ok()) {
    schedule(id, 0);
    fail(id, std::nullopt, plan.error().message());
    return yields(ScopeMap{});
  }
  Prepared p;
  p.base = schedule(id, plan->slots.size());
  p.calls = build_calls(plan.value(), node, spec, turn, p.base, enclosing, current);
  p.plan = std::move(plan.value());
  return p;
}

std::vector<Outcome> Ctx::run_builtin(const std::vector<std::optional<Call>>& calls) {
  std::vector<Outcome> results;
  // Built-in types run at once, in slot order: no gate, retry or stop check.
  for (const auto& call : calls) {
    if (!call) {
      results.emplace_back();
      continue;
    }
    auto answer = builtin::run(call->kind, call->params, call->inputs,
                               call->key + std::to_string(call->index), seed);
    if (auto* values = std::get_if<std::map<std::string, Val>>(&answer)) {
      results.push_back(Outcome{Outcome::Kind::values, {}, std::move(*values)});
    } else if (auto* error = std::get_if<std::string>(&answer)) {
      results.push_back(Outcome{Outcome::Kind::error, std::move(*error), {}});
    } else {
      results.push_back(Outcome{Outcome::Kind::error, "不是内置节点", {}});
    }
  }
  return results;
}

asio::awaitable<std::vector<Outcome>> Ctx::run_hosted(const def::Node& node,
                                                        const catalog::NodeSpec& spec,
                                                        const std::vector<std::optional<Call>>& calls) {
  const std::string& id = node.id;
  std::vector<Outcome> results;
  auto g = gate(id, spec);
  int budget = node.on_error ? std::min<int>(node.on_error->retry, 3) : 0;
  if (calls.size() == 1) {
    // One call needs no task group: await it in place.
    auto only = plain(calls.front() ? &*calls.front() : nullptr, g, budget);
    results.push_back(co_await std::move(only));
  } else {
    std::vector<asio::awaitable<Outcome>> tasks;
    tasks.reserve(calls.size());
    for (const auto& call : calls) tasks.push_back(plain(call ? &*call : nullptr, g, budget));
    results = co_await runtime::join_all(std::move(tasks));
  }
  co_return results;
}

// Turns a node's results, in slot order, into events, counts, failures, end
// products and the entries it adds to its scope.
ScopeMap Ctx::read_results(const def::Node& node, const catalog::NodeSpec& spec,
                           const catalog::Ports& ports, const Turn& turn, const Prepared& prepared,
                           std::vector<Outcome>& results) {
  const std::string& id = node.id;
  const flow::Plan& plan = prepared.plan;
  const std::uint64_t base = prepared.base;
  // Read the results in slot order.
  const bool indexed = plan.per_item || !turn.positions.empty();
  std::vector<std::vector<std::optional<Item>>> lists(ports.outputs.size());
  std::vector<std::vector<std::optional<Item>>> series_lists(ports.outputs.size());
  std::vector<bool> got_series(ports.outputs.size(), false);
  std::vector<std::string> branches;
  int errors = 0;
  for (std::size_t slot = 0; slot < results.size(); ++slot) {
    const std::uint64_t index = base + slot;
    Outcome& r = results[slot];
    if (r.kind == Outcome::Kind::skipped) {
      for (auto& l : lists) l.emplace_back();
      continue;
    }
    if (r.kind == Outcome::Kind::error) {
      Event e;
      e.kind = Event::Kind::item_done;
      e.node = id;
      e.index = index;
      e.ok = false;
      e.error = r.error;
      emit(e);
      fail(id, indexed ? std::optional<std::uint64_t>(index) : std::nullopt, r.error);
      ++errors;
      for (auto& l : lists) l.emplace_back();
      continue;
    }
    if (auto b = r.values.find("@branch"); b != r.values.end()) {
      if (const Item* item = std::get_if<Item>(&b->second); item && item->text()) {
        branches.push_back(*item->text());
      }
    }
    Event e;
    e.kind = Event::Kind::item_done;
    e.node = id;
    e.index = index;
    e.ok = true;
    for (const auto& [port, v] : r.values) {
      if (port == "@branch") continue;
      if (const Item* item = std::get_if<Item>(&v)) e.outputs.emplace(port, *item);
    }
    {
      std::lock_guard lock(shared_mu);
      counts[id].done += 1;
      shared.succeeded += 1;
      if (auto end = ends.find(id); end != ends.end()) {
        if (auto a = r.values.find("asset"); a != r.values.end()) {
          if (const Item* item = std::get_if<Item>(&a->second)) {
            shared.outputs[end->second].push_back(*item);
          }
        }
      }
    }
    emit(e);
    for (std::size_t o = 0; o < ports.outputs.size(); ++o) {
      auto v = r.values.find(ports.outputs[o].key);
      if (v == r.values.end()) {
        lists[o].emplace_back();
      } else if (const Series* s = std::get_if<Series>(&v->second)) {
        got_series[o] = true;
        series_lists[o].insert(series_lists[o].end(), s->items.begin(), s->items.end());
      } else {
        lists[o].emplace_back(std::get<Item>(v->second));
      }
    }
  }

  if (errors > 0 && node.on_error && node.on_error->stop_run) {
    std::lock_guard lock(shared_mu);
    if (!shared.halting) shared.halting = id;
    stop = true;
  }

  ScopeMap out;
  for (std::size_t o = 0; o < ports.outputs.size(); ++o) {
    const auto& port = ports.outputs[o];
    if (port.many) {
      if (got_series[o]) out[{id, port.key}] = Val(Series{series_lists[o]});
      continue;
    }
    auto& list = lists[o];
    bool any = std::any_of(list.begin(), list.end(), [](const auto& i) { return i.has_value(); });
    if (!any) continue;
    if (plan.per_item) {
      out[{id, port.key}] = Val(Series{list});
    } else {
      out[{id, port.key}] = Val(*list.front());
    }
  }
  if (spec.type == "if") {
    for (const auto& port : ports.outputs) {
      if (std::find(branches.begin(), branches.end(), port.key) == branches.end()) {
        out[{id, "!off:" + port.key}] = Val(sentinel());
      }
    }
  }
  return out;
}


asio::awaitable<ScopeMap> Ctx::container_run(const def::Node& node, const catalog::NodeSpec& spec,
                                             const catalog::Ports& ports,
                                             const Enclosing& enclosing, const Turn& turn,
                                             const ScopeMap& current) {
  const std::string& id = node.id;
  if (gated_off(id, enclosing, current)) {
    schedule(id, 0);
    co_return skipped(id);
  }
  auto arrived = incoming(id, enclosing, current);
  for (const auto& q : ports.inputs) {
    if (q.required && !arrived.count(q.key)) co_return missing(id, q, enclosing, current);
  }
  auto plan = flow::invocations(ports.inputs, arrived);
  if (!plan.ok()) {
    schedule(id, 0);
    fail(id, std::nullopt, plan.error().message());
    co_return ScopeMap{};
  }
  Enclosing inner_enclosing = enclosing;
  inner_enclosing.push_back(&current);
  const std::size_t pairs = std::min(ports.inner_inputs.size(), ports.outputs.size());
  // Per pass (slot): nothing, or per collect pair the items of its turns.
  std::vector<std::optional<std::vector<std::vector<std::optional<Item>>>>> passes;

  for (const auto& slot : plan->slots) {
    if (!slot) {
      passes.emplace_back();
      continue;
    }
    value::PortMap in = slot->inputs;
    in.erase("when");
    const params::Bindings b = bindings(in, turn.positions.empty() ? 0 : turn.positions.back(),
                                        enclosing, current, std::nullopt);
    json::Value params = params::resolve(spec, node.params, b);

    // The turns of this pass: their seeded entries and keys.
    struct Planned {
      ScopeMap entries;
      std::string key;
    };
    std::vector<Planned> planned;
    if (spec.type == "repeat") {
      double times = params["times"].is_number() ? *params["times"].as_f64() : 3;
      times = std::clamp(times, 1.0, 100.0);
      for (std::uint64_t e = 0; e < static_cast<std::uint64_t>(times); ++e) {
        Planned p;
        p.entries[{id, "index"}] = Val(Item::of_number(static_cast<double>(e + 1)));
        if (auto items = in.find("items"); items != in.end())
          p.entries[{id, "items"}] = Val(items->second);
        p.key = std::to_string(e);
        planned.push_back(std::move(p));
      }
    } else {
      std::vector<std::pair<const catalog::PortSpec*, std::vector<Item>>> lists;
      for (const auto& q : ports.inputs) {
        auto v = in.find(q.key);
        if (v == in.end()) continue;
        if (const value::Group* g = v->second.group()) {
          lists.emplace_back(&q, *g);
        } else {
          lists.emplace_back(&q, std::vector<Item>{v->second});
        }
      }
      bool mismatch = false;
      for (const auto& [q, l] : lists) {
        if (l.size() != lists.front().second.size()) {
          schedule(id, 0);
          fail(id, std::nullopt,
               "接进来的几组个数不一样（" + q->label + " 有 " + std::to_string(l.size()) + " 个，" +
                   lists.front().first->label + " 有 " +
                   std::to_string(lists.front().second.size()) + " 个）");
          mismatch = true;
          break;
        }
      }
      if (mismatch) {
        passes.emplace_back();
        continue;
      }
      const std::size_t n = lists.empty() ? 0 : lists.front().second.size();
      std::map<std::string, int> seen;
      for (std::size_t i = 0; i < n; ++i) {
        Planned p;
        std::string joined;
        for (std::size_t k = 0; k < lists.size(); ++k) {
          const auto& [q, l] = lists[k];
          std::uint64_t no = validate::instance_no(q->key);
          std::string port = no <= 1 ? "item" : "item" + std::to_string(no);
          p.entries[{id, port}] = Val(l[i]);
          if (k) joined += "+";
          joined += l[i].key();
        }
        p.entries[{id, "index"}] = Val(Item::of_number(static_cast<double>(i + 1)));
        std::string d = value::digest(joined);
        p.key = d + "#" + std::to_string(++seen[d]);
        planned.push_back(std::move(p));
      }
    }

    const std::uint64_t base = schedule(id, planned.size());
    double par = params["parallel"].is_number() ? *params["parallel"].as_f64() : 3;
    auto limit =
        std::make_shared<runtime::Semaphore>(static_cast<std::size_t>(std::clamp(par, 1.0, 10.0)));
    Turn pass = plan->per_item ? turn.enter(slot->index, std::to_string(slot->index)) : turn;

    std::vector<asio::awaitable<std::vector<std::optional<Item>>>> tasks;
    for (std::size_t pos = 0; pos < planned.size(); ++pos) {
      Turn inner = spec.type == "repeat"
                       ? pass.enter_repeat(pos, planned[pos].key, id, planned.size())
                       : pass.enter(pos, planned[pos].key);
      tasks.push_back(boxed(node, ports, std::move(planned[pos].entries), inner_enclosing,
                            std::move(inner), base + pos, limit));
    }
    auto outcomes = co_await runtime::join_all(std::move(tasks));
    std::vector<std::vector<std::optional<Item>>> by_pair(pairs);
    for (auto& o : outcomes)
      for (std::size_t k = 0; k < pairs; ++k) by_pair[k].push_back(std::move(o[k]));
    passes.emplace_back(std::move(by_pair));
  }

  // A group of the present items when one of them is not a group, else nothing.
  auto gather = [](const std::vector<std::optional<Item>>& list) -> std::optional<Item> {
    value::Group present;
    bool single = false;
    for (const auto& i : list) {
      if (!i) continue;
      if (!i->group()) single = true;
      present.push_back(*i);
    }
    if (!single) return std::nullopt;
    return Item::of_group(std::move(present));
  };
  ScopeMap out;
  for (std::size_t k = 0; k < pairs; ++k) {
    const def::End key{id, ports.outputs[k].key};
    if (plan->per_item) {
      Series s;
      bool any = false;
      for (const auto& pass : passes) {
        std::optional<Item> e = pass ? gather((*pass)[k]) : std::nullopt;
        any = any || e.has_value();
        s.items.push_back(std::move(e));
      }
      if (any) out[key] = Val(std::move(s));
      continue;
    }
    if (passes.empty() || !passes.front()) continue;
    const auto& list = (*passes.front())[k];
    if (std::none_of(list.begin(), list.end(), [](const auto& i) { return i.has_value(); }))
      continue;
    if (auto g = gather(list)) {
      out[key] = Val(std::move(*g));
    } else {
      out[key] = Val(Series{list});
    }
  }
  co_return out;
}

asio::awaitable<std::vector<std::optional<Item>>> Ctx::boxed(
    const def::Node& node, const catalog::Ports& ports, ScopeMap start, Enclosing enclosing,
    Turn turn, std::uint64_t index, std::shared_ptr<runtime::Semaphore> slots) {
  const std::size_t pairs = std::min(ports.inner_inputs.size(), ports.outputs.size());
  auto permit = co_await slots->acquire();
  std::vector<std::optional<Item>> outcome(pairs);
  if (halted()) co_return outcome;
  ScopeMap finished = co_await scope(node.id, turn, enclosing, std::move(start));
  for (std::size_t k = 0; k < pairs; ++k) {
    const std::string& collect = ports.inner_inputs[k].key;
    const auto& wires = graph.into(node.id);
    auto edge = std::find_if(wires.begin(), wires.end(),
                             [&](const def::Edge* e) { return e->to.second == collect; });
    if (edge == wires.end()) continue;
    const Val* v = lookup(enclosing, finished, (*edge)->from);
    if (!v) continue;
    if (const Item* item = std::get_if<Item>(v)) {
      outcome[k] = *item;
    } else {
      value::Group present;
      for (const auto& e : std::get<Series>(*v).items)
        if (e) present.push_back(*e);
      outcome[k] = Item::of_group(std::move(present));
    }
  }
  const bool ok = pairs > 0 && outcome[0].has_value();
  {
    std::lock_guard lock(shared_mu);
    (ok ? counts[node.id].done : counts[node.id].failed) += 1;
  }
  Event e;
  e.kind = Event::Kind::item_done;
  e.node = node.id;
  e.index = index;
  e.ok = ok;
  emit(e);
  co_return outcome;
}

asio::awaitable<ScopeMap> Ctx::scope(const std::string& container, const Turn& turn,
                                     const Enclosing& enclosing, ScopeMap map) {
  const auto& order = graph.scope_order(container);
  if (!order) co_return map;
  for (const auto& id : *order) {
    if (halted()) continue;
    const def::Node* n = graph.find(id);
    ScopeMap entries = co_await node_run(*n, enclosing, turn, map);
    for (auto& [k, v] : entries) map.insert_or_assign(k, std::move(v));
  }
  co_return map;
}

asio::awaitable<void> Ctx::top() {
  const auto& order = graph.scope_order(std::nullopt);
  if (!order) co_return;
  ScopeMap map;
  map.reserve(2 * t.nodes.size());  // about one output per node; no rehash on the way
  const Turn turn;
  const Enclosing none;
  for (const auto& id : *order) {
    if (halted()) {
      if (host.cancelled()) {
        std::lock_guard lock(shared_mu);
        shared.cancelled = true;
      }
      break;
    }
    const def::Node* n = graph.find(id);
    ScopeMap entries = co_await node_run(*n, none, turn, map);
    for (auto& [k, v] : entries) map.insert_or_assign(k, std::move(v));
    if (const catalog::NodeSpec* spec = graph.spec(id); spec && spec->container) {
      for (const def::Node* inner : graph.inside(id)) finish(inner->id);
    } else {
      // A top-level node runs once: its own gate is done with (inner nodes
      // keep theirs for later turns, local nodes share one).
      std::lock_guard lock(gates_mu);
      gates.erase(id);
    }
    finish(id);
  }
}

asio::awaitable<RunOutcome> drive(const def::Template& t, std::map<std::string, Item> inputs,
                                  std::uint64_t seed, Host& host, const Sink& sink) {
  Ctx ctx(t, std::move(inputs), host, sink, seed);
  if (!ctx.graph.topo_order()) {
    RunOutcome out;
    out.failures.push_back(Failure{std::nullopt, "", "连线绕成了一个圈"});
    co_return out;
  }
  co_await ctx.top();
  RunOutcome out;
  {
    std::lock_guard lock(ctx.shared_mu);
    out = std::move(ctx.shared);
  }
  if (host.cancelled()) out.cancelled = true;
  co_return out;
}

}  // namespace

Turn Turn::enter(std::uint64_t position, std::string key) const {
  Turn t;
  t.positions = positions;
  t.positions.push_back(position);
  t.path = path;
  t.path.push_back(std::move(key));
  return t;
}

Turn Turn::enter_repeat(std::uint64_t position, std::string key, std::string_view container,
                        std::uint64_t turns) const {
  Turn t = enter(position, std::move(key));
  t.group = std::string(container) + "@" + kavro_base::text::join(path, ".");
  t.group_index = position;
  t.group_total = turns;
  return t;
}

json::Value Event::to_json() const {
  json::Value out = json::Value::object();
  out["node"] = node;
  switch (kind) {
    case Kind::node_started:
      out["event"] = "node_started";
      out["total"] = total;
      break;
    case Kind::item_done:
      out["event"] = "item_done";
      out["index"] = index;
      out["ok"] = ok;
      if (error) out["error"] = *error;
      if (!outputs.empty()) out["outputs"] = value::to_json(outputs);
      break;
    case Kind::node_done:
      out["event"] = "node_done";
      out["done"] = done;
      out["failed"] = failed;
      break;
  }
  return out;
}

std::string call_key(std::string_view type, const json::Value& params,
                     const value::PortMap& inputs) {
  json::Value keys = json::Value::object();
  for (const auto& [port, item] : inputs) keys[port] = item.key();
  json::Value doc =
      json::Value::object({{"i", std::move(keys)}, {"k", json::Value(type)}, {"p", params}});
  json::WriteOptions options;
  options.exponent = kavro_base::number::Exponent::bare;
  return value::digest(json::write(doc, options));
}

std::uint64_t seed_of(std::string_view text) {
  std::string d = value::digest("seed:" + std::string(text));
  return std::stoull(d.substr(0, 16), nullptr, 16);
}

asio::awaitable<RunOutcome> run(const def::Template& t, std::map<std::string, Item> inputs,
                                std::uint64_t seed, Host& host, Sink sink) {
  // Everything of one run happens on one strand: events reach the sink one
  // at a time and in order, whatever executor the caller runs on.
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto work = drive(t, std::move(inputs), seed, host, sink);
  co_return co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
}

}  // namespace kavro_template::engine
