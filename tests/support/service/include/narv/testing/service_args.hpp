#pragma once
// The JSON forms of the service operations' arguments, under the names the operations give
// them: what the fake service records of each call and what `narv-dev service` reads.
#include "narv/api/chat.hpp"
#include "narv/api/client.hpp"
#include "narv/api/extract_options.hpp"
#include "narv/api/graph_extraction.hpp"
#include "narv/api/video_job.hpp"
#include "narv/platform/json.hpp"

namespace narv::testing::args {

// Keys sorted, every field written. Records that write themselves (files, text documents,
// chat messages, kinds, video job options) are written by their own to_json.
json::SortedJson to_json(const api::ExtractOptions& options);
json::SortedJson to_json(const api::PiiOptions& options);
json::SortedJson to_json(const std::vector<api::FileUpload>& files);

// Readers for hand-written arguments: absent fields take their defaults, unknown keys are
// refused by nothing (skipped), wrong types fail with the reader's positioned message.
api::ExtractOptions read_extract_options(const json::Node& n);
api::PiiOptions read_pii_options(const json::Node& n);
api::TextDocument read_text_document(const json::Node& n);
api::ChatDocument read_chat_document(const json::Node& n);
api::ChatMessage read_chat_message(const json::Node& n);
api::KindSpec read_kind_spec(const json::Node& n);
api::VideoJobOptions read_video_job_options(const json::Node& n);

}  // namespace narv::testing::args
