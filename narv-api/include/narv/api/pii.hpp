#pragma once
// The reply of personal-data detection: spans of personal data and, when asked for, faces.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "narv/platform/json.hpp"

namespace narv::api {

// One span of personal data. `offset` and `length` count Unicode code points of the analysed text.
struct PiiEntity {
  std::string text;
  std::string category;
  std::optional<std::string> subcategory;
  double confidence_score = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::optional<double> start_time;
  std::optional<double> end_time;

  static PiiEntity read(const json::Node& n);  // "struct PiiEntity"
  // All eight keys in declared order, none as null.
  json::Json to_json() const;
  bool operator==(const PiiEntity&) const = default;
};

struct FaceBox {
  std::int64_t page = 0;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;

  static FaceBox read(const json::Node& n);  // "struct FaceBox"
};

struct DetectedFace {
  double confidence = 0;
  FaceBox box;

  static DetectedFace read(const json::Node& n);  // "struct DetectedFace"
};

struct PiiResult {
  bool success = false;
  std::string filename;
  std::vector<PiiEntity> entities;
  std::optional<std::vector<DetectedFace>> faces;  // none when faces were not looked for
  std::optional<std::string> error;

  static PiiResult read(const json::Node& n);  // "struct PiiResult"
};

// One result per file of the request, in request order.
struct PiiResponse {
  std::vector<PiiResult> results;

  static PiiResponse read(const json::Node& n);  // "struct PiiResponse"
  // A whole reply body. Throws json::Error.
  static PiiResponse parse(std::string_view body);
};

}  // namespace narv::api
