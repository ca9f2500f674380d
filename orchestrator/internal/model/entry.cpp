#include "model/entry.h"

#include "base/gojson.h"

namespace dovrik::model {

using base::OrderedJson;

void to_json(OrderedJson& j, const Entry& e) {
  // Parsed before j is touched: a payload that is not JSON throws here, and Marshal reports it.
  OrderedJson payload;
  if (!e.payload.empty()) payload = OrderedJson::parse(e.payload);
  base::JsonOut o(j);
  o.Always("id", e.id)
      .Always("task_id", e.task_id)
      .Always("turn", e.turn)
      .Always("lane", e.lane)
      .Always("type", e.type)
      .Always("at", e.at);
  if (!e.payload.empty()) j["payload"] = std::move(payload);
}

void from_json(const OrderedJson& j, Entry& e) {
  base::JsonIn in(j, "Entry");
  in("id", e.id)("task_id", e.task_id)("turn", e.turn)("lane", e.lane)("type", e.type)("at",
                                                                                       e.at);
  if (j.is_object()) {
    auto it = j.find("payload");
    if (it != j.end()) {
      auto enc = base::EncodeGo(*it);
      if (!enc) throw base::JsonTypeError(enc.error().message());
      e.payload = std::move(*enc);
    }
  }
}

bool AppendEntry(std::string& out, const Entry& e) {
  std::size_t mark = out.size();
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("id");
  w.String(e.id);
  w.Key("task_id");
  w.String(e.task_id);
  w.Key("turn");
  w.Int(e.turn);
  w.Key("lane");
  w.String(e.lane);
  w.Key("type");
  w.String(e.type);
  w.Key("at");
  w.String(e.at.Format());
  if (!e.payload.empty()) {
    w.Key("payload");
    w.Raw(e.payload);
  }
  w.EndObject();
  if (!w.Ok()) {
    out.resize(mark);
    return false;
  }
  return true;
}

base::Result<std::string> EncodeEntry(const Entry& e) {
  std::string out;
  if (!AppendEntry(out, e)) {
    auto check = base::CompactGo(e.payload);
    return base::Fail(check ? base::Error("json: invalid entry") : check.error());
  }
  return out;
}

base::Result<Entry> DecodeEntry(std::string_view text) { return base::Unmarshal<Entry>(text); }

base::Result<Entry> NewEntryRaw(std::string task_id, std::int64_t turn, Lane lane, EntryType type,
                                std::string encoded_payload, Time at) {
  std::string payload;
  if (!encoded_payload.empty()) {
    auto compact = base::CompactGo(encoded_payload);
    if (!compact) return base::Fail(base::Wrapf(compact.error(), "marshal {} payload", type));
    payload = std::move(*compact);
  }
  Entry e;
  e.id = NewID();
  e.task_id = std::move(task_id);
  e.turn = turn;
  e.lane = std::move(lane);
  e.type = std::move(type);
  e.at = at;
  e.payload = std::move(payload);
  return e;
}

}  // namespace dovrik::model
