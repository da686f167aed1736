#pragma once
// The files of a pond that changed under their reader pass after pass, with how many passes in
// a row saw it. The count lives in the pond file (table `changing_files`), so that it holds
// however the passes run: one program reading pass after pass, or a program started for each.
#include <map>
#include <string>
#include <string_view>

namespace narv::graph {
class PondStore;
}

namespace narv::graph::changing_files {

// Document path text to passes in a row. Throws StoreError.
std::map<std::string, int> read(PondStore& store);
// Sets the count of one path; 0 forgets the path. Throws StoreError.
void set(PondStore& store, std::string_view path, int passes);

}  // namespace narv::graph::changing_files
