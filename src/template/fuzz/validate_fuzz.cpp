// Builds random templates from the catalog's real node types with random
// nesting, wiring and parameter texts, and checks that validation, the
// dependency order and parameter resolution always return.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kavro_template/catalog.h"
#include "kavro_template/container.h"
#include "kavro_template/def.h"
#include "kavro_template/engine.h"
#include "kavro_template/params.h"
#include "kavro_template/validate.h"

namespace {

using namespace kavro_template;

// Draws choices from the fuzz input, front to back; zeros once it runs out.
class FuzzedDataProvider {
 public:
  // The bytes are borrowed, not copied, so they must outlive the provider.
  FuzzedDataProvider(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool ConsumeBool() { return next() & 1; }

  // Both bounds are included and lo must not exceed hi. Four bytes form a big-endian number that
  // is reduced to the range: for 1 to 22, bytes 0, 0, 0, 45 give 45 % 22 = 1, hence 2. Spent input
  // yields lo. The full 64-bit span is handled apart because span + 1 would wrap to 0.
  template <class T>
  T ConsumeIntegralInRange(T lo, T hi) {
    std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    std::uint64_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | next();
    return static_cast<T>(static_cast<std::uint64_t>(lo) +
                          (span == UINT64_MAX ? v : v % (span + 1)));
  }

  // A backslash is dropped and the byte after it is taken literally, so the bytes a, \, b give
  // "ab". A backslash as the very last byte ends the text.
  std::string ConsumeRandomLengthString(std::size_t max) {
    std::string out;
    while (out.size() < max && pos_ < size_) {
      char c = static_cast<char>(next());
      if (c == '\\' && pos_ < size_)
        c = static_cast<char>(next());
      else if (c == '\\')
        break;
      out += c;
    }
    return out;
  }

  // The eight bytes become the bit pattern itself, so NaN, infinities and subnormals can all turn
  // up.
  double ConsumeFloatingPoint() {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | next();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

 private:
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The empty test comes first because size() - 1 would wrap. A real key may gain a suffix, such as
// "a" becoming "a7", to reach for numbered ports as well as missing ones.
std::string pick_port(FuzzedDataProvider& in, const std::vector<catalog::PortSpec>& ports) {
  if (ports.empty() || in.ConsumeBool()) return in.ConsumeRandomLengthString(8);
  std::string key = ports[in.ConsumeIntegralInRange<std::size_t>(0, ports.size() - 1)].key;
  if (in.ConsumeBool()) key += std::to_string(in.ConsumeIntegralInRange(1, 22));
  return key;
}

// Answers every call with an item on each output port of its type: texts,
// and groups of texts for group ports; fails every third call.
struct EchoHost : engine::Host {
  int calls = 0;
  asio::awaitable<kavro_base::Result<value::PortMap>> invoke(const engine::Call& call) override {
    if (++calls % 3 == 0) co_return kavro_base::Error("失败");
    value::PortMap out;
    if (const auto* spec = catalog::catalog().node(call.kind)) {
      for (const auto& port : spec->outputs) {
        value::Item item = value::Item::of_text(call.key.substr(0, 4));
        out.emplace(port.key, port.group ? value::Item::of_group({item, item}) : item);
      }
    }
    out.emplace("asset", value::Item::of_number(1));
    co_return out;
  }
  // Turns true after the 201st call, which gives runs with many container turns a point at which
  // to stop.
  bool cancelled() override { return calls > 200; }
};

}  // namespace

// All stages draw from one provider in a fixed order, so adding or moving a draw changes what
// every later byte of a saved input means.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto& cat = catalog::catalog();
  def::Template t;
  t.name = in.ConsumeBool() ? "fuzz" : "";
  const char* input_types[] = {"text",  "bool",  "number", "select", "image",
                               "video", "audio", "group",  "x"};
  // Counting down makes in1 the last numbered key, the one that the generated parameter references
  // name.
  for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i) {
    def::InputSpec spec;
    spec.key = in.ConsumeBool() ? "in" + std::to_string(i) : in.ConsumeRandomLengthString(6);
    spec.type = input_types[in.ConsumeIntegralInRange<std::size_t>(0, std::size(input_types) - 1)];
    if (in.ConsumeBool()) spec.options = {"auto", in.ConsumeRandomLengthString(4)};
    t.inputs.push_back(std::move(spec));
  }
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 24);
  for (std::size_t i = 0; i < count; ++i) {
    def::Node n;
    // Spent input draws 0 here and for the type below, so the remaining nodes all become "n0" of
    // type "unknown".
    n.id = in.ConsumeIntegralInRange(0, 9) == 0 ? "n0" : "n" + std::to_string(i);  // some repeats
    const auto& spec = cat.nodes[in.ConsumeIntegralInRange<std::size_t>(0, cat.nodes.size() - 1)];
    n.type = in.ConsumeIntegralInRange(0, 15) == 0 ? "unknown" : spec.type;
    // The upper bound is count, not count - 1. With three nodes, n3 names no node, while n1 may
    // name itself or a later node, which allows parent cycles.
    if (i > 0 && in.ConsumeBool()) {
      n.parent = "n" + std::to_string(in.ConsumeIntegralInRange<std::size_t>(0, count));
    }
    for (const auto& p : spec.params) {
      if (!in.ConsumeBool()) continue;
      switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: n.params[p.key] = kavro_base::json::Value(in.ConsumeFloatingPoint()); break;
        case 1: n.params[p.key] = kavro_base::json::Value(in.ConsumeBool()); break;
        case 2:
          n.params[p.key] = "{{n" +
                            std::to_string(in.ConsumeIntegralInRange<std::size_t>(0, count)) + "." +
                            in.ConsumeRandomLengthString(6) + "|input.in1}} {{index}}";
          break;
        default: n.params[p.key] = in.ConsumeRandomLengthString(24); break;
      }
    }
    t.nodes.push_back(std::move(n));
  }
  if (!t.nodes.empty()) {
    for (int e = in.ConsumeIntegralInRange(0, 40); e > 0; --e) {
      const auto& from = t.nodes[in.ConsumeIntegralInRange<std::size_t>(0, t.nodes.size() - 1)];
      const auto& to = t.nodes[in.ConsumeIntegralInRange<std::size_t>(0, t.nodes.size() - 1)];
      const catalog::NodeSpec* fs = cat.node(from.type);
      const catalog::NodeSpec* ts = cat.node(to.type);
      // The template already holds the wires of earlier rounds when the ports are computed. An
      // unknown type gets empty lists, which makes pick_port fall back to random text.
      auto fp = fs ? container::ports(t, from, *fs) : catalog::Ports{};
      auto tp = ts ? container::ports(t, to, *ts) : catalog::Ports{};
      def::Edge edge{{from.id, pick_port(in, in.ConsumeBool() ? fp.outputs : fp.inner_outputs)},
                     {to.id, pick_port(in, in.ConsumeBool() ? tp.inputs : tp.inner_inputs)}};
      t.edges.push_back(std::move(edge));
    }
  }

  (void)validate::validate(t);
  (void)validate::topo_order(t);
  (void)container::check(t);
  {
    // The host, template and sink are declared before the task and must stay alive until io.run()
    // returns, since the run borrows the host and template by reference.
    EchoHost host;
    asio::io_context io;
    std::map<std::string, value::Item> inputs;
    for (const auto& input : t.inputs)
      inputs.emplace(input.key, value::Item::of_group({value::Item::of_text("x")}));
    engine::Sink sink = [](const engine::Event& e) { (void)e.to_json(); };
    auto task = engine::run(t, std::move(inputs), 1, host, sink);
    // Spawning only queues the task; io.run() drives it on this thread. Calling get() first would
    // block forever, and get() also rethrows an exception that left the task.
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    (void)fut.get();
  }
  params::Bindings bindings;
  bindings.template_ = t.name;
  for (const auto& n : t.nodes) {
    // Resolution runs for each node of a known type on its own, even if the run above never
    // reached it, with only the template name set in the bindings.
    if (const auto* spec = cat.node(n.type)) (void)params::resolve(*spec, n.params, bindings);
  }
  return 0;
}
