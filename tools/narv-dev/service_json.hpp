#pragma once
// The service's reply records written as JSON for the shell, keys in the records' declared order,
// absent values as null.
#include "narv/api/chat.hpp"
#include "narv/api/extraction.hpp"
#include "narv/api/graph_extraction.hpp"
#include "narv/api/pii.hpp"
#include "narv/api/storage.hpp"
#include "narv/platform/json.hpp"

#include <nlohmann/json.hpp>

namespace narv::dev {

json::Json to_json(const api::DocumentResult& r);
json::Json to_json(const api::PiiEntity& e);  // the record's own writer
json::Json to_json(const api::PiiResult& r);
json::Json to_json(const api::RedactionResult& r);
json::Json to_json(const api::StoredDocument& r);
json::Json to_json(const api::ShareLink& r);
json::Json to_json(const api::GraphExtraction& r);
// {"delta": text}, {"context": {...}}, {"done": true, "finish_reason": ...}, {"error": text}, as
// the service sends them; a failure item as {"failure": sentence}.
json::Json to_json(const api::ChatItem& item);

template <class T>
json::Json list_json(const std::vector<T>& items) {
  json::Json out = json::Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace narv::dev
