/*
 * Keeps count of a template run's progress and turns it into JSON. `Tally::from` prepares an entry
 * for each node id, `apply` folds in engine events one at a time, `settle` adds the failures of
 * the run, and `body` writes the state out. Item logs hold shortened copies made by `slim` and
 * `clip`, and only recent items keep their outputs. `verdict` works apart from the tally, on the
 * run's outcome alone.
 */
#include "kavro_template/progress.h"

#include "kavro_base/text.h"

namespace kavro_template::progress {

namespace json = kavro_base::json;
using value::Item;

namespace {

// Limits the logs of successful items per node; failures are logged beyond it.
constexpr std::size_t kMaxLogs = 200;
// Serves twice: how many recent items of a node keep their outputs, and how many members `slim`
// keeps of a group.
constexpr std::size_t kRecentOutputs = 6;

// A node fails only when nothing succeeded: 1 done and 4 failed is still "done", and so is 0 of
// both.
void settle_state(NodeState& ns) {
  ns.state = ns.done == 0 && ns.failed != 0 ? "failed" : "done";
}

json::Value node_json(const NodeState& ns) {
  json::Value out = json::Value::object();
  out["done"] = ns.done;
  // `error`, `items` and `outputs` are left out when empty, so readers of this JSON must accept
  // missing keys.
  if (ns.error) out["error"] = *ns.error;
  out["failed"] = ns.failed;
  if (!ns.items.empty()) {
    json::Value items = json::Value::object();
    for (const auto& [index, log] : ns.items) {
      json::Value l = json::Value::object();
      if (log.error) l["error"] = *log.error;
      l["ok"] = log.ok;
      if (!log.outputs.empty()) l["outputs"] = value::to_json(log.outputs);
      items[std::to_string(index)] = std::move(l);
    }
    out["items"] = std::move(items);
  }
  out["state"] = ns.state;
  out["total"] = ns.total;
  return out;
}

}  // namespace

std::string clip(std::string_view text) {
  if (kavro_base::text::char_count(text) <= 1000) return std::string(text);
  return std::string(kavro_base::text::take_chars(text, 1000)) + "…";
}

Item slim(const Item& item) {
  switch (item.tag()) {
    case Item::Tag::media: {
      value::Media m = *item.media();
      // The copy loses its metadata while the caller's item stays untouched.
      m.meta = json::Value();
      return Item::of_media(std::move(m));
    }
    case Item::Tag::text: return Item::of_text(clip(*item.text()));
    case Item::Tag::number: return item;
    case Item::Tag::json: {
      const json::Value& v = *item.json();
      const json::Value* asset = v.is_object() ? v.find("asset") : nullptr;
      // JSON is reduced to its `asset` and `title`; without a string `asset` nothing of the
      // content is kept.
      if (!asset || !asset->is_string()) return Item::of_json(json::Value());
      const json::Value* title = v.find("title");
      std::string t = title && title->is_string() ? clip(*title->as_string()) : std::string();
      return Item::of_json(json::Value::object({{"asset", *asset}, {"title", json::Value(t)}}));
    }
    case Item::Tag::group: {
      value::Group members;
      // The limit applies at each level, since members go through `slim` themselves: a group of
      // ten groups keeps six, each with at most six members.
      for (std::size_t i = 0; i < item.group()->size() && i < kRecentOutputs; ++i) {
        members.push_back(slim((*item.group())[i]));
      }
      return Item::of_group(std::move(members));
    }
  }
  return item;
}

Tally Tally::from(const def::Template& t) {
  Tally tally;
  for (const auto& n : t.nodes) {
    NodeState ns;
    // Start nodes are entered as finished, 1 of 1, without adding to the tally-wide counts.
    if (n.type == "start") {
      ns.state = "done";
      ns.total = 1;
      ns.done = 1;
    }
    tally.nodes.insert_or_assign(n.id, std::move(ns));
  }
  return tally;
}

void Tally::apply(const engine::Event& e) {
  // Creates the entry when the event names a node the tally does not have yet.
  NodeState& ns = nodes[e.node];
  switch (e.kind) {
    case engine::Event::Kind::node_started:
      // Totals only grow, and the overall total by the difference: a node going from 3 to 5 adds
      // 2, and a repeated start with 5 adds nothing.
      if (e.total > ns.total) {
        total += e.total - ns.total;
        ns.total = e.total;
      }
      ns.state = "running";
      return;
    case engine::Event::Kind::node_done:
      // The event's counts replace those gathered item by item; the tally-wide `done` is left
      // alone.
      ns.done = e.done;
      ns.failed = e.failed;
      settle_state(ns);
      return;
    case engine::Event::Kind::item_done: break;
  }
  // Counts finished items, failed ones included.
  done += 1;
  // Past the limit, a success with a new index is only counted. Failures and indexes already
  // logged still go through the full path.
  if (e.ok && ns.items.size() >= kMaxLogs && !ns.items.count(e.index)) {
    ns.done += 1;
  } else {
    value::PortMap slimmed;
    if (e.ok) {
      for (const auto& [port, item] : e.outputs) slimmed.emplace(port, slim(item));
      if (!slimmed.empty()) {
        ns.recent.push_back(e.index);
        // With items 0 to 6 all giving outputs, the arrival of 6 empties the outputs of 0; its log
        // entry stays.
        while (ns.recent.size() > kRecentOutputs) {
          if (auto old = ns.items.find(ns.recent.front()); old != ns.items.end())
            old->second.outputs.clear();
          ns.recent.pop_front();
        }
      }
    }
    ItemLog log;
    if (e.error) log.error = clip(*e.error);
    log.outputs = std::move(slimmed);
    log.ok = e.ok;
    ns.items.insert_or_assign(e.index, std::move(log));
    if (!e.ok) {
      ns.failed += 1;
      // Keeps the node's first error, in full, while the item log holds a clipped copy.
      if (!ns.error && e.error) ns.error = *e.error;
    } else {
      ns.done += 1;
    }
  }
  // The node settles as soon as its last expected item is in, without waiting for `node_done`.
  if (ns.done + ns.failed >= ns.total) settle_state(ns);
}

json::Value Tally::body() const {
  json::Value out = json::Value::object();
  out["done"] = done;
  json::Value all = json::Value::object();
  for (const auto& [id, ns] : nodes) all[id] = node_json(ns);
  out["nodes"] = std::move(all);
  out["total"] = total;
  return out;
}

void Tally::settle(const std::vector<engine::Failure>& failures) {
  for (const auto& f : failures) {
    if (f.node.empty()) continue;
    NodeState& ns = nodes[f.node];
    if (!ns.error) ns.error = f.message;
    // Only unfinished nodes change state; a node that is "done" stays so, though it may gain the
    // error message.
    if (ns.state == "waiting" || ns.state == "running") ns.state = "failed";
  }
}

Verdict verdict(const engine::RunOutcome& outcome, bool stopped) {
  Verdict v;
  for (const auto& [label, items] : outcome.outputs) {
    std::vector<std::string> texts;
    for (const auto& item : items)
      if (const std::string* t = item.text()) texts.push_back(*t);
    if (!texts.empty()) v.outputs.emplace(label, std::move(texts));
  }
  // Stopping or cancelling outranks failures, and texts already collected are still returned.
  // Failures beside at least one text output give "done"; with no text the first failure's message
  // becomes the error.
  if (stopped || outcome.cancelled) {
    v.status = "cancelled";
  } else if (!outcome.failures.empty() && v.outputs.empty()) {
    v.status = "failed";
    v.error = outcome.failures.front().message;
  } else {
    v.status = "done";
  }
  return v;
}

}  // namespace kavro_template::progress
