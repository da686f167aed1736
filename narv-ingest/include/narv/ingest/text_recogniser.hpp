#pragma once
// tesseract's reading of pictures: by our helper narv-ocr, which loads tesseract's language
// data once and recognises each picture in a fresh child of its own, or, where the helper is
// missing or cannot start, by the tesseract command run once a picture. Both give the same
// text and fail alike.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace narv::ingest::local {

class TextRecogniser {
 public:
  // Through the helper program `helper` (none: by the command alone), at most `most` helpers
  // running at once; a picture that finds them all busy waits for one.
  explicit TextRecogniser(std::optional<std::filesystem::path> helper = std::nullopt, std::size_t most = 1);
  ~TextRecogniser();
  TextRecogniser(const TextRecogniser&) = delete;
  TextRecogniser& operator=(const TextRecogniser&) = delete;

  // What `tesseract stdin -` writes on its standard output for the picture whose bytes these
  // are, under the limits of a child program (run(): the time limit, kProgramMemoryBytes taken
  // from the runtime's child memory while it is read) and with run()'s failures. A helper that
  // ends halfway fails this picture alone; the next one starts another.
  std::string recognise(std::string picture, std::chrono::milliseconds time_limit, std::stop_token stop) const;

  // The helper installed with the running program: beside it, or in libexec/file-narv one or
  // two folders above its own (an installed program's, a build tree's); none when missing.
  static std::optional<std::filesystem::path> installed_helper();

 private:
  struct Helpers;
  std::unique_ptr<Helpers> helpers_;
};

}  // namespace narv::ingest::local
