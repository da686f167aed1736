// A PDF's pages as pdftotext gives them, with OCR for the near-empty ones: held whole, or handed
// to a stream page after page when the text is too long to hold.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "narv/ingest/local_parser.hpp"
#include "narv/platform/utf8.hpp"
#include "text_file.hpp"

namespace narv::ingest::local {
namespace fs = std::filesystem;
namespace utf8 = platform::utf8;

namespace {

// Pages hold at most this many characters (after trimming) before OCR is tried on them.
constexpr std::size_t kNearEmptyPage = 20;

bool near_empty(std::string_view page) { return utf8::length(utf8::trim_white_space(page)) <= kNearEmptyPage; }

std::string as_text(std::string_view bytes) { return utf8::is_valid(bytes) ? std::string(bytes) : utf8::lossy(bytes); }

// pdftotext's text from page `first` on, past its first `skip` bytes, up to `limit` bytes
// (`cut` then says that more followed). The first page needs no range.
std::string pdftotext(const fs::path& pdf, int first, std::size_t skip, std::size_t limit, bool& cut,
                      std::chrono::milliseconds time_limit, std::stop_token stop) {
  std::vector<std::string> args{"-layout", "-enc", "UTF-8"};
  if (first > 1) args.insert(args.end(), {"-f", std::to_string(first)});
  args.push_back(fs::absolute(pdf).string());
  args.push_back("-");
  return run("pdftotext", args, time_limit, stop, std::nullopt, limit, &cut, skip);
}

// The pieces between form feeds, empty ones kept; what follows the last form feed is `rest`.
std::vector<std::string> finished_pages(std::string_view text, std::string_view& rest) {
  std::vector<std::string> pages;
  std::size_t at = 0;
  for (std::size_t feed; (feed = text.find('\f', at)) != std::string_view::npos; at = feed + 1)
    pages.push_back(as_text(text.substr(at, feed - at)));
  rest = text.substr(at);
  return pages;
}

// OCR of a PDF's near-empty pages, one budget over all of them however many runs give the pages.
class Recognition {
 public:
  Recognition(const TextRecogniser& recogniser, const fs::path& pdf, std::chrono::milliseconds time_limit,
              std::stop_token stop, std::chrono::milliseconds budget, std::vector<int>* not_read)
      : recogniser_(recogniser),
        pdf_(pdf),
        time_limit_(time_limit),
        stop_(std::move(stop)),
        deadline_(std::chrono::steady_clock::now() + budget),
        not_read_(not_read) {}

  // Replaces each near-empty page among `pages` (numbered from `first`; from `from` on) that
  // holds a picture by what OCR reads on it.
  void near_empty_pages(std::vector<std::string>& pages, int first, std::size_t from = 0) {
    std::vector<int> numbers;
    for (std::size_t i = from; i < pages.size(); ++i)
      if (near_empty(pages[i])) numbers.push_back(first + static_cast<int>(i));
    if (numbers.empty()) return;
    // Recognition finds text only in pictures: none in the file, or one list of them for the
    // whole range.
    if (!may_hold_pictures_) may_hold_pictures_ = pdf_may_hold_pictures(pdf_);
    if (!*may_hold_pictures_) return;
    if (auto pictured = pdf_pages_with_pictures(pdf_, numbers.front(), numbers.back(), time_limit_, stop_))
      std::erase_if(numbers, [&](int page) { return !std::binary_search(pictured->begin(), pictured->end(), page); });
    for (const int number : numbers) {
      const auto i = static_cast<std::size_t>(number - first);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (not_read_) not_read_->push_back(number);
        continue;
      }
      try {
        pages[i] = ocr_pdf_page(recogniser_, pdf_, number, std::min(time_limit_, left), stop_);
      } catch (const ParseError&) {
        // OCR is a best effort inside a PDF: the page keeps what pdftotext gave it.
        if (stop_.stop_requested()) throw;
        if (not_read_ && std::chrono::steady_clock::now() >= deadline_) not_read_->push_back(number);
      }
    }
  }

  // The pages of pdftotext's whole text.
  std::vector<std::string> whole(std::string_view text) {
    std::string_view rest;
    auto pages = finished_pages(text, rest);
    // pdftotext ends every page with a form feed: what follows the last one is no page.
    if (pages.empty() || !utf8::trim_white_space(as_text(rest)).empty()) pages.push_back(as_text(rest));
    near_empty_pages(pages, 1);
    return pages;
  }

 private:
  const TextRecogniser& recogniser_;
  fs::path pdf_;
  std::chrono::milliseconds time_limit_;
  std::stop_token stop_;
  std::chrono::steady_clock::time_point deadline_;
  std::vector<int>* not_read_;
  std::optional<bool> may_hold_pictures_;  // asked of the file once, when a page first needs it
};

}  // namespace

std::vector<std::string> pdf_pages(const TextRecogniser& recogniser, const fs::path& pdf,
                                   std::chrono::milliseconds time_limit, std::stop_token stop,
                                   std::chrono::milliseconds ocr_budget, std::vector<int>* not_read, bool* text_cut) {
  Recognition recognition(recogniser, pdf, time_limit, stop, ocr_budget, not_read);
  bool cut = false;
  auto text = pdftotext(pdf, 1, 0, kMaxPdfTextBytes, cut, time_limit, stop);
  if (text_cut) *text_cut = cut;
  return recognition.whole(text);
}

std::vector<std::string> pdf_pages(const TextRecogniser& recogniser, const fs::path& pdf, TextStream& stream,
                                   std::size_t piece, bool& streamed, std::chrono::milliseconds time_limit,
                                   std::stop_token stop, std::chrono::milliseconds ocr_budget,
                                   std::vector<int>* not_read) {
  Recognition recognition(recogniser, pdf, time_limit, stop, ocr_budget, not_read);
  bool cut = false;
  auto out = pdftotext(pdf, 1, 0, piece, cut, time_limit, stop);
  if (!cut) return recognition.whole(out);

  streamed = true;
  bool text = false;
  int next = 1;           // the page the last run began at
  std::size_t begun = 0;  // bytes of that page already handed on: it is no near-empty page
  std::size_t limit = piece;
  bool finished_one = false;  // some page has ended with its form feed
  // The pages of one run, recognised and handed on; the first continues a page begun before
  // when `begun` says so.
  const auto hand = [&](std::vector<std::string>& pages) {
    const bool continues = begun > 0;
    recognition.near_empty_pages(pages, next, continues ? 1 : 0);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (i > 0 || !continues) stream.page();
      text = text || !utf8::trim_white_space(pages[i]).empty();
      stream.text(pages[i]);
    }
  };
  for (;;) {
    std::string_view rest;
    auto pages = finished_pages(out, rest);
    if (!cut) {
      // The last run: what follows its last form feed is the last piece, dropped when it holds
      // only white space and follows another, as in a whole text.
      const bool last_continues = pages.empty() && begun > 0;
      if (last_continues || !(finished_one || !pages.empty()) || !utf8::trim_white_space(as_text(rest)).empty())
        pages.push_back(as_text(rest));
      hand(pages);
      break;
    }
    if (!pages.empty()) {
      // Whole pages came, and the start of another that the next run reads again from its start.
      hand(pages);
      finished_one = true;
      next += static_cast<int>(pages.size());
      begun = 0;
      limit = piece;
    } else {
      // A page longer than the limit: once it is sure to hold more than a near-empty page's
      // text, its beginning goes on, and the next run gives what follows it.
      const std::string_view part(out.data(), whole_characters(out));
      auto start = as_text(part);
      if ((part.empty() || (begun == 0 && near_empty(start))) && limit < kMaxPdfTextBytes) {
        limit = std::min(limit * 2, kMaxPdfTextBytes);
      } else {
        if (begun == 0) stream.page();
        text = text || !utf8::trim_white_space(start).empty();
        stream.text(start);
        begun += part.size();
        limit = piece;
      }
    }
    if (stop.stop_requested()) throw ParseError::failed("the read was stopped");
    out = pdftotext(pdf, next, begun, limit, cut, time_limit, stop);
  }
  if (!text) throw ParseError::empty();
  return {};
}

}  // namespace narv::ingest::local
