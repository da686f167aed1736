#pragma once
// The reader of local ponds, and the fallback of service-enhanced ones: plain text kinds as they
// are, office and HTML files by our own code, PDF files and pictures through pdftotext,
// pdfimages, pdftoppm and tesseract run as child programs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "narv/ingest/document_parser.hpp"
#include "narv/ingest/text_recogniser.hpp"

namespace narv::ingest {

// How long one child program may run before it is killed and the file fails. A hostile or
// broken PDF can keep pdftotext busy for ever; five minutes is far beyond any sound file.
inline constexpr std::chrono::milliseconds kProgramTimeLimit = std::chrono::minutes(5);

// How long OCR may take over all the pages of one PDF. A scanned file of thousands of pages
// would otherwise hold the pass for hours; the pages it leaves are named in the document's note.
inline constexpr std::chrono::milliseconds kOcrBudget = std::chrono::minutes(5);

// The most memory one child program may take for its data. Past it the program fails, and so
// does the page or file it was reading: a hostile file can make pdftotext or pdftoppm grow
// without end, and several files are read at once. Each takes its limit from the runtime's
// budget of child memory (runtime::kChildMemoryBytes) before it starts, so that those
// running together hold at most that much whatever the number of files read at once.
inline constexpr std::uint64_t kProgramMemoryBytes = 512ull << 20;

// Read without a stream to take it (SourceFile::stream), a PDF's text is kept up to this size;
// a file that holds more (a stream that inflates a hundredfold, say) is read up to it and its
// note says so. A pond's reading streams a longer text instead, and stores it whole.
inline constexpr std::size_t kMaxPdfTextBytes = 128ull << 20;
// Read without a stream to take it (SourceFile::stream), a plain text file (txt, csv, log, ...)
// is read up to the same size, cut after its last whole line within it: reading a file holds
// several times its text. A pond's reading streams a longer one instead, and stores it whole.
inline constexpr std::size_t kMaxTextBytes = kMaxPdfTextBytes;

// Pages are drawn for OCR at this resolution, lower for a page so large that its picture would
// hold more than kOcrPagePixels: an A3 page at 200 dpi holds 7.7 million, and recognising 12
// million takes tesseract about 200 MB.
inline constexpr int kOcrResolution = 200;
inline constexpr double kOcrPagePixels = 12'000'000;

class LocalParser final : public DocumentParser {
 public:
  // `piece_bytes`: a text up to this size is held whole; a longer one goes to the file's stream
  // in pieces of about this size, when it has one. `recogniser` reads the pictures (none: the
  // tesseract command run once a picture).
  explicit LocalParser(std::chrono::milliseconds program_time_limit = kProgramTimeLimit,
                       std::chrono::milliseconds ocr_budget = kOcrBudget, std::size_t piece_bytes = kTextPieceBytes,
                       std::shared_ptr<const local::TextRecogniser> recogniser = nullptr)
      : time_limit_(program_time_limit),
        ocr_budget_(ocr_budget),
        piece_bytes_(piece_bytes < 1 ? 1 : piece_bytes),
        recogniser_(recogniser ? std::move(recogniser) : std::make_shared<const local::TextRecogniser>()) {}

  // md, markdown, txt, csv, tsv, log, json, pdf, odt, docx, htm, html and the pictures png, jpg,
  // jpeg, tif, tiff, bmp, webp.
  bool can_parse(const std::filesystem::path& path) const override;
  ParsedDocument parse(const SourceFile& file, std::stop_token stop = {}) const override;

 private:
  std::vector<std::string> read_pages(const SourceFile& file, const std::string& kind, std::stop_token stop,
                                      std::optional<std::string>& note, bool& streamed) const;
  std::chrono::milliseconds time_limit_;
  std::chrono::milliseconds ocr_budget_;
  std::size_t piece_bytes_;
  std::shared_ptr<const local::TextRecogniser> recogniser_;
};

namespace local {

// Runs `program` (found on PATH) with exactly `args` and gives its standard output. Throws
// ParseError::failed: "{program} isn't installed (or use a cloud-enhanced pond)" when it is not
// found; the first line of its standard error (or "it failed" when that is empty) when it ends
// unsuccessfully; a sentence naming the limit when it ran too long and was killed. `input`, when
// given, is the program's standard input. Its data memory is bounded by kProgramMemoryBytes,
// taken from the runtime's child memory before it starts (waiting while it is spent).
// With `cut` given, output past `output_limit` bytes ends the program; what came before is
// returned and `cut` says whether that happened. The first `output_skip` bytes of the output
// are dropped, and the limit counts what follows them.
std::string run(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds time_limit = kProgramTimeLimit, std::stop_token stop = {},
                std::optional<std::string> input = std::nullopt, std::size_t output_limit = 0, bool* cut = nullptr,
                std::size_t output_skip = 0);

// The text tesseract recognises in a picture (by `recogniser`), trimmed. The file must begin like a picture of a
// kind OCR takes (PNG, JPEG, TIFF, BMP, WebP); tesseract reads its bytes from standard input,
// never the path.
std::string ocr(const TextRecogniser& recogniser, const std::filesystem::path& picture,
                std::chrono::milliseconds time_limit = kProgramTimeLimit, std::stop_token stop = {});

// A page's OCR folder: a new private folder "narv-ocr-<uuid>" in TMPDIR (else /tmp), made with
// any missing parents; created exclusively with mode 0700, so a folder already there is
// refused. It is locked while it lives (a lock the system lets go as its program ends, however
// it ends) and removed, with what it holds, as it ends. Throws std::system_error.
class OcrFolder {
 public:
  OcrFolder();
  ~OcrFolder();
  OcrFolder(const OcrFolder&) = delete;
  OcrFolder& operator=(const OcrFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int lock_ = -1;
};

// Removes the OCR folders in the temporary folder that no live program holds: those a program
// killed during OCR left behind, some holding a drawn page of a user's document. Only real
// folders (no links) named as ours are and owned by this user are taken. Never fails.
void remove_stale_ocr_folders() noexcept;

// Whether any page of the PDF may draw a picture: false only when its bytes hold no name
// `/Image` (procedure sets' /ImageB and the like don't count). A picture drawn from a file of its own is a stream whose
// dictionary says
// `/Subtype /Image`, and streams are never packed into compressed object streams, so that name is
// always written out in the open; only a tiny picture inline in a page's compressed drawing could
// hide. Saves a run of pdfimages on the many PDFs drawn from text alone. True when the file can't
// be read, so that pdfimages decides.
bool pdf_may_hold_pictures(const std::filesystem::path& pdf);

// The pages from `first` to `last` (from 1) on which `pdfimages -list` finds a picture, by number;
// none when pdfimages can't tell (missing, failing, or a list it does not write so).
std::optional<std::vector<int>> pdf_pages_with_pictures(const std::filesystem::path& pdf, int first, int last,
                                                        std::chrono::milliseconds time_limit = kProgramTimeLimit,
                                                        std::stop_token stop = {});

// The page texts of a PDF: pdftotext's pages, each near-empty one (20 characters or fewer) that
// holds a picture replaced by what OCR reads on it when OCR succeeds. A page without one was
// drawn from text and lines alone, whose text pdftotext gives already: it is not drawn and
// recognised, unless pdfimages can't tell. OCR of all the pages together stops at
// `ocr_budget`: the near-empty pages it did not finish keep pdftotext's text and their numbers
// go to `not_read` when given. Text past kMaxPdfTextBytes is left out, and `text_cut` (when
// given) says so.
std::vector<std::string> pdf_pages(const TextRecogniser& recogniser, const std::filesystem::path& pdf,
                                   std::chrono::milliseconds time_limit = kProgramTimeLimit, std::stop_token stop = {},
                                   std::chrono::milliseconds ocr_budget = kOcrBudget,
                                   std::vector<int>* not_read = nullptr, bool* text_cut = nullptr);

// The pages of a PDF as the pdf_pages above gives them, for a text of any length: up to `piece`
// bytes of text they come back; a longer text goes to `stream` page after page as pdftotext
// gives it, each page's near-empty rule applied on the way, `streamed` is set and no page comes
// back. pdftotext is run for about a piece of text at a time, from the page where the last run
// was left, so that no child program runs while the pages are recognised or taken. Empty
// (ParseError) when no page streamed holds text.
std::vector<std::string> pdf_pages(const TextRecogniser& recogniser, const std::filesystem::path& pdf,
                                   TextStream& stream, std::size_t piece, bool& streamed,
                                   std::chrono::milliseconds time_limit = kProgramTimeLimit, std::stop_token stop = {},
                                   std::chrono::milliseconds ocr_budget = kOcrBudget,
                                   std::vector<int>* not_read = nullptr);

// The note of a document whose pages `not_read` (at least one) were left by OCR's budget.
std::string pages_not_read(const std::vector<int>& not_read, std::chrono::milliseconds ocr_budget);

// The area in square points of the largest box pdfinfo names for a page (from 1).
double pdf_page_points(const std::filesystem::path& pdf, int page,
                       std::chrono::milliseconds time_limit = kProgramTimeLimit, std::stop_token stop = {});

// The resolution a page of this area is drawn at for OCR: kOcrResolution, or the highest below
// it whose picture holds at most kOcrPagePixels; 0 when not even 1 dpi fits.
int ocr_resolution(double square_points);

// One page (from 1) drawn by pdftoppm at ocr_resolution as "page.png" in `folder`.
std::filesystem::path render_pdf_page(const std::filesystem::path& pdf, int page, const std::filesystem::path& folder,
                                      std::chrono::milliseconds time_limit = kProgramTimeLimit,
                                      std::stop_token stop = {});

// One page (from 1) rendered by render_pdf_page into a fresh temporary folder and read by
// tesseract; the folder is always removed.
std::string ocr_pdf_page(const TextRecogniser& recogniser, const std::filesystem::path& pdf, int page,
                         std::chrono::milliseconds time_limit = kProgramTimeLimit, std::stop_token stop = {});

}  // namespace local
}  // namespace narv::ingest
