// Prints the name of every command of the pages, one a line, in the router's order: the pages'
// tests hold the page client's methods against it.
#include <cstdio>

#include "narv/app/command.hpp"

int main() {
  for (const auto& command : narv::app::page_commands()) std::printf("%s\n", command.name.c_str());
  return 0;
}
