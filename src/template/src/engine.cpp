// The template engine: runs a template graph in dependency order through its host.
#include "kavro_template/engine.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <span>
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

using detail::Id;
using detail::kNoId;
using detail::ScopeNo;

// Port keys as numbers, handed out per run as they are met.
using PortNo = std::uint32_t;
constexpr PortNo kNoPort = UINT32_MAX;

// A scope map key: a node's id number and a port number in one word.
using Key = std::uint64_t;
Key key_of(Id node, PortNo port) {
  return (static_cast<Key>(node) << 32) | port;
}
// Spreads keys so that neighbouring id numbers land in neighbouring buckets:
// a run reads and writes the values of nodes close in id number one after
// another, so a large scope's buckets are visited nearly in order instead of
// all over a table of megabytes. The ports of one node spread over a few
// buckets.
struct KeyHash {
  std::size_t operator()(Key k) const noexcept {
    return static_cast<std::size_t>((k >> 32) * 8 + (k & 0xffffffffu));
  }
};
// The values of one scope by wire end; only looked up, never walked in order.
using ScopeMap = std::unordered_map<Key, Val, KeyHash>;

// One scope map of a running chain of scopes, linked to the one around it.
// A chain is shared by the turns that run inside it; each frame lives as
// long as the scope it stands for runs.
struct Frame {
  const ScopeMap* map;
  ScopeNo scope;
  std::uint32_t depth;  // the top is 0
  // Every frame from the top sits at the depth the dependency walk gave its
  // scope, so a value's frame can be found by depth.
  bool exact;
  const Frame* outer;  // nullptr at the top
  const Frame* jump;   // a frame further out, for lookups by depth

  Frame(const ScopeMap* map, ScopeNo scope, const Frame* outer,
        const std::vector<std::uint32_t>& depths)
      : map(map), scope(scope), depth(outer ? outer->depth + 1 : 0), outer(outer) {
    exact = (!outer || outer->exact) && scope < depths.size() && depths[scope] == depth;
    // Jump links of skew-binary lengths: the frame at any depth is reached
    // in a number of steps logarithmic in the depth.
    if (!outer) {
      jump = this;
    } else if (outer->depth - outer->jump->depth == outer->jump->depth - outer->jump->jump->depth) {
      jump = outer->jump->jump;
    } else {
      jump = outer;
    }
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // The frame at `d` (at most this frame's depth) on the way to the top.
  const Frame* at_depth(std::uint32_t d) const {
    const Frame* f = this;
    while (f->depth > d) f = f->jump->depth >= d ? f->jump : f->outer;
    return f;
  }
};

// One level of container turns around a node run, linked to the levels
// around it (nullptr: the top level). Texts made of the whole chain (the
// turn path, a repeat's group) are built only when a call needs them.
struct Level {
  const Level* outer = nullptr;
  std::uint64_t position = 0;
  std::string key;
  // A turn of a repeat: the repeat's id, its series group.
  std::optional<std::string_view> repeat;
  std::uint64_t group_index = 0;
  std::uint64_t group_total = 0;
};

std::uint64_t innermost(const Level* level) {
  return level ? level->position : 0;
}

// The keys of the levels from the outermost, joined with ".".
std::string path_of(const Level* level) {
  std::vector<const std::string*> keys;
  for (; level; level = level->outer) keys.push_back(&level->key);
  std::string out;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (it != keys.rbegin()) out += '.';
    out += **it;
  }
  return out;
}

Level enter(const Level* outer, std::uint64_t position, std::string key) {
  Level l;
  l.outer = outer;
  l.position = position;
  l.key = std::move(key);
  return l;
}

// What one invocation yielded: skipped, an error text or port values.
struct Outcome {
  enum class Kind { skipped, error, values } kind = Kind::skipped;
  std::string error;
  std::map<std::string, Val> values;
};

struct Counts {
  std::uint64_t total = 0, done = 0, failed = 0;
  bool known = false;  // the node has been counted at all
};

Item sentinel() {
  return Item::of_text("");
}

std::string label_text(std::string_view l) {
  return "「" + std::string(l) + "」";
}

// Hash and equality that look texts up without copying them.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// A wire into a node, resolved once: its source and the port it ends at.
struct Wire {
  Id from;
  PortNo from_port;
  PortNo to_port;
  const std::string* to_key;
};

// Where in a chain of scopes a node's values can be: a scope it is a member
// of (or, for a container, its own turns), at the depth of that scope.
struct Place {
  std::uint32_t depth;
  ScopeNo scope;
};

struct Ctx {
  const def::Template& t;
  // Nodes, wires, ports and scope orders, indexed once for the whole run.
  detail::Graph graph;
  std::map<std::string, Item> inputs;
  Host& host;
  const Sink& sink;
  // End nodes: by id number a label's place in `labels` + 1, or 0.
  std::vector<std::uint32_t> ends;
  std::vector<std::string> labels;
  std::uint64_t seed;

  // Port numbers: the text of each, and by number the "!off:" port of it.
  std::unordered_map<std::string, PortNo, TextHash, std::equal_to<>> port_nos;
  std::vector<std::string> port_names;
  std::vector<PortNo> off_ports;
  PortNo skipped_port, index_port, items_port, when_port;
  // The wires into each node, by id number: those of id n are
  // wires[wire_start[n]] up to wires[wire_start[n + 1]], in document order.
  std::vector<std::uint32_t> wire_start;
  std::vector<Wire> wires;
  std::vector<const catalog::NodeSpec*> specs;  // by node position
  std::unordered_map<const catalog::Ports*, std::vector<PortNo>> output_ports;
  // By scope number the depth of the scope (the top 0), and by id number
  // the places its values can be, deepest first.
  std::vector<std::uint32_t> depths;
  std::vector<std::uint32_t> place_start;
  std::vector<Place> places;

  std::mutex shared_mu;
  RunOutcome shared;
  std::vector<Counts> counts;  // by id number
  bool stop = false;

  std::mutex gates_mu;
  // By id number, and under kNoId the shared local gate.
  std::unordered_map<Id, std::shared_ptr<runtime::Semaphore>> gates;

  Ctx(const def::Template& t, std::map<std::string, Item> inputs, Host& host, const Sink& sink,
      std::uint64_t seed)
      : t(t), graph(t), inputs(std::move(inputs)), host(host), sink(sink), seed(seed) {
    const auto& index = graph.index();
    ends.assign(index.ids(), 0);
    for (auto& o : t.outputs()) {
      const Id n = index.id_of(o.node);
      if (n == kNoId || ends[n]) continue;
      labels.push_back(std::move(o.label));
      ends[n] = static_cast<std::uint32_t>(labels.size());
    }
    counts.resize(index.ids());
    skipped_port = port("!skipped");
    index_port = port("index");
    items_port = port("items");
    when_port = port("when");
    wire_start.assign(index.ids() + 1, 0);
    for (const auto& e : t.edges) {
      if (const Id to = graph.target_of(e); to != kNoId) ++wire_start[to + 1];
    }
    for (std::size_t n = 0; n < index.ids(); ++n) wire_start[n + 1] += wire_start[n];
    wires.resize(wire_start.back());
    std::vector<std::uint32_t> next(wire_start.begin(), wire_start.end() - 1);
    for (const auto& e : t.edges) {
      const Id to = graph.target_of(e);
      if (to == kNoId) continue;
      wires[next[to]++] =
          Wire{graph.source_of(e), port(e.from.second), port(e.to.second), &e.to.second};
    }
    const auto& cat = catalog::catalog();
    specs.reserve(t.nodes.size());
    for (const auto& n : t.nodes) specs.push_back(cat.node(n.type));
  }

  std::span<const Wire> into(Id id) const {
    return {wires.data() + wire_start[id], wires.data() + wire_start[id + 1]};
  }

  const catalog::NodeSpec* spec_of(const def::Node& node) const {
    return specs[graph.index().position(node)];
  }

  // Settles the scope depths and the places of every id; false when the
  // nodes have no order (the wires or the containers run in a circle).
  bool plan() {
    auto walked = graph.scope_depths();
    if (!walked) return false;
    depths = std::move(*walked);
    const auto& index = graph.index();
    // Up to two places per node: its scope, and its own turns when it is a
    // container; repeated ids gather the places of all their nodes.
    std::vector<std::uint32_t> count(index.ids() + 1, 0);
    std::vector<std::pair<Id, ScopeNo>> found;
    found.reserve(t.nodes.size() + 16);
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
      const Id n = index.id_at(i);
      found.emplace_back(n, graph.scope_at(i));
      if (specs[i] && specs[i]->container) found.emplace_back(n, 1 + n);
    }
    for (const auto& [n, scope] : found) ++count[n + 1];
    place_start.assign(index.ids() + 1, 0);
    for (std::size_t n = 0; n < index.ids(); ++n) place_start[n + 1] = place_start[n] + count[n + 1];
    places.assign(found.size(), Place{detail::kNoDepth, 0});
    std::vector<std::uint32_t> next(place_start.begin(), place_start.end() - 1);
    for (const auto& [n, scope] : found) {
      const std::uint32_t d = scope < depths.size() ? depths[scope] : detail::kNoDepth;
      places[next[n]++] = Place{d, scope};
    }
    for (std::size_t n = 0; n < index.ids(); ++n) {
      auto first = places.begin() + place_start[n], last = places.begin() + place_start[n + 1];
      if (last - first > 1) {
        std::sort(first, last, [](const Place& x, const Place& y) {
          return x.depth != y.depth ? x.depth > y.depth : x.scope < y.scope;
        });
      }
    }
    return true;
  }

  void emit(const Event& e) {
    if (sink) sink(e);
  }

  bool halted() { return stop || host.cancelled(); }

  Id id_of(const def::Node& node) const { return graph.index().id_at(graph.index().position(node)); }

  // ---- port numbers

  PortNo port(std::string_view name) {
    if (auto it = port_nos.find(name); it != port_nos.end()) return it->second;
    const auto n = static_cast<PortNo>(port_names.size());
    port_names.emplace_back(name);
    off_ports.push_back(kNoPort);
    port_nos.emplace(std::string(name), n);
    return n;
  }

  // The number of a port met so far, or kNoPort: no value can be under it.
  PortNo known_port(std::string_view name) const {
    auto it = port_nos.find(name);
    return it == port_nos.end() ? kNoPort : it->second;
  }

  // The port marking `p` as a branch not taken.
  PortNo off_port(PortNo p) {
    if (off_ports[p] == kNoPort) {
      const PortNo off = port("!off:" + port_names[p]);
      off_ports[p] = off;
    }
    return off_ports[p];
  }

  const std::vector<PortNo>& outputs_of(const catalog::Ports& ports) {
    auto [it, added] = output_ports.try_emplace(&ports);
    if (added) {
      for (const auto& o : ports.outputs) it->second.push_back(port(o.key));
    }
    return it->second;
  }

  ScopeMap skipped(Id id) const {
    return {{key_of(id, skipped_port), Val(sentinel())}};
  }

  // ---- bookkeeping

  std::uint64_t schedule(Id id, std::uint64_t n) {
    std::uint64_t old;
    {
      std::lock_guard lock(shared_mu);
      auto& c = counts[id];
      c.known = true;
      old = c.total;
      c.total = old + n;
    }
    Event e;
    e.kind = Event::Kind::node_started;
    e.node = graph.index().first(id).id;
    e.total = old + n;
    emit(e);
    return old;
  }

  void fail(Id id, std::optional<std::uint64_t> index, std::string message) {
    std::lock_guard lock(shared_mu);
    counts[id].known = true;
    counts[id].failed += 1;
    shared.failures.push_back(Failure{index, graph.index().first(id).id, std::move(message)});
  }

  void finish(Id id) {
    Counts c;
    {
      std::lock_guard lock(shared_mu);
      c = counts[id];
      counts[id].known = true;
    }
    const def::Node& n = graph.index().first(id);
    if (n.type == "start") return;
    if (!c.known) {
      Event started;
      started.kind = Event::Kind::node_started;
      started.node = n.id;
      emit(started);
    }
    Event done;
    done.kind = Event::Kind::node_done;
    done.node = n.id;
    done.done = c.done;
    done.failed = c.failed;
    emit(done);
  }

  std::shared_ptr<runtime::Semaphore> gate(const def::Node& node, const catalog::NodeSpec& spec) {
    // Local nodes share one gate, named "@local" like a node id could be.
    const bool local = spec.place == catalog::Place::local || node.id == "@local";
    const Id slot = local ? kNoId : id_of(node);
    std::lock_guard lock(gates_mu);
    auto& g = gates[slot];
    if (!g) g = std::make_shared<runtime::Semaphore>(std::max<std::size_t>(host.parallel(spec), 1));
    return g;
  }

  // ---- value lookup

  // The value under (node, port) seen from `here`: its own map first, then
  // the maps around it from the innermost out; nullptr when none has it.
  const Val* lookup(const Frame* here, Id node, PortNo port) const {
    if (node == kNoId || port == kNoPort) return nullptr;
    const Key key = key_of(node, port);
    // Frames off the walk's depths (of a container whose inside the walk
    // never entered) are searched one by one; the frames around them are
    // exact again.
    for (; here && !here->exact; here = here->outer) {
      if (auto it = here->map->find(key); it != here->map->end()) return &it->second;
    }
    if (!here) return nullptr;
    // Only the maps of the node's places can hold it; visit those of the
    // chain, deepest first.
    for (std::uint32_t i = place_start[node]; i < place_start[node + 1]; ++i) {
      const Place& p = places[i];
      if (p.depth > here->depth) continue;
      const Frame* f = here->at_depth(p.depth);
      if (f->scope != p.scope) continue;
      if (auto it = f->map->find(key); it != f->map->end()) return &it->second;
    }
    return nullptr;
  }

  bool dead(const Frame* here, Id node, PortNo port) const {
    if (lookup(here, node, skipped_port)) return true;
    return port != kNoPort && off_ports[port] != kNoPort && lookup(here, node, off_ports[port]);
  }

  bool gated_off(Id id, const Frame* here) const {
    for (const Wire& w : into(id)) {
      if (w.to_port != when_port) continue;
      if (lookup(here, w.from, w.from_port)) continue;
      if (dead(here, w.from, w.from_port)) return true;
      if (w.from == kNoId || graph.index().first(w.from).type != "if") return true;
    }
    return false;
  }

  std::map<std::string, Val> incoming(Id id, const Frame* here) const {
    std::map<std::string, Val> out;
    for (const Wire& w : into(id)) {
      if (const Val* v = lookup(here, w.from, w.from_port)) out.try_emplace(*w.to_key, *v);
    }
    return out;
  }

  ScopeMap missing(Id id, const catalog::PortSpec& port, const Frame* here) {
    schedule(id, 0);
    bool any = false, all_quiet = true;
    const PortNo key = known_port(port.key);
    for (const Wire& w : into(id)) {
      if (w.to_port != key) continue;
      any = true;
      bool quiet = dead(here, w.from, w.from_port) ||
                   (w.from != kNoId && graph.index().first(w.from).type == "start");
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

  bool unfilled_only(const std::string& text, const Frame* here) const {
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
        const std::string_view whole(name);
        if (dead(here, graph.index().id_of(whole.substr(0, dot)),
                 known_port(whole.substr(dot + 1))))
          continue;
        return false;
      }
      return false;
    }
    return true;
  }

  // The item a slot naming another node's port resolves to, for position p.
  std::optional<Item> slot_item(const Frame* here, std::string_view node, std::string_view port,
                                std::optional<std::uint64_t> p) const {
    const Id n = graph.index().id_of(node);
    const PortNo pn = known_port(port);
    if (n == kNoId || pn == kNoPort) return std::nullopt;
    if (auto it = here->map->find(key_of(n, pn)); it != here->map->end()) {
      if (const Item* item = std::get_if<Item>(&it->second)) return *item;
      const Series& s = std::get<Series>(it->second);
      if (!p || *p >= s.items.size()) return std::nullopt;
      return s.items[*p];
    }
    const Val* v = lookup(here, n, pn);
    if (!v) return std::nullopt;
    if (const Item* item = std::get_if<Item>(v)) return *item;
    return std::nullopt;  // a series of an enclosing scope
  }

  // ---- calls

  // The bindings a slot's parameters are rendered with: the template and its
  // inputs, the slot's own inputs and the ports of the scopes around it, read
  // at position `p`.
  params::Bindings bindings(const value::PortMap& own, std::uint64_t index, const Frame* here,
                            std::optional<std::uint64_t> p) const {
    params::Bindings b;
    b.template_ = t.name;
    b.inputs = inputs;
    b.ports = [this, here, p](std::string_view n, std::string_view port) {
      return slot_item(here, n, port, p);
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
                                               const catalog::NodeSpec& spec, const Level* turn,
                                               std::uint64_t base, const Frame* here) {
    std::vector<std::optional<Call>> calls;
    // Texts of the whole turn chain, made once for all the node's calls.
    const std::string path = turn ? path_of(turn) : std::string();
    const bool grouped = spec.place == catalog::Place::cloud && turn && turn->repeat &&
                         turn->group_total >= 2;
    const std::string group =
        grouped ? std::string(*turn->repeat) + "@" + path_of(turn->outer) : std::string();
    for (const auto& slot : plan.slots) {
      if (!slot) {
        calls.emplace_back();
        continue;
      }
      value::PortMap in = slot->inputs;
      in.erase("when");
      const std::uint64_t index =
          plan.per_item ? slot->index : innermost(turn);
      const params::Bindings b = bindings(in, index, here, plan.per_item ? slot->index : 0);
      json::Value params = params::resolve(spec, node.params, b);
      if (spec.refs) add_refs(params);
      std::string key = call_key(spec.type, params, in);
      if (turn) key = value::digest(key + ":turn:" + path);
      if (spec.copy_refs) {
        add_refs(params);
        std::string request = t.post_request(inputs);
        if (!request.empty()) params["request"] = request;
      }
      if (is_fresh(spec, node, in)) key = value::digest(key + ":fresh:" + std::to_string(seed));
      if (grouped) {
        std::string g = group + "/" + node.id;
        if (plan.per_item) {
          g += '#';
          g += std::to_string(slot->index);
        }
        params["series"] = json::Value::object({{"group", json::Value(g)},
                                                {"index", json::Value(turn->group_index + 1)},
                                                {"total", json::Value(turn->group_total)}});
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

  asio::awaitable<ScopeMap> node_run(const def::Node& node, const Frame* here,
                                     const Level* turn);
  Prepared prepare(const def::Node& node, const catalog::NodeSpec& spec,
                   const catalog::Ports& ports, const Frame* here, const Level* turn);
  std::vector<Outcome> run_builtin(const std::vector<std::optional<Call>>& calls);
  asio::awaitable<std::vector<Outcome>> run_hosted(const def::Node& node,
                                                   const catalog::NodeSpec& spec,
                                                   const std::vector<std::optional<Call>>& calls);
  ScopeMap read_results(const def::Node& node, const catalog::NodeSpec& spec,
                        const catalog::Ports& ports, const Level* turn, const Prepared& prepared,
                        std::vector<Outcome>& results);
  asio::awaitable<ScopeMap> container_run(const def::Node& node, const catalog::NodeSpec& spec,
                                          const catalog::Ports& ports, const Frame* here,
                                          const Level* turn);
  asio::awaitable<std::vector<std::optional<Item>>> boxed(
      const def::Node& node, const catalog::Ports& ports, ScopeMap start, const Frame* outer,
      Level turn, std::uint64_t index, std::shared_ptr<runtime::Semaphore> slots);
  asio::awaitable<ScopeMap> scope(Id container, const Level* turn, const Frame* outer,
                                  ScopeMap map);
  asio::awaitable<void> top();
};

asio::awaitable<ScopeMap> Ctx::node_run(const def::Node& node, const Frame* here,
                                        const Level* turn) {
  const catalog::NodeSpec* spec = spec_of(node);
  if (!spec) co_return ScopeMap{};
  const Id id = id_of(node);
  if (spec->type == "start") {
    ScopeMap out;
    for (const auto& input : t.inputs) {
      if (auto it = inputs.find(input.key); it != inputs.end())
        out[key_of(id, port(input.key))] = Val(it->second);
    }
    co_return out;
  }
  const catalog::Ports& ports = graph.ports(node, spec);
  if (spec->container) {
    co_return co_await container_run(node, *spec, ports, here, turn);
  }
  Prepared prepared = prepare(node, *spec, ports, here, turn);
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
                           const catalog::Ports& ports, const Frame* here, const Level* turn) {
  const Id id = id_of(node);
  if (gated_off(id, here)) {
    schedule(id, 0);
    return yields(skipped(id));
  }
  auto arrived = incoming(id, here);
  for (const auto& q : ports.inputs) {
    if (!q.required || arrived.count(q.key)) continue;
    bool stands_in = false;
    if (std::any_of(spec.params.begin(), spec.params.end(),
                    [&](const auto& p) { return p.key == q.key; })) {
      auto v = node.params.find(q.key);
      stands_in = v != node.params.end() && v->second.is_string() &&
                  !kavro_base::text::trim(*v->second.as_string()).empty();
    }
    if (!stands_in) return yields(missing(id, q, here));
  }
  for (const auto& p : spec.params) {
    if (!p.templated || !p.required) continue;
    auto v = node.params.find(p.key);
    if (v != node.params.end() && v->second.is_string() &&
        unfilled_only(*v->second.as_string(), here)) {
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
  p.calls = build_calls(plan.value(), node, spec, turn, p.base, here);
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
  std::vector<Outcome> results;
  auto g = gate(node, spec);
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
                           const catalog::Ports& ports, const Level* turn, const Prepared& prepared,
                           std::vector<Outcome>& results) {
  const std::string& name = node.id;
  const Id id = id_of(node);
  const flow::Plan& plan = prepared.plan;
  const std::uint64_t base = prepared.base;
  // Read the results in slot order.
  const bool indexed = plan.per_item || turn;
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
      e.node = name;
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
    e.node = name;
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
      counts[id].known = true;
      if (const std::uint32_t end = ends[id]) {
        if (auto a = r.values.find("asset"); a != r.values.end()) {
          if (const Item* item = std::get_if<Item>(&a->second)) {
            shared.outputs[labels[end - 1]].push_back(*item);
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
    if (!shared.halting) shared.halting = name;
    stop = true;
  }

  const std::vector<PortNo>& numbers = outputs_of(ports);
  ScopeMap out;
  for (std::size_t o = 0; o < ports.outputs.size(); ++o) {
    const auto& port = ports.outputs[o];
    const Key key = key_of(id, numbers[o]);
    if (port.many) {
      if (got_series[o]) out[key] = Val(Series{series_lists[o]});
      continue;
    }
    auto& list = lists[o];
    bool any = std::any_of(list.begin(), list.end(), [](const auto& i) { return i.has_value(); });
    if (!any) continue;
    if (plan.per_item) {
      out[key] = Val(Series{list});
    } else {
      out[key] = Val(*list.front());
    }
  }
  if (spec.type == "if") {
    for (std::size_t o = 0; o < ports.outputs.size(); ++o) {
      if (std::find(branches.begin(), branches.end(), ports.outputs[o].key) == branches.end()) {
        out[key_of(id, off_port(numbers[o]))] = Val(sentinel());
      }
    }
  }
  return out;
}


asio::awaitable<ScopeMap> Ctx::container_run(const def::Node& node, const catalog::NodeSpec& spec,
                                             const catalog::Ports& ports,
                                             const Frame* here, const Level* turn) {
  const Id id = id_of(node);
  if (gated_off(id, here)) {
    schedule(id, 0);
    co_return skipped(id);
  }
  auto arrived = incoming(id, here);
  for (const auto& q : ports.inputs) {
    if (q.required && !arrived.count(q.key)) co_return missing(id, q, here);
  }
  auto plan = flow::invocations(ports.inputs, arrived);
  if (!plan.ok()) {
    schedule(id, 0);
    fail(id, std::nullopt, plan.error().message());
    co_return ScopeMap{};
  }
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
    const params::Bindings b = bindings(in, innermost(turn), here, std::nullopt);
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
        p.entries[key_of(id, index_port)] = Val(Item::of_number(static_cast<double>(e + 1)));
        if (auto items = in.find("items"); items != in.end())
          p.entries[key_of(id, items_port)] = Val(items->second);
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
          const PortNo port = this->port(no <= 1 ? "item" : "item" + std::to_string(no));
          p.entries[key_of(id, port)] = Val(l[i]);
          if (k) joined += "+";
          joined += l[i].key();
        }
        p.entries[key_of(id, index_port)] = Val(Item::of_number(static_cast<double>(i + 1)));
        std::string d = value::digest(joined);
        p.key = d + "#" + std::to_string(++seen[d]);
        planned.push_back(std::move(p));
      }
    }

    const std::uint64_t base = schedule(id, planned.size());
    double par = params["parallel"].is_number() ? *params["parallel"].as_f64() : 3;
    auto limit =
        std::make_shared<runtime::Semaphore>(static_cast<std::size_t>(std::clamp(par, 1.0, 10.0)));
    // The pass's own level (a per-item pass) lives until its turns end.
    std::optional<Level> own;
    if (plan->per_item) own = enter(turn, slot->index, std::to_string(slot->index));
    const Level* pass = own ? &*own : turn;

    std::vector<asio::awaitable<std::vector<std::optional<Item>>>> tasks;
    for (std::size_t pos = 0; pos < planned.size(); ++pos) {
      Level inner = enter(pass, pos, std::move(planned[pos].key));
      if (spec.type == "repeat") {
        inner.repeat = node.id;
        inner.group_index = pos;
        inner.group_total = planned.size();
      }
      tasks.push_back(boxed(node, ports, std::move(planned[pos].entries), here, std::move(inner),
                            base + pos, limit));
    }
    // A single turn is awaited in place: a task of its own would start on
    // this thread's stack, one more level for every container nested. Such
    // a task, once it had waited, would hand its end back through the
    // executor; a marker queued before the turn tells whether it waited, and
    // the same hand-back keeps everything else in the order it had.
    std::vector<std::vector<std::optional<Item>>> outcomes;
    if (tasks.size() == 1) {
      auto ex = co_await asio::this_coro::executor;
      auto waited = std::make_shared<bool>(false);
      asio::post(ex, [waited] { *waited = true; });
      outcomes.push_back(co_await std::move(tasks.front()));
      if (*waited) co_await asio::post(ex, asio::use_awaitable);
    } else {
      outcomes = co_await runtime::join_all(std::move(tasks));
    }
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
    const Key key = key_of(id, port(ports.outputs[k].key));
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
    const def::Node& node, const catalog::Ports& ports, ScopeMap start, const Frame* outer,
    Level turn, std::uint64_t index, std::shared_ptr<runtime::Semaphore> slots) {
  const std::size_t pairs = std::min(ports.inner_inputs.size(), ports.outputs.size());
  auto permit = co_await slots->acquire();
  std::vector<std::optional<Item>> outcome(pairs);
  if (halted()) co_return outcome;
  const Id id = id_of(node);
  ScopeMap finished = co_await scope(id, &turn, outer, std::move(start));
  const Frame done(&finished, 1 + id, outer, depths);
  for (std::size_t k = 0; k < pairs; ++k) {
    const PortNo collect = known_port(ports.inner_inputs[k].key);
    const auto wired = into(id);
    auto wire = std::find_if(wired.begin(), wired.end(),
                             [&](const Wire& w) { return w.to_port == collect; });
    if (wire == wired.end()) continue;
    const Val* v = lookup(&done, wire->from, wire->from_port);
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
    counts[id].known = true;
    (ok ? counts[id].done : counts[id].failed) += 1;
  }
  Event e;
  e.kind = Event::Kind::item_done;
  e.node = node.id;
  e.index = index;
  e.ok = ok;
  emit(e);
  co_return outcome;
}

asio::awaitable<ScopeMap> Ctx::scope(Id container, const Level* turn, const Frame* outer,
                                     ScopeMap map) {
  const auto& order = graph.order(1 + container);
  if (!order) co_return map;
  const Frame here(&map, 1 + container, outer, depths);
  for (const Id id : *order) {
    if (halted()) continue;
    ScopeMap entries = co_await node_run(graph.index().first(id), &here, turn);
    for (auto& [k, v] : entries) map.insert_or_assign(k, std::move(v));
  }
  co_return map;
}

asio::awaitable<void> Ctx::top() {
  const auto& order = graph.order(detail::kTopScope);
  if (!order) co_return;
  ScopeMap map;
  map.reserve(2 * t.nodes.size());  // about one output per node; no rehash on the way
  const Frame here(&map, detail::kTopScope, nullptr, depths);
  for (const Id id : *order) {
    if (halted()) {
      if (host.cancelled()) {
        std::lock_guard lock(shared_mu);
        shared.cancelled = true;
      }
      break;
    }
    const def::Node& n = graph.index().first(id);
    ScopeMap entries = co_await node_run(n, &here, nullptr);
    for (auto& [k, v] : entries) map.insert_or_assign(k, std::move(v));
    if (const catalog::NodeSpec* spec = spec_of(n); spec && spec->container) {
      for (const def::Node* inner : graph.inside(id)) finish(id_of(*inner));
    } else {
      // A top-level node runs once: its own gate is done with (inner nodes
      // keep theirs for later turns, local nodes share one).
      std::lock_guard lock(gates_mu);
      gates.erase(n.id == "@local" ? kNoId : id);
    }
    finish(id);
  }
}

asio::awaitable<RunOutcome> drive(const def::Template& t, std::map<std::string, Item> inputs,
                                  std::uint64_t seed, Host& host, const Sink& sink) {
  Ctx ctx(t, std::move(inputs), host, sink, seed);
  if (!ctx.plan()) {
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
