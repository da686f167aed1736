#pragma once
// The failures of a child program as a file's reading tells them, shared by the programs run
// once a file and the helper that serves many.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "narv/ingest/document_parser.hpp"

namespace narv::ingest::local {

// "5 minutes", "30 seconds", "200 ms": the limit as the failure sentence names it.
std::string describe(std::chrono::milliseconds limit);

// A program killed on a stop request or at its time limit.
ParseError stopped_or_late(const std::string& program, std::chrono::milliseconds time_limit,
                           const std::stop_token& stop);

// A program that ended unsuccessfully: the first line of its standard error, "it failed" when
// that is empty.
ParseError unsuccessful(std::string_view error);

}  // namespace narv::ingest::local
