#pragma once
// Reading helpers shared by the records of this library.
#include <filesystem>
#include <string>
#include <vector>

#include "narv/platform/json.hpp"

namespace narv::core {

// Reads a record whose every key has a default, as an object or as an array of its values in
// key order (a short array leaves the rest at their defaults; a longer one than `fields` fails
// with "invalid length N, expected fewer elements in array").
// In the ObjectOnly form an array fails as any other value that is no object.
void read_defaulted(const json::Record& record, const json::Node& n, std::size_t fields, json::Record::Form form);

std::vector<std::string> read_words(const json::Node& n);
std::uint32_t read_u32(const json::Node& n);

}  // namespace narv::core
