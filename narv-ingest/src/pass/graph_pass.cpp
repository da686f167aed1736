// The last step of a pass: the entity graph of the documents that need it.
#include <algorithm>
#include <deque>

#include "held_writes.hpp"
#include "made_by.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/runtime.hpp"

namespace narv::ingest {
namespace {
constexpr std::size_t kGraphPage = 1024;

// The passages of the documents that need the graph, in order, as the batches the extractor
// takes: read a page at a time, the first passage of each document with its title in front.
// Each document ends with a batch marked last (empty when its passages filled its batches); a
// page that cannot be read ends its document with the failure.
class GraphBatches {
 public:
  struct Batch {
    std::size_t document = 0;
    std::vector<std::int64_t> ids;
    std::vector<std::string> texts;
    std::optional<std::string> failure;
    bool last = false;
  };

  GraphBatches(graph::PondStore& store, const std::vector<graph::PondDocument>& documents, std::size_t batch,
               std::size_t page)
      : store_(store), documents_(documents), batch_(batch), page_(page) {}

  std::optional<Batch> next() {
    if (document_ >= documents_.size()) return std::nullopt;
    const auto& doc = documents_[document_];
    Batch out;
    out.document = document_;
    if (at_ == passages_.size() && !ended_) {
      passages_.clear();
      at_ = 0;
      try {
        passages_ = store_.chunk_texts(doc.id.value_or(0), next_ord_, page_);
      } catch (const std::exception& e) {
        out.failure = e.what();
      }
      ended_ = out.failure || passages_.size() < page_;
    }
    const std::size_t to = std::min(passages_.size(), at_ + batch_);
    for (; at_ < to; ++at_, ++sent_) {
      out.ids.push_back(passages_[at_].id);
      out.texts.push_back(sent_ == 0 ? doc.title + ".\n\n" + std::move(passages_[at_].text)
                                     : std::move(passages_[at_].text));
    }
    if (ended_ && at_ == passages_.size()) {
      out.last = true;
      ++document_;
      passages_.clear();
      at_ = 0;
      sent_ = 0;
      next_ord_ = 0;
      ended_ = false;
    }
    return out;
  }

 private:
  graph::PondStore& store_;
  const std::vector<graph::PondDocument>& documents_;
  const std::size_t batch_, page_;
  std::size_t document_ = 0;
  std::vector<graph::ChunkText> passages_;
  std::size_t at_ = 0;    // the next passage of the page to send
  std::size_t sent_ = 0;  // passages of the document sent so far
  std::int64_t next_ord_ = 0;
  bool ended_ = false;  // the page held is the document's last
};
}  // namespace

void PondIngestor::build_graph(std::stop_token stop) {
  if (!parts_.extractor) return;
  auto& store = *parts_.store;
  auto& extractor = *parts_.extractor;

  auto ontology = platform::best_effort("a pond whose ontology can't be read gets its graph from the next pass",
                                        [&] { return store.ontology(); });
  if (!ontology || ontology->entity_types.empty()) return;

  pass::forget_work_of_another(store, "extractor", extractor.identifier(), [&] { store.reset_graph(); });

  auto documents =
      platform::best_effort("the documents that need the graph are looked for again by the next pass", [&] {
        return store.documents_needing_graph();
      }).value_or(std::vector<graph::PondDocument>{});
  update([&](IngestProgress& p) {
    p.graph_total = documents.size();
    p.graph_done = 0;
  });
  if (documents.empty()) return;

  const std::size_t batch = std::max<std::size_t>(extractor.batch_size(), 1);
  // Whole batches in every page.
  const std::size_t page = (kGraphPage + batch - 1) / batch * batch;
  GraphBatches batches(store, documents, batch, page);

  // The extractor works on the batches ahead of the one whose findings are being stored, on the
  // CPU pool; the findings are stored one batch at a time in the passages' order, so that the
  // entities, their ids and the proposals are those of a pass that finds and stores in turn.
  const std::size_t ahead = parts_.extract_ahead;
  const auto shared_extractor = parts_.extractor;
  const auto shared_ontology = std::make_shared<const graph::Ontology>(std::move(*ontology));
  struct Queued {
    GraphBatches::Batch batch;
    runtime::Task<std::vector<graph::Findings>> findings;  // when found ahead
  };
  std::deque<Queued> queued;
  struct Drain {
    std::deque<Queued>& tasks;
    // Extractions hold the texts and the extractor: none may outlive the pass, however it ends.
    ~Drain() {
      for (auto& t : tasks)
        if (t.findings.valid()) t.findings.wait();
    }
  } drain{queued};
  auto fill = [&] {
    while (queued.size() < std::max<std::size_t>(ahead, 1)) {
      auto next = batches.next();
      if (!next) return;
      Queued item{std::move(*next), {}};
      if (ahead > 0 && !item.batch.texts.empty())
        item.findings = runtime::Runtime::shared().blocking().spawn(
            [shared_extractor, shared_ontology, texts = std::move(item.batch.texts), stop] {
              return shared_extractor->extract(texts, *shared_ontology, stop);
            });
      queued.push_back(std::move(item));
    }
  };

  std::optional<std::string> failure;
  graph::PondStore::BatchCommits before{};
  for (std::size_t current = documents.size();;) {
    fill();
    if (queued.empty()) break;
    const bool next_document = queued.front().batch.document != current;
    if (next_document && stop.stop_requested()) return;
    Queued item = std::move(queued.front());
    queued.pop_front();
    const auto& doc = documents[item.batch.document];
    if (next_document) {
      current = item.batch.document;
      update([&](IngestProgress& p) { p.graph_current = doc.title; });
      failure.reset();
      before = held_ ? held_->mark() : graph::PondStore::BatchCommits{};
    }
    if (item.batch.failure && !failure) failure = item.batch.failure;
    // A transaction of the batch lost since the document began took its findings so far with
    // it: nothing more of it is written, so that its graph is whole or absent.
    auto lost = [&] { return held_ ? held_->lost_since(before) : std::nullopt; };
    if (auto sentence = lost()) failure = std::move(sentence);
    if (!failure && !item.batch.ids.empty()) {
      try {
        auto findings = item.findings.valid() ? item.findings.get()
                                              : extractor.extract(item.batch.texts, *shared_ontology, stop);
        const std::size_t n = std::min(findings.size(), item.batch.ids.size());
        std::vector<std::pair<std::int64_t, graph::Findings>> found;
        found.reserve(n);
        for (std::size_t i = 0; i < n; ++i) found.emplace_back(item.batch.ids[i], std::move(findings[i]));
        // One transaction for the batch; should it fail, each passage on its own, so that what
        // can be stored is. A passage whose findings could not be stored (a full disk) keeps the
        // document unfinished: the next pass sends it again rather than losing its findings.
        try {
          store.add_all(found);
        } catch (const std::exception&) {
          for (const auto& [chunk, f] : found) {
            if (auto sentence = lost()) {
              failure = std::move(sentence);
              break;
            }
            try {
              store.add(f, chunk);
            } catch (const std::exception& e) {
              if (!failure) failure = e.what();
            }
          }
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    // A long document's findings are committed as they come when they are many, not held
    // whole until its last batch.
    if (!item.batch.last) {
      store.commit_if_due();
      continue;
    }
    if (auto sentence = lost()) failure = std::move(sentence);
    if (!failure && doc.id) {
      try {
        store.finish_graph(*doc.id);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (!failure && held_) held_->wrote(doc.title, before);
    store.commit_if_due();
    if (failure) update([&](IngestProgress& p) { p.failed.set(doc.title, *failure); });
    report_lost();
    update([](IngestProgress& p) { ++p.graph_done; });
  }
  update([](IngestProgress& p) { p.graph_current.reset(); });
}

}  // namespace narv::ingest
