#pragma once
// A file read by PondIngestor::read and waiting for PondIngestor::save.
#include <optional>
#include <string>
#include <vector>

#include "narv/graph/passage_spool.hpp"
#include "narv/graph/store.hpp"

namespace narv::ingest {

struct ReadFile {
  enum class Outcome {
    Error,   // nothing to store; `error` goes to the progress
    Later,   // changed while read, or the pass was stopped: nothing stored, the next pass reads it
    Touch,   // same content as the ready document: only its time and size are refreshed
    Failed,  // a failed document with `error` and no passages
    Ready,   // the document with its passages
  };
  Outcome outcome = Outcome::Error;
  // The file's size or modification time moved while it was read. Left for later unless the
  // read was told to take such a file anyway (it kept changing pass after pass).
  bool changed_while_read = false;
  std::optional<std::string> error;
  graph::PondDocument document;
  std::vector<graph::PondChunk> chunks;
  // The passages of a text too long to hold, in place of `chunks`, and the first of them
  // joined as the summary reads them.
  std::optional<graph::PassageSpool> spool;
  std::string opening;
};

}  // namespace narv::ingest
