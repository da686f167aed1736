/*
 * Turns the file table into one shared page set.
 */
#include "narv/pages.hpp"

namespace narv::pages {

const desktop::PageSet& embedded() {
  // Concurrent first callers wait for a single construction.
  static const desktop::PageSet set(embedded_files());
  return set;
}

}  // namespace narv::pages
